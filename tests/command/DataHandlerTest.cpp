#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command/LineFraming.h"
#include "command/TcpCommandServer.h"
#include "mail/Translator.h"

namespace qn {
namespace {

using namespace std::string_literals;

struct NullInfo : TqnTcpCommandInfo {
    NullInfo() : TqnTcpCommandInfo("DATA") {}
    void Execute(TqnCommandConnection*, TqnTcpCommandParams&) override {}
};

// Drives one handler the way a connection's read round does: append the bytes, then take and
// dispatch one unit after the other until a pass finds no further unit. Each unit is recorded
// as what reached the handler's callback: a command line, "line:" + the line, "block:" + the
// lines joined by "|", or "<limit>" for a unit past the limit.
class HandlerFixture : public testing::Test {
protected:
    std::vector<std::string> Feed(TqnProcessDataHandler& AHandler, std::string_view ABytes,
                                  std::int64_t AMaxDataSize = -1) {
        AHandler.OnProcess = [this](TqnCommandConnection*, TqnProcessDataContext& AContext) { Record(AContext); };
        AHandler.Buffer().Write(ABytes);
        FUnits.clear();
        for (;;) {
            auto context = AHandler.ProcessData(AMaxDataSize);
            if (!context->Complete) break;
            try {
                AHandler.DispatchContext(context.get());
            } catch (const EqnMaxDataSizeError&) {
                FUnits.push_back("<limit>");
            }
        }
        return FUnits;
    }

    void Record(TqnProcessDataContext& AContext) {
        if (auto* commands = dynamic_cast<TqnProcessCommandContext*>(&AContext)) {
            for (int i = 0; i < commands->Count(); ++i) FUnits.push_back(commands->Items(i).CommandLine);
        } else if (auto* line = dynamic_cast<TqnProcessLineContext*>(&AContext)) {
            FUnits.push_back("line:" + line->Line);
        } else if (auto* block = dynamic_cast<TqnProcessMultiLineContext*>(&AContext)) {
            if (!block->Block) {
                FUnits.push_back("block lost");
                return;
            }
            std::string joined;
            for (const auto& l : block->Block->Lines()) joined += (joined.empty() ? "" : "|") + l;
            FUnits.push_back("block:" + joined);
        }
    }

