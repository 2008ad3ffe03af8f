/*
 * Checks the pieces under the command server without a server or a connection: splitting a line
 * into command and parameters, refilling those parameters from line and block contexts, looking up
 * command entries, and filling response placeholders. Each test builds its own objects, and
 * NamedInfo serves as the entry where only a name matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "command/ResponseFormat.h"
#include "command/SingleCommandHandlers.h"
#include "command/TcpCommandInfo.h"
#include "command/TcpCommandParams.h"

namespace qn {
namespace {

TEST(CommandParamsTest, ParseSplitsAtTheFirstSpaceOnly) {
    struct Case {
        std::string Line, Command, Params;
    };
    const std::vector<Case> cases = {
        {"noop", "NOOP", ""},
        {"mail FROM:<a@b>", "MAIL", "FROM:<a@b>"},
        {"MAIL  FROM:<a@b>", "MAIL", " FROM:<a@b>"},  // second space stays in Params
        {"auth\tplain", "AUTH\tPLAIN", ""},           // a tab does not separate
        {"x ", "X", ""},
        {"\xe4hlo \xe4", "\xe4HLO", "\xe4"},  // only a-z change case
    };
    for (const auto& c : cases) {
        TqnTcpCommandParams params;
        params.Parse(c.Line);
        EXPECT_EQ(params.Command, c.Command) << c.Line;
        EXPECT_EQ(params.Params, c.Params) << c.Line;
        EXPECT_EQ(params.CommandLine, c.Line);
        EXPECT_EQ(params.Block, nullptr);
    }
}

struct NamedInfo : TqnTcpCommandInfo {
    using TqnTcpCommandInfo::TqnTcpCommandInfo;
    void Execute(TqnCommandConnection*, TqnTcpCommandParams&) override {}
};

TEST(CommandParamsTest, AssignFromContextsUsesTheEntryName) {
    // The name must come from this entry, as the line in the context holds only data.
    NamedInfo info("AUTH");
    TqnProcessLineContext line(&info);
    line.Line = "dXNlcg==";
    TqnTcpCommandParams params;
    // Leaves old values behind, so the checks below show that AssignLine replaces Command and
    // Params and empties CommandLine.
    params.Parse("old line");
    params.AssignLine(line);
    EXPECT_EQ(params.Command, "AUTH");
    EXPECT_EQ(params.Params, "dXNlcg==");
    EXPECT_EQ(params.CommandLine, "");
    EXPECT_EQ(params.Block, nullptr);

    // Reuses params, whose Params still holds the line from above and must come out empty. The
    // context keeps ownership of the block.
    TqnProcessMultiLineContext block(&info);
    block.Block = std::make_unique<TqnDataBlock>(TqnDataBlock::FromLines({"a", "b"}));
    params.AssignLines(block);
    EXPECT_EQ(params.Params, "");
    ASSERT_EQ(params.Block, block.Block.get());  // shared, not copied
}

TEST(CommandParamsTest, CommandListFindsExactNamesInInsertionOrder) {
    TqnTcpCommandList list(nullptr);
    auto* first = list.Add(std::make_unique<NamedInfo>("NOOP"));
    // A duplicate name is kept and counted, but Find returns the entry added first.
    list.Add(std::make_unique<NamedInfo>("NOOP"));
    list.Add(std::make_unique<NamedInfo>("QUIT"));
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Find("NOOP"), first);
    EXPECT_EQ(list.Find("noop"), nullptr);
    EXPECT_EQ(list.Find("NOO"), nullptr);
    EXPECT_EQ(list.Items(2)->Name(), "QUIT");
}

TEST(CommandParamsTest, FormatResponseFillsPlaceholdersInOrder) {
    EXPECT_EQ(FormatResponse("%d %s", {250, "Ok"}), "250 Ok");
    EXPECT_EQ(FormatResponse("100%% %s", {std::string("done")}), "100% done");
    EXPECT_EQ(FormatResponse("%s-%s", {"a"}), "a-");  // a missing argument gives nothing
    // An unknown placeholder and a lone percent sign at the end are copied as they stand, and the
    // argument goes unused.
    EXPECT_EQ(FormatResponse("%x %", {1}), "%x %");
}

}  // namespace
}  // namespace qn
