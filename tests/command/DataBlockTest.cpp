// The received text of a data block: memory up to its bound, an unnamed spool file beyond.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "command/DataBlock.h"
#include "platform/Exception.h"

namespace qn {
namespace {

using namespace std::string_literals;

// The file's text from its start.
std::string ReadAll(int AFd) {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(AFd, buffer, sizeof(buffer), at);
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

TEST(DataBlockTest, SpillsPastItsMemoryPartAndReadsBackWhole) {
    struct Case {
        const char* Name;
        std::size_t Limit;
        std::vector<std::string> Pieces;
    };
    const std::string big(100000, 'b');
    const std::string uneven(300001, 'u');
    const std::vector<Case> cases = {
        {"fits in memory", 64, {"ab\r\n", "cd\r\n"}},
        {"small pieces past the limit", 7, {"abc", "defgh", "ij", "\r\n", "klmnopqrstu", "v"}},
        {"a piece larger than the limit", 16, {"x", big, "y\r\n"}},
        {"exactly the limit", 8, {"12345678", "12345678"}},
        {"NULs in every part", 5, {"a\0b"s, "\0\0\0\0\0\0\0"s, "c\0"s}},
        // A target file goes to the disk a megabyte at a time while the text comes in.
        {"megabytes in uneven pieces", 65536, std::vector<std::string>(11, uneven)},
    };
    // Each case spills to the spool folder, then to a file of the maker's behind its head.
    for (const bool toTarget : {false, true}) {
        for (const auto& c : cases) {
            TqnDataBlock block(std::string(), c.Limit);
            int asked = 0;
            std::string firstBytes;
            if (toTarget)
                block.SetOnSpill([&](std::string_view AText) {
                    ++asked;
                    firstBytes = AText;
                    return TqnSpillTarget{::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), "T: x\r\n", "tmp"};
                });
            std::string expected;
            for (const auto& piece : c.Pieces) {
                block.Append(piece, true);
                for (char ch : piece) expected += ch == '\0' ? ' ' : ch;
            }
            EXPECT_EQ(block.Size(), static_cast<std::int64_t>(expected.size())) << c.Name;
            EXPECT_EQ(block.Spilled(), expected.size() > c.Limit) << c.Name;
            EXPECT_EQ(block.Text(), expected) << c.Name;
            if (toTarget) {
                // Asked once, with the text's first bytes; its file is the text behind the head.
                EXPECT_EQ(asked, block.Spilled() ? 1 : 0) << c.Name;
                EXPECT_EQ(block.TargetFile() >= 0, block.Spilled()) << c.Name;
                if (block.Spilled()) {
                    EXPECT_EQ(firstBytes, expected.substr(0, c.Limit)) << c.Name;
                }
                if (block.Spilled()) {
                    EXPECT_EQ(block.TargetHead(), "T: x\r\n") << c.Name;
                    EXPECT_EQ(block.TargetPlace(), "tmp") << c.Name;
                    block.CompleteTargetFile();
                    block.CompleteTargetFile();  // twice is once
                    EXPECT_EQ(ReadAll(block.TargetFile()), "T: x\r\n" + expected) << c.Name;
                    EXPECT_TRUE(block.TakeTargetFile()) << c.Name;
                    EXPECT_FALSE(block.TakeTargetFile()) << c.Name;
                    EXPECT_EQ(block.Text(), expected) << c.Name;
                } else {
                    EXPECT_FALSE(block.TakeTargetFile()) << c.Name;
                    EXPECT_THROW(block.CompleteTargetFile(), EqnException) << c.Name;
                }
            } else {
                EXPECT_EQ(block.TargetFile(), -1) << c.Name;
            }

            std::size_t largest = 0;
            std::string chunks;
            block.ForEachChunk([&](std::string_view AChunk) {
                largest = std::max(largest, AChunk.size());
                chunks += AChunk;
                return true;
            });
            EXPECT_EQ(chunks, expected) << c.Name;
            EXPECT_LE(largest, c.Limit) << c.Name;

            // Written behind a head: through the kernel's copy for the spooled part.
            const int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            block.WriteTo(fd, "Head: 1\r\n", "test file");
            EXPECT_EQ(ReadAll(fd), "Head: 1\r\n" + expected) << c.Name;
            ::close(fd);

            // Moved, the text goes with it.
            TqnDataBlock moved = std::move(block);
            EXPECT_EQ(moved.Text(), expected) << c.Name;
            EXPECT_EQ(block.Size(), 0) << c.Name;
            EXPECT_EQ(block.TargetFile(), -1) << c.Name;
        }
    }
}

// A maker without a file for the text, one that fails, or a head that cannot be written: the
// text goes to the spool folder as without a maker.
TEST(DataBlockTest, SpillTargetThatGivesNoUsableFileLeavesTheSpoolFolder) {
    const std::vector<std::pair<const char*, TqnSpillTargetEvent>> makers = {
        {"no file", [](std::string_view) { return TqnSpillTarget{}; }},
        {"raises", [](std::string_view) -> TqnSpillTarget { throw EqnException("no room"); }},
        {"read-only file", [](std::string_view) { return TqnSpillTarget{::open("/dev/null", O_RDONLY), "H\r\n", "x"}; }},
    };
    for (const auto& [name, maker] : makers) {
        TqnDataBlock block(std::string(), 8);
        block.SetOnSpill(maker);
        block.Append("0123456789abcdef\r\n");
        EXPECT_TRUE(block.Spilled()) << name;
        EXPECT_EQ(block.TargetFile(), -1) << name;
        EXPECT_EQ(block.Text(), "0123456789abcdef\r\n") << name;
    }
}

TEST(DataBlockTest, LinesAndFromLinesAreTheStoredFormsInverse) {
    const std::vector<std::string> lines = {"Subject: x", "", "\tfolded", std::string(300, 'z'), "end"};
    TqnDataBlock block = TqnDataBlock::FromLines(lines);
    EXPECT_EQ(block.Text(), "Subject: x\r\n\r\n\tfolded\r\n" + std::string(300, 'z') + "\r\nend\r\n");
    EXPECT_EQ(block.Lines(), lines);
}

TEST(DataBlockTest, SpoolFolderThatCannotTakeAFileRaisesOncePastTheLimit) {
    TqnDataBlock block("/nonexistent/qn-spool", 8);
    block.Append("1234");  // in memory still
    EXPECT_THROW(block.Append("56789"), EqnException);
}

}  // namespace
}  // namespace qn
