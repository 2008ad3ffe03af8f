#include "mail/StringsUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/Exception.h"

namespace qn {
namespace {

using Lines = std::vector<std::string>;

struct AddTextCase {
    const char* Name;
    Lines Before;
    std::string Text;
    bool Continue;
    Lines After;
    int Result;
};

TEST(StringsUtilsTest, AddTextStrCases) {
    const AddTextCase cases[] = {
        {"CrLfInside", {}, "a\r\nb", false, {"a", "b"}, 4},
        {"CrLfAtEnd", {}, "a\r\n", false, {"a"}, 0},
        {"ContinuesLastLine", {"a", "b"}, "c\r\n", true, {"a", "bc"}, 0},
        {"ContinueIgnoredWhenEmpty", {}, "c\r\n", true, {"c"}, 0},
        {"NoContinue", {"a"}, "c", false, {"a", "c"}, 1},
        {"TwoEmptyLines", {}, "\r\n\r\n", false, {"", ""}, 0},
        {"LoneCrAndLf", {}, "a\rb\nc", false, {"a", "b", "c"}, 5},
        {"LfCr", {}, "a\n\rb", false, {"a", "", "b"}, 0},
        {"EmptyText", {"x"}, "", true, {"x"}, 0},
        {"SingleLf", {"x"}, "\n", true, {"x"}, 0},
        {"SingleCr", {"x"}, "\r", true, {"x"}, 1},
        {"SingleChar", {}, "q", false, {"q"}, 1},
        {"EndsWithCr", {}, "ab\r", false, {"ab"}, 3},
        {"CrBeforeLast", {}, "ab\rc", false, {"ab", "c"}, 0},
        {"LfStartsContinuation", {"ab"}, "\ncd", true, {"ab", "cd"}, 3},
    };
    for (const auto& c : cases) {
        Lines lines = c.Before;
        TqnStringsUtils utils(&lines);
        EXPECT_EQ(utils.AddTextStr(c.Text, c.Continue), c.Result) << c.Name;
        EXPECT_EQ(lines, c.After) << c.Name;
    }
}

// The result is the length of the last step's text when that text did not end a line.
struct StreamCase {
    const char* Name;
    std::string Data;
    int BatchSize;
    std::int64_t MaxBytes;
    Lines Expected;
    int Result;
    std::int64_t PositionAfter;
};

TEST(StringsUtilsTest, AddTextStreamSteps) {
    const std::string three = "line1\r\nline2\r\nline3\r\n";
    const StreamCase cases[] = {
        {"WholeStream", three, 0, 0, {"line1", "line2", "line3"}, 0, 21},
        // CR ends the first step and LF starts the second.
        {"CrLfSplitAcrossSteps", "ab\r\ncd\r\n", 3, 0, {"ab", "cd"}, 0, 8},
        {"LineCutByStep", "hello world\r\nx", 4, 0, {"hello world", "x"}, 2, 14},
        {"EveryByteAStep", "ab\r\n\r\ncd", 1, 0, {"ab", "", "cd"}, 1, 8},
        {"MaxBytesAtLineEnd", three, 7, 14, {"line1", "line2"}, 0, 14},
        {"MaxBytesShrinksStep", three, 5, 9, {"line1", "li"}, 4, 9},
        {"MaxBytesWithoutBatch", three, 0, 10, {"line1", "lin"}, 10, 10},
        {"MaxBytesBeyondData", three, 4, 100, {"line1", "line2", "line3"}, 0, 21},
        {"NulBecomesSpace", std::string("a\0b\r\n", 5), 0, 0, {"a b"}, 0, 5},
        {"Empty", "", 0, 0, {}, 0, 0},
    };
    for (const auto& c : cases) {
        Lines lines;
        TqnStringsUtils utils(&lines);
        utils.SetBatchSize(c.BatchSize);
        TqnMemoryStream stream(c.Data);
        EXPECT_EQ(utils.AddTextStream(stream, false, c.MaxBytes), c.Result) << c.Name;
        EXPECT_EQ(lines, c.Expected) << c.Name;
        EXPECT_EQ(stream.Position(), c.PositionAfter) << c.Name;
    }
}

// A stream that is not a memory stream, so the copying read path runs.
class PlainStream : public TqnStream {
public:
    explicit PlainStream(std::string AData) : FInner(AData) {}
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override { return FInner.Read(ABuffer, ACount); }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override { return FInner.Write(ABuffer, ACount); }
    std::int64_t Seek(std::int64_t AOffset, TqnSeekOrigin AOrigin) override { return FInner.Seek(AOffset, AOrigin); }
    std::int64_t Size() const override { return FInner.Size(); }
    void SetSize(std::int64_t ASize) override { FInner.SetSize(ASize); }

private:
    TqnMemoryStream FInner;
};

TEST(StringsUtilsTest, AnyBatchSizeGivesTheSameLines) {
    std::mt19937 random(7);
    std::string data;
    const char alphabet[] = "ab \r\n\r\n";
    for (int i = 0; i < 400; ++i) data += alphabet[random() % (sizeof alphabet - 1)];
    data += "\r\n";
    // Only CR LF pairs may be cut by a step: a lone CR at a step's end joins with the next step.
    std::string normalised;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n')) continue;
        normalised += data[i];
    }
    Lines reference;
    TqnStringsUtils(&reference).AddTextStr(normalised, false);
    for (int batch : {1, 2, 3, 7, 64}) {
        Lines viaMemory, viaPlain;
        TqnStringsUtils a(&viaMemory), b(&viaPlain);
        a.SetBatchSize(batch);
        b.SetBatchSize(batch);
        TqnMemoryStream memory(normalised);
        PlainStream plain(normalised);
        EXPECT_EQ(a.AddTextStream(memory), 0);
        EXPECT_EQ(b.AddTextStream(plain), 0);
        EXPECT_EQ(viaMemory, reference) << batch;
        EXPECT_EQ(viaPlain, reference) << batch;
    }
}

TEST(StringsUtilsTest, StreamStartsAtPositionAndContinuesLine) {
    Lines lines{"par"};
    TqnStringsUtils utils(&lines);
    TqnMemoryStream stream(std::string("skiptial\r\nnext"));
    stream.SetPosition(4);
    EXPECT_EQ(utils.AddTextStream(stream, true, 0), 10);
    EXPECT_EQ(lines, (Lines{"partial", "next"}));
}

TEST(StringsUtilsTest, ProgressReportsBytesTakenPerStep) {
    Lines lines;
    TqnStringsUtils utils(&lines);
    utils.SetBatchSize(4);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    void* sender = nullptr;
    utils.OnProgress = [&](void* ASender, std::int64_t ADone, std::int64_t ATotal) {
        sender = ASender;
        calls.emplace_back(ADone, ATotal);
    };
    TqnMemoryStream stream(std::string("0123456789"));
    utils.AddTextStream(stream);
    EXPECT_EQ(sender, &utils);
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 10}, {8, 10}, {10, 10}}));
}