    using Units = std::vector<std::string>;
    TqnTcpCommandServer FServer;
    Units FUnits;
};

TEST_F(HandlerFixture, CommandModeKeepsOnlyTheUnfinishedLine) {
    TqnProcessCommandHandler handler(&FServer);
    EXPECT_EQ(Feed(handler, "ECHO a\0b\r\n \t \r\nNO"s), Units{"ECHO a b"});  // blank line gives nothing
    EXPECT_EQ(handler.Buffer().View(), "NO");
    EXPECT_EQ(handler.Buffer().Position(), 2);  // the next read appends

    EXPECT_TRUE(Feed(handler, "OP\r").empty());  // a lone CR at the end may be half of CR LF
    EXPECT_EQ(Feed(handler, "\n"), Units{"NOOP"});
    EXPECT_EQ(handler.Buffer().Size(), 0);
    EXPECT_EQ(handler.Buffer().Capacity(), 0);  // all consumed: a connection waiting idle holds no room
}

// Each command line is a unit of its own: one past the limit is dropped up to its end and
// reported once, the lines around it run.
TEST_F(HandlerFixture, OverLongCommandLineIsDroppedAndTheNextOnesRun) {
    TqnProcessCommandHandler handler(&FServer);
    EXPECT_EQ(Feed(handler, "AAAA\r\nBBBBBBBBBB\r\nCC\r\n", 10), (Units{"AAAA", "<limit>", "CC"}));
    EXPECT_EQ(handler.Buffer().Size(), 0);

    // Past the limit before its end has arrived: the line drains, also over reads.
    EXPECT_TRUE(Feed(handler, "NOOP 0123456789", 10).empty());
    EXPECT_TRUE(handler.SizeExceeded());
    EXPECT_EQ(handler.Buffer().Size(), 0);
    EXPECT_TRUE(Feed(handler, "MAIL FROM:<smuggled@x.y>\r", 10).empty());
    EXPECT_EQ(Feed(handler, "\nAAAA\r\n", 10), (Units{"<limit>", "AAAA"}));
}

TEST_F(HandlerFixture, LineHandlerEndsAtTheFirstCrLf) {
    TqnProcessLineHandler handler(&FServer, std::make_unique<NullInfo>());
    struct Step {
        std::string Bytes;
        Units Lines;
    };
    const std::vector<Step> steps = {
        {"dXNl", {}},
        {"cg==\n", {}},  // a lone LF does not end the line
        {"\r\n", {"line:dXNlcg==\n"}},
        {"one\r\ntwo\r\nthr", {"line:one", "line:two"}},  // two lines in one read are two units
        {"ee\r\n\r\n", {"line:three", "line:"}},
    };
    for (const auto& step : steps) EXPECT_EQ(Feed(handler, step.Bytes), step.Lines) << step.Bytes;
    EXPECT_EQ(handler.Buffer().Size(), 0);
}

TEST_F(HandlerFixture, BlockHandlerRemovesDotStuffingAndEndsAtTheFirstTerminator) {
    TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
    EXPECT_TRUE(Feed(handler, "..two\r\n.x\r\na\0b\r\n\r\n."s).empty());
    EXPECT_EQ(Feed(handler, "\r\n"), Units{"block:.two|x|a b|"});
    EXPECT_EQ(handler.Buffer().Size(), 0);

    EXPECT_EQ(Feed(handler, ".\r\n"), Units{"block:"});  // the terminator alone: an empty block

    // What follows the terminator is the next unit's: this handler, still installed, takes it
    // into a second block as it arrives.
    EXPECT_EQ(Feed(handler, "a\r\n.\r\nNOOP\r\n"), Units{"block:a"});
    EXPECT_EQ(handler.UnconsumedView(), "");
    EXPECT_EQ(Feed(handler, ".\r\n"), Units{"block:NOOP"});
    // A dot line right behind a terminator is an empty block of its own, not a stuffed line.
    EXPECT_EQ(Feed(handler, "x\r\n.\r\n.\r\n"), (Units{"block:x", "block:"}));
}

TEST_F(HandlerFixture, OverLongUnitsDrainToTheLastBytes) {
    struct Case {
        const char* Name;
        std::unique_ptr<TqnProcessDataHandler> Handler;
        std::string Terminator;
        std::int64_t Kept;
    };
    Case cases[] = {
        // A block keeps only what may begin its terminator (here: nothing).
        {"block", std::make_unique<TqnProcessMultiLineHandler>(&FServer, std::make_unique<NullInfo>()), "\r\n.\r\n", 0},
        {"line", std::make_unique<TqnProcessLineHandler>(&FServer, std::make_unique<NullInfo>()), "\r\n", 2},
    };
    for (auto& c : cases) {
        auto& handler = *c.Handler;
        const std::string chunk(4096, 'x');
        EXPECT_TRUE(Feed(handler, chunk, 100).empty());  // passes the limit
        EXPECT_TRUE(handler.SizeExceeded()) << c.Name;
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(Feed(handler, chunk, 100).empty());
            EXPECT_EQ(handler.Buffer().Size(), c.Kept) << c.Name;
        }
        // The terminator split over two reads is still seen with only the kept bytes; the
        // unit is reported, none of it reaches the entry, and the next unit is normal.
        EXPECT_TRUE(Feed(handler, c.Terminator.substr(0, 1), 100).empty());
        EXPECT_EQ(Feed(handler, c.Terminator.substr(1) + "ok" + c.Terminator, 100),
                  (Units{"<limit>", c.Kept == 0 ? "block:ok" : "line:ok"}))
            << c.Name;
        EXPECT_FALSE(handler.SizeExceeded());
    }
}

TEST_F(HandlerFixture, LinesAreCappedWhenThereIsNoLimit) {
    const std::string endless(cMaxUnlimitedLineSize / 4, 'x');

    TqnProcessCommandHandler commands(&FServer);
    std::string burst;  // a large burst of complete commands is no long line
    while (burst.size() <= static_cast<std::size_t>(cMaxUnlimitedLineSize)) burst += "NOOP\r\n";
    EXPECT_EQ(Feed(commands, burst).size(), burst.size() / 6);
    for (int i = 0; i < 5 && !commands.SizeExceeded(); ++i) EXPECT_TRUE(Feed(commands, endless).empty());
    EXPECT_TRUE(commands.SizeExceeded());
    EXPECT_EQ(commands.Buffer().Size(), 0);
    // The rest of the over-long line never runs as a command of its own.
    EXPECT_EQ(Feed(commands, "MAIL FROM:<smuggled@x.y>\r\nNOOP\r\n"), (Units{"<limit>", "NOOP"}));

    TqnProcessLineHandler line(&FServer, std::make_unique<NullInfo>());
    for (int i = 0; i < 6; ++i) Feed(line, endless);  // past the cap after five
    EXPECT_TRUE(line.SizeExceeded());
    EXPECT_EQ(line.Buffer().Size(), 2);
    EXPECT_EQ(Feed(line, "\r\n"), Units{"<limit>"});

    TqnProcessMultiLineHandler block(&FServer, std::make_unique<NullInfo>());
    for (int i = 0; i < 5; ++i) Feed(block, endless);
    EXPECT_FALSE(block.SizeExceeded());  // a message may be as large as it likes
}

// The stored text of the block at the front of ABytes as reading the whole block at once gives
// it (the block ends at its first CR LF "." CR LF, or "." CR LF as its first bytes; lines end at
// CR LF, lone CR or lone LF and lose a leading dot; NULs become spaces); AEnd: its length.
std::string WholeBlockText(std::string_view ABytes, std::size_t& AEnd) {
    AEnd = framing::FindBlockEnd(ABytes, 0, true);
    std::string text;
    if (AEnd == std::string_view::npos) return text;
    framing::ForEachLine(ABytes.substr(0, AEnd - 3), [&](std::string_view ALine) {
        if (!ALine.empty() && ALine.front() == '.') ALine.remove_prefix(1);
        for (const char c : ALine) text += c == '\0' ? ' ' : c;
        text += "\r\n";
    });
    return text;
}

// Reads ABytes into AHandler in reads of random sizes up to AMaxRead until a block is complete.
struct TakenBlock {
    bool Complete = false;
    std::string Text;
    std::string Rest;  // what was not taken: the handler's unconsumed bytes and the unread ones
    std::size_t MostKept = 0;
};
TakenBlock TakeBlock(TqnProcessMultiLineHandler& AHandler, std::string_view ABytes, std::mt19937& ARandom,
                     std::size_t AMaxRead) {
    TakenBlock taken;
    for (std::size_t at = 0; at < ABytes.size();) {
        const std::size_t n = std::min<std::size_t>(ABytes.size() - at, 1 + ARandom() % AMaxRead);
        AHandler.CompactBuffer();
        AHandler.Buffer().Write(ABytes.substr(at, n));
        at += n;
        auto context = AHandler.ProcessData(-1);
        if (!context->Complete) {
            taken.MostKept = std::max(taken.MostKept, AHandler.UnconsumedView().size());
            continue;
        }
        auto& block = dynamic_cast<TqnProcessMultiLineContext&>(*context);
        taken.Complete = true;
        taken.Text = block.Block ? block.Block->Text() : "<lost>";
        taken.Rest = std::string(AHandler.UnconsumedView()) + std::string(ABytes.substr(at));
        return taken;
    }
    return taken;
}

// Taken as it arrives, in reads of any size, a block gives exactly the text reading it whole
// gives, and keeps no more than three bytes between reads.
TEST_F(HandlerFixture, BlockTakenAsItArrivesMatchesTheWholeBlock) {
    const std::vector<std::string> pieces = {"a", "bc", ".", "..", "\r", "\n", "\r\n", "\r\n.", ".\r", "\0",
                                             "\r\n.\r", std::string(300, 'x')};
    std::mt19937 random(24);
    for (int round = 0; round < 600; ++round) {
        // Every tenth block is long enough to go to the spool file.
        const int count = round % 10 == 9 ? 3000 : static_cast<int>(random() % 40);
        std::string bytes;
        for (int i = 0; i < count; ++i) bytes += pieces[random() % pieces.size()];
        bytes += "\r\n.\r\nNOOP\r\n";
        std::size_t end = 0;
        const std::string expected = WholeBlockText(bytes, end);
        TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
        const TakenBlock taken = TakeBlock(handler, bytes, random, round % 2 ? 9 : 70000);
        ASSERT_TRUE(taken.Complete) << round;
        // Compared whole, not printed: the long blocks would flood the output.
        ASSERT_TRUE(taken.Text == expected) << "round " << round;
        ASSERT_TRUE(taken.Rest == bytes.substr(end)) << "round " << round;
        EXPECT_LE(taken.MostKept, 3u) << "round " << round;
    }
}

// The shapes that cost the most per byte when a block was held as lines: whatever the shape,
// a read's bytes leave the receive buffer as soon as the read is taken, and the text goes to
// the spool file.
TEST_F(HandlerFixture, BlockOfAnyShapeLeavesTheReceiveBuffer) {
    constexpr std::size_t kRead = 1024 * 1024;
    constexpr std::size_t kBlock = 4 * kRead;
    const std::vector<std::string> shapes = {"\n", "\r\n", "\r", "x", "..\r\n", "line of text\r\n"};
    for (const auto& shape : shapes) {
        std::string read;
        while (read.size() + shape.size() <= kRead) read += shape;
        std::string whole;
        TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
        std::unique_ptr<TqnProcessDataContext> context;
        for (std::size_t sent = 0; sent < kBlock; sent += read.size()) {
            handler.CompactBuffer();
            handler.Buffer().Write(read);
            whole += read;
            context = handler.ProcessData(-1);
            ASSERT_FALSE(context->Complete);
            EXPECT_LE(handler.UnconsumedView().size(), 3u) << shape;
            // Between reads a connection in a block holds no read room, only the block's part.
            if (handler.UnconsumedView().empty()) {
                EXPECT_EQ(handler.Buffer().Capacity(), 0) << shape;
            }
        }
        handler.CompactBuffer();
        handler.Buffer().Write("\r\n.\r\n");
        whole += "\r\n.\r\n";
        context = handler.ProcessData(-1);
        ASSERT_TRUE(context->Complete);
        auto& block = *dynamic_cast<TqnProcessMultiLineContext&>(*context).Block;
        EXPECT_TRUE(block.Spilled()) << shape;
        std::size_t end = 0;
        EXPECT_TRUE(block.Text() == WholeBlockText(whole, end)) << shape;
    }
}

// Reads of the size the network stream makes: the block keeps their room from read to read
// (no allocation and page faults per read), no more than that, and gives it back at its end.
TEST_F(HandlerFixture, BlockKeepsAReadsRoomBetweenReadsAndGivesItBackAtItsEnd) {
    std::string read;
    while (read.size() + 14 <= 200 * 1024) read += "line of text\r\n";
    TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
    std::int64_t room = 0;
    for (int i = 0; i < 8; ++i) {
        handler.CompactBuffer();
        handler.Buffer().Write(read);
        ASSERT_FALSE(handler.ProcessData(-1)->Complete);
        if (i == 0) room = handler.Buffer().Capacity();
        EXPECT_EQ(handler.Buffer().Capacity(), room) << i;
    }
    EXPECT_GT(room, 0);
    EXPECT_LE(room, TqnProcessMultiLineHandler::cKeptRoom);
    handler.CompactBuffer();
    handler.Buffer().Write(".\r\n");
    ASSERT_TRUE(handler.ProcessData(-1)->Complete);
    EXPECT_EQ(handler.Buffer().Capacity(), 0);
}

TEST_F(HandlerFixture, TranslatedLinesAreCutOnlyBetweenCharacters) {
    FServer.SetCharSet("utf-8");
    std::string line;
    // Sequences of 2, 3 and 4 bytes, a stray continuation byte and a cut-off sequence.
    while (line.size() < 300000) line += "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80 \x80\xE2\x82 ";
    const std::string bytes = line + "\r\nnext\r\n.\r\n";
    for (const std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
        std::mt19937 random(static_cast<unsigned>(read));
        const TakenBlock taken = TakeBlock(handler, bytes, random, read);
        ASSERT_TRUE(taken.Complete);
        EXPECT_TRUE(taken.Text == TqnTranslator::GetString(line, "utf-8") + "\r\nnext\r\n") << read;
    }
}

// A full disk under the spool folder must not cost the connection: the block is read to its
// end and arrives without its text, and the next unit is handled as usual.
TEST_F(HandlerFixture, BlockThatCannotBeSpooledArrivesWithoutItsText) {
    FServer.SetSpoolFolder("/nonexistent/qn-spool");
    TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
    const std::string large(TqnDataBlock::cDefaultMemoryLimit * 2, 'x');
    EXPECT_EQ(Feed(handler, large + "\r\n.\r\nsmall\r\n.\r\n"), (Units{"block lost", "block:small"}));
    EXPECT_FALSE(handler.SizeExceeded());
}

TEST_F(HandlerFixture, NoLimitAtZeroOrBelow) {
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(1 << 30, 0));
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(1 << 30, -1));
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(10, 10));
    EXPECT_TRUE(TqnProcessDataHandler::IsSizeExceeded(11, 10));
}

}  // namespace
}  // namespace qn
