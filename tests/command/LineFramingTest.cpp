#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/LineFraming.h"

namespace qn {
namespace {

struct FramingCase {
    const char* Name;
    std::string Text;
    std::vector<std::string> Lines;  // complete lines handed out
    std::size_t Kept;                // bytes left for the next read
};

std::vector<std::string> CompleteLines(std::string_view AText, std::size_t& AKept) {
    std::vector<std::string> lines;
    AKept = framing::ForEachCompleteLine(AText, [&](std::string_view ALine) { lines.emplace_back(ALine); });
    return lines;
}

TEST(LineFramingTest, CutsCompleteLinesAndKeepsTheUnfinishedTail) {
    const std::vector<FramingCase> cases = {
        {"crlf", "NOOP\r\n", {"NOOP"}, 0},
        {"two pipelined", "A\r\nB\r\n", {"A", "B"}, 0},
        {"bare lf ends a line", "NOOP\n", {"NOOP"}, 0},
        {"lone cr inside ends a line", "A\rB\r\n", {"A", "B"}, 0},
        {"trailing lone cr waits", "NOOP\r", {}, 5},
        {"partial second line", "NOOP\r\nNO", {"NOOP"}, 2},
        {"partial after lf", "A\nBC", {"A"}, 2},
        {"cr lf split after line", "A\r\nB\r", {"A"}, 2},
        {"cr before last char counts as complete", "AB\rC", {"AB", "C"}, 0},
        {"no terminator at all", "HELO x", {}, 6},
        {"single lf", "\n", {""}, 0},
        {"single cr waits", "\r", {}, 1},
        {"empty lines kept", "\r\n\r\n", {"", ""}, 0},
        {"lf then lone cr keeps the cr", "A\n\r", {"A"}, 1},
        {"double cr is complete", "A\r\r", {"A", ""}, 0},
        {"empty text", "", {}, 0},
    };
    for (const auto& c : cases) {
        std::size_t kept = 99;
        EXPECT_EQ(CompleteLines(c.Text, kept), c.Lines) << c.Name;
        EXPECT_EQ(kept, c.Kept) << c.Name;
    }
}

TEST(LineFramingTest, LinesAreViewsIntoTheBuffer) {
    const std::string buffer = "ONE\r\nTWO\r\nTH";
    std::vector<const char*> starts;
    framing::ForEachCompleteLine(buffer, [&](std::string_view ALine) { starts.push_back(ALine.data()); });
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], buffer.data());
    EXPECT_EQ(starts[1], buffer.data() + 5);
}

TEST(LineFramingTest, TrimAndBlockTerminator) {
    EXPECT_EQ(framing::TrimControls(std::string("\0 \tNOOP x \x01", 11)), "NOOP x");
    EXPECT_EQ(framing::TrimControls("   "), "");

    const std::vector<std::pair<std::string, bool>> blocks = {
        {".\r\n", true},          {"a\r\n.\r\n", true}, {"\r\n.\r\n", true}, {"a\r\n.\r", false},
        {"a\r\n..\r\n", false},   {"x.\r\n", false},    {"..\r\n", false},   {".\r", false},
        {"a\n.\n", false},        {"", false},
    };
    for (const auto& [text, complete] : blocks)
        EXPECT_EQ(framing::EndsWithBlockTerminator(text), complete) << testing::PrintToString(text);
}

TEST(LineFramingTest, LengthOfLinesNeverSplitsALineOrItsTerminator) {
    struct Case {
        std::string Text;
        std::size_t Count;
        std::size_t Length;
    };
    const Case cases[] = {
        {"A\r\nB\r\nC\r\n", 2, 6},  // the first two lines with their CR LF
        {"A\r\nB\r\n", 2, 6},        // no more than two lines: all of it
        {"A\r\nB", 1, 3},             // the unfinished rest stays behind
        {"A\nB\rC\r\nD", 3, 7},       // every kind of terminator counts once
        {"A\r", 1, 2},                 // a CR at the end may still get its LF: all
        {"A\r\n", 0, 0},
        {"", 4, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framing::LengthOfLines(c.Text, c.Count), c.Length) << testing::PrintToString(c.Text) << " " << c.Count;
}

}  // namespace
}  // namespace qn