TEST(StringsUtilsTest, CharSetAppliesBothWays) {
    Lines lines;
    TqnStringsUtils utils(&lines, "koi8-r");
    TqnMemoryStream in(std::string("\xE1\r\n\xE1\x00\r\n", 7));
    utils.AddTextStream(in);
    EXPECT_EQ(lines, (Lines{"\xC0", "\xC0 "}));
    TqnMemoryStream out;
    utils.SaveToStream(out);
    EXPECT_EQ(out.ToString(), "\xE1\r\n\xE1 \r\n");
}

TEST(StringsUtilsTest, SaveToStreamWritesNothingForNoText) {
    Lines lines;
    TqnStringsUtils utils(&lines);
    TqnMemoryStream out;
    utils.SaveToStream(out);
    EXPECT_EQ(out.Size(), 0);
    lines = {"", "x"};
    utils.SaveToStream(out);
    EXPECT_EQ(out.ToString(), "\r\nx\r\n");
}

class SaveStringsToFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        FDir = std::filesystem::temp_directory_path() /
               ("qn-strings-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    static std::string Contents(const std::filesystem::path& APath) {
        std::ifstream in(APath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path FDir;
};

TEST_F(SaveStringsToFileTest, CreatesAndReplaces) {
    auto file = (FDir / "MAIL00000001.MSG").string();
    SaveStringsToFile({"first", "second"}, file);
    EXPECT_EQ(Contents(file), "first\r\nsecond\r\n");
    SaveStringsToFile({"x"}, file);
    EXPECT_EQ(Contents(file), "x\r\n");
    SaveStringsToFile({"\xC0"}, file, "koi8-r");
    EXPECT_EQ(Contents(file), "\xE1\r\n");
}

TEST_F(SaveStringsToFileTest, RaisesWhenFolderIsMissing) {
    auto file = (FDir / "missing" / "a.MSG").string();
    EXPECT_THROW(SaveStringsToFile({"x"}, file), EqnException);
}

}  // namespace
}  // namespace qn
