#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command/TcpCommandServer.h"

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
            std::string joined;
            for (const auto& l : block->Lines) joined += (joined.empty() ? "" : "|") + l;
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

    // What follows the terminator is the next unit's: this handler, still installed, waits
    // for a second block in it.
    EXPECT_EQ(Feed(handler, "a\r\n.\r\nNOOP\r\n"), Units{"block:a"});
    EXPECT_EQ(handler.UnconsumedView(), "NOOP\r\n");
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
        {"block", std::make_unique<TqnProcessMultiLineHandler>(&FServer, std::make_unique<NullInfo>()), "\r\n.\r\n", 5},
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
                  (Units{"<limit>", c.Kept == 5 ? "block:ok" : "line:ok"}))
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

TEST_F(HandlerFixture, NoLimitAtZeroOrBelow) {
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(1 << 30, 0));
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(1 << 30, -1));
    EXPECT_FALSE(TqnProcessDataHandler::IsSizeExceeded(10, 10));
    EXPECT_TRUE(TqnProcessDataHandler::IsSizeExceeded(11, 10));
}

}  // namespace
}  // namespace qn
