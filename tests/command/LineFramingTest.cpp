#include <gtest/gtest.h>

#include <random>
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

// Cuts AText the way command mode does, line by line from the front.
std::vector<std::string> CompleteLines(std::string_view AText, std::size_t& AKept) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (auto end = framing::FindLineEnd(AText.substr(start))) {
        lines.emplace_back(AText.substr(start, end->Stop));
        start += end->Next;
    }
    AKept = AText.size() - start;
    return lines;
}

// The line-break search scans in windows: it must find the same break as a plain search for
// any mix of CR, LF and text, wherever the break falls against the window edges.
TEST(LineFramingTest, FindsTheFirstLineBreakLikeAPlainSearch) {
    std::mt19937 random(7);
    // Texts without breaks, with lone CRs only, with lone LFs only, and with both.
    const std::string alphabets[] = {"a", "aaaaaaaaaaaaaaaaaaaaa\r", "aaaaaaaaaaaaaaaaaaaaa\n", "aaaaaaaaaaaaaaaaaaa\r\n"};
    for (int round = 0; round < 4000; ++round) {
        const std::string& alphabet = alphabets[round % 4];
        std::string text(random() % 700, 'a');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        const std::size_t from = text.empty() ? 0 : random() % (text.size() + 2);
        ASSERT_EQ(framing::FindLineBreak(text, from), std::string_view(text).find_first_of("\r\n", from))
            << "round " << round;
    }
    // Breaks just before, on and after a window edge, and far beyond it in text of one kind.
    for (const std::size_t at : {0u, 255u, 256u, 257u, 511u, 512u, 5000u}) {
        for (const char c : {'\r', '\n'}) {
            std::string text(6000, 'x');
            text[at] = c;
            EXPECT_EQ(framing::FindLineBreak(text), at);
            EXPECT_EQ(framing::FindLineBreak(text, at + 1), std::string_view::npos);
        }
    }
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
        // The last line has no terminator yet, whatever stands before it.
        {"text after a lone cr waits", "AB\rC", {"AB"}, 1},
        {"no terminator at all", "HELO x", {}, 6},
        {"single lf", "\n", {""}, 0},
        {"single cr waits", "\r", {}, 1},
        {"empty lines kept", "\r\n\r\n", {"", ""}, 0},
        {"lf then lone cr keeps the cr", "A\n\r", {"A"}, 1},
        {"double cr keeps the second", "A\r\r", {"A"}, 1},
        {"empty text", "", {}, 0},
    };
    for (const auto& c : cases) {
        std::size_t kept = 99;
        EXPECT_EQ(CompleteLines(c.Text, kept), c.Lines) << c.Name;
        EXPECT_EQ(kept, c.Kept) << c.Name;
    }
}

// A search that resumes where the previous read's search stopped finds the same first end
// as one search over the whole text, wherever the text was cut.
TEST(LineFramingTest, ResumedSearchesFindTheFirstEndAtEverySplit) {
    const std::vector<std::string> lines = {"NOOP x\r\nQUIT\r\n", "AB\rCD\n", "ABC\r", "no end"};
    for (const auto& text : lines) {
        const auto whole = framing::FindLineEnd(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::string_view first = std::string_view(text).substr(0, cut);
            auto end = framing::FindLineEnd(first);
            if (!end) end = framing::FindLineEnd(text, framing::LineScanResume(first));
            ASSERT_EQ(end.has_value(), whole.has_value()) << text << " cut " << cut;
            if (end) {
                EXPECT_EQ(end->Stop, whole->Stop) << text << " cut " << cut;
                EXPECT_EQ(end->Next, whole->Next) << text << " cut " << cut;
            }
        }
    }
    const std::vector<std::string> blocks = {"a\r\n.\r\nQUIT\r\n", "\r\n.\r\n", "x\r\n..\r\n.\r\n", ".\r\nx"};
    for (const auto& text : blocks) {
        const std::size_t whole = framing::FindBlockEnd(text, 0, true);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::string_view first = std::string_view(text).substr(0, cut);
            std::size_t end = framing::FindBlockEnd(first, 0, true);
            if (end == std::string_view::npos) end = framing::FindBlockEnd(text, framing::BlockScanResume(first), true);
            EXPECT_EQ(end, whole) << testing::PrintToString(text) << " cut " << cut;
        }
    }
}

TEST(LineFramingTest, TrimAndBlockTerminator) {
    EXPECT_EQ(framing::TrimControls(std::string("\0 \tNOOP x \x01", 11)), "NOOP x");
    EXPECT_EQ(framing::TrimControls("   "), "");

    constexpr std::size_t open = std::string_view::npos;
    struct BlockCase {
        std::string Text;
        bool AtStart;
        std::size_t End;  // just past the first terminator
    };
    const std::vector<BlockCase> blocks = {
        {".\r\n", true, 3},          {".\r\n", false, open},       {"a\r\n.\r\n", true, 6},
        {"\r\n.\r\n", true, 5},      {"a\r\n.\r", true, open},     {"a\r\n..\r\n", true, open},
        {"x.\r\n", true, open},      {"..\r\n", true, open},       {".\r", true, open},
        {"a\n.\n", true, open},      {"", true, open},
        // The first terminator ends the block, whatever follows it.
        {"x\r\n.\r\n.\r\n", true, 6}, {".\r\nQUIT\r\n", true, 3},   {"a\r\n.\r\nb\r\n.\r\n", false, 6},
    };
    for (const auto& c : blocks)
        EXPECT_EQ(framing::FindBlockEnd(c.Text, 0, c.AtStart), c.End) << testing::PrintToString(c.Text);
}

}  // namespace
}  // namespace qn
