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

// Drives one handler the way a connection's reads do: append, one pass, dispatch.
class HandlerFixture : public testing::Test {
protected:
    std::unique_ptr<TqnProcessDataContext> Feed(TqnProcessDataHandler& AHandler, std::string_view ABytes,
                                                std::int64_t AMaxDataSize = -1) {
        AHandler.Buffer().Write(ABytes);
        return AHandler.ProcessData(AMaxDataSize);
    }

    static std::vector<std::string> Commands(TqnProcessDataContext& AContext) {
        std::vector<std::string> result;
        auto& context = dynamic_cast<TqnProcessCommandContext&>(AContext);
        for (int i = 0; i < context.Count(); ++i) result.push_back(context.Items(i).CommandLine);
        return result;
    }

    TqnTcpCommandServer FServer;
};

TEST_F(HandlerFixture, CommandModeKeepsOnlyTheUnfinishedLine) {
    TqnProcessCommandHandler handler(&FServer);
    auto first = Feed(handler, "ECHO a\0b\r\n \t \r\nNO"s);
    EXPECT_EQ(Commands(*first), (std::vector<std::string>{"ECHO a b"}));  // blank line gives nothing
    EXPECT_EQ(handler.Buffer().View(), "NO");
    EXPECT_EQ(handler.Buffer().Position(), 2);  // the next read appends

    auto second = Feed(handler, "OP\r");
    EXPECT_TRUE(Commands(*second).empty());  // a lone CR at the end may be half of CR LF
    auto third = Feed(handler, "\n");
    EXPECT_EQ(Commands(*third), (std::vector<std::string>{"NOOP"}));
    EXPECT_EQ(handler.Buffer().Size(), 0);
}

TEST_F(HandlerFixture, CommandBufferOverTheLimitIsDroppedWhole) {
    TqnProcessCommandHandler handler(&FServer);
    std::vector<std::string> ran;
    handler.OnProcess = [&](TqnCommandConnection*, TqnProcessDataContext& AContext) { ran = Commands(AContext); };
    auto context = Feed(handler, "AAAA\r\nBBBB\r\nCC\r\n", 10);  // 18 bytes, three complete commands
    EXPECT_TRUE(Commands(*context).empty());
    EXPECT_EQ(handler.Buffer().Size(), 0);
    EXPECT_THROW(handler.DispatchContext(context.get()), EqnMaxDataSizeError);
    EXPECT_TRUE(ran.empty());

    auto next = Feed(handler, "AAAA\r\n", 10);  // the flag was reset: the next unit runs
    handler.DispatchContext(next.get());
    EXPECT_EQ(ran, (std::vector<std::string>{"AAAA"}));
}

TEST_F(HandlerFixture, LineHandlerTakesTheWholeBufferUpToAFinalCrLf) {
    TqnProcessLineHandler handler(&FServer, std::make_unique<NullInfo>());
    struct Step {
        std::string Bytes;
        bool Complete;
        std::string Line;
    };
    const std::vector<Step> steps = {
        {"dXNl", false, ""},
        {"cg==\n", false, ""},       // a lone LF does not end the line
        {"\r\n", true, "dXNlcg==\n"},
        {"one\r\ntwo\r\n", true, "one\r\ntwo"},  // two lines in one read arrive as one
        {"\r\n", true, ""},
    };
    for (const auto& step : steps) {
        auto context = Feed(handler, step.Bytes);
        auto& line = dynamic_cast<TqnProcessLineContext&>(*context);
        EXPECT_EQ(line.Complete, step.Complete) << step.Bytes;
        EXPECT_EQ(line.Line, step.Line) << step.Bytes;
        EXPECT_EQ(line.CommandInfo, handler.CommandInfo());
    }
}

TEST_F(HandlerFixture, BlockHandlerRemovesDotStuffingAndTheTerminator) {
    TqnProcessMultiLineHandler handler(&FServer, std::make_unique<NullInfo>());
    auto partial = Feed(handler, "..two\r\n.x\r\na\0b\r\n\r\n."s);
    EXPECT_FALSE(partial->Complete);
    auto context = Feed(handler, "\r\n");
    ASSERT_TRUE(context->Complete);
    EXPECT_EQ(dynamic_cast<TqnProcessMultiLineContext&>(*context).Lines,
              (std::vector<std::string>{".two", "x", "a b", ""}));
    EXPECT_EQ(handler.Buffer().Size(), 0);

    auto empty = Feed(handler, ".\r\n");
    ASSERT_TRUE(empty->Complete);
    EXPECT_TRUE(dynamic_cast<TqnProcessMultiLineContext&>(*empty).Lines.empty());

    // Bytes after the terminator in the same read keep the block open.
    auto open = Feed(handler, "a\r\n.\r\nNOOP\r\n");
    EXPECT_FALSE(open->Complete);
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
        bool ran = false;
        handler.OnProcess = [&](TqnCommandConnection*, TqnProcessDataContext&) { ran = true; };
        const std::string chunk(4096, 'x');
        Feed(handler, chunk, 100);  // passes the limit; this pass still keeps everything
        EXPECT_TRUE(handler.SizeExceeded()) << c.Name;
        for (int i = 0; i < 50; ++i) {
            auto context = Feed(handler, chunk, 100);
            EXPECT_FALSE(context->Complete);
            EXPECT_EQ(handler.Buffer().Size(), c.Kept) << c.Name;
        }
        // The terminator split over two reads is still seen with only the kept bytes.
        Feed(handler, c.Terminator.substr(0, 1), 100);
        auto last = Feed(handler, c.Terminator.substr(1), 100);
        ASSERT_TRUE(last->Complete) << c.Name;
        EXPECT_THROW(handler.DispatchContext(last.get()), EqnMaxDataSizeError);
        EXPECT_FALSE(ran);
        EXPECT_FALSE(handler.SizeExceeded());
    }
}

TEST_F(HandlerFixture, LinesAreCappedWhenThereIsNoLimit) {
    const std::string endless(cMaxUnlimitedLineSize / 4, 'x');
    TqnServerLimits limits;
    limits.MaxUnitsPerRound = 0;  // the whole burst in one pass
    FServer.SetLimits(limits);

    TqnProcessCommandHandler commands(&FServer);
    std::string burst;  // a large burst of complete commands is no long line
    while (burst.size() <= static_cast<std::size_t>(cMaxUnlimitedLineSize)) burst += "NOOP\r\n";
    EXPECT_EQ(Commands(*Feed(commands, burst)).size(), burst.size() / 6);
    std::unique_ptr<TqnProcessDataContext> context;
    for (int i = 0; i < 5 && !commands.SizeExceeded(); ++i) context = Feed(commands, endless);
    EXPECT_TRUE(commands.SizeExceeded());
    EXPECT_EQ(commands.Buffer().Size(), 0);
    EXPECT_THROW(commands.DispatchContext(context.get()), EqnMaxDataSizeError);

    TqnProcessLineHandler line(&FServer, std::make_unique<NullInfo>());
    for (int i = 0; i < 6; ++i) Feed(line, endless);  // past the cap after five, drained on the sixth
    EXPECT_TRUE(line.SizeExceeded());
    EXPECT_EQ(line.Buffer().Size(), 2);
    auto last = Feed(line, "\r\n");
    EXPECT_THROW(line.DispatchContext(last.get()), EqnMaxDataSizeError);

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
