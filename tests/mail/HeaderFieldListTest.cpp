#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/HeaderFieldList.h"
#include "mail/MailHeader.h"

namespace qn {
namespace {

using Lines = std::vector<std::string>;

Lines SampleHeader() {
    return {
        "Received: from a",                                       // 0
        "\tby b;",                                                // 1
        "Subject:  Hello ",                                       // 2
        " world",                                                 // 3
        "no colon on this line",                                  // 4
        "To: <a@x.org>",                                          // 5
        "\t<b@x.org>",                                            // 6
        "Message-ID: <id@x>",                                     // 7
        "Content-Type: text/plain; charset=\"us ascii\"; name=x",  // 8
        "",                                                       // 9
        "Body: not a field",                                      // 10
    };
}

TEST(HeaderFieldList, ParseIndexesFieldsUpToTheFirstEmptyLine) {
    Lines lines = SampleHeader();
    TqnHeaderFieldList list;
    EXPECT_EQ(list.Parse(0, lines), 9);
    EXPECT_EQ(list.HeaderEnd(), 9);
    std::vector<std::string> names;
    for (const auto& entry : list.FieldList()) names.push_back(entry.Name + "@" + std::to_string(entry.Line));
    EXPECT_EQ(names, (std::vector<std::string>{"received@0", "subject@2", "to@5", "message-id@7", "content-type@8"}));

    EXPECT_EQ(list.GetFieldIndex("MESSAGE-id"), 3);
    EXPECT_EQ(list.GetFieldIndex("body"), -1);
    EXPECT_EQ(list.GetFieldStart(1), 2);
    EXPECT_EQ(list.GetFieldEnd(1), 3);
    EXPECT_EQ(list.GetFieldEnd(2), 6);
    EXPECT_EQ(list.GetFieldEnd(4), 8);
    for (int bad : {-1, 5, 100}) {
        EXPECT_EQ(list.GetFieldStart(bad), -1);
        EXPECT_EQ(list.GetFieldEnd(bad), -1);
        EXPECT_EQ(list.GetFieldValue(bad), "");
        EXPECT_EQ(list.GetUnfoldedValue(bad), "");
    }

    // A later start index skips the lines before it; a field that runs to the end of the
    // lines ends at HeaderEnd - 1.
    Lines tail = {"Junk: x", "A: 1", " 2"};
    EXPECT_EQ(list.Parse(1, tail), 3);
    EXPECT_EQ(list.GetFieldIndex("junk"), -1);
    EXPECT_EQ(list.GetFieldEnd(0), 2);
}

struct ValueCase {
    const char* Name;
    const char* Plain;  // TqnHeaderFieldList
    const char* Mail;   // TqnMailHeaderFieldList
};

TEST(HeaderFieldList, FieldValuesOfPlainAndMailLists) {
    const ValueCase cases[] = {
        {"received", "from aby b;", "from aby b;"},  // TAB of a continuation line dropped
        {"Subject", "Hello  world", " Hello  world"},  // leading space kept; subject untrimmed
        {"to", "<a@x.org><b@x.org>", "<a@x.org>,<b@x.org>"},
        {"message-id", "<id@x>", "<id@x>"},
        {"Message-Id", "<id@x>", "<id@x>"},
        {"missing", "", ""},
        {"body", "", ""},
    };
    Lines lines = SampleHeader();
    TqnHeaderFieldList plain;
    plain.Parse(0, lines);
    TqnMailHeaderFieldList mail("", 0, 76);
    mail.Parse(0, lines);
    for (const auto& c : cases) {
        EXPECT_EQ(plain.GetFieldValue(c.Name), c.Plain) << c.Name;
        EXPECT_EQ(mail.GetFieldValue(c.Name), c.Mail) << c.Name;
    }
    // The subject keeps a comma out even after ">".
    Lines subject = {"Subject: <tag>", " rest"};
    mail.Parse(0, subject);
    EXPECT_EQ(mail.GetFieldValue("subject"), "<tag> rest");
    EXPECT_EQ(mail.LineLength(), 76);
}

struct ItemCase {
    const char* Text;
    const char* Item;
    const char* Value;  // FindFieldItem
    int Start;
    int Length;
    const char* Unquoted;  // GetFieldValueItem
};

TEST(HeaderFieldList, FindsParametersInsideAValue) {
    const ItemCase cases[] = {
        {"text/plain; charset=\"us ascii\"; name=x", "charset", "\"us ascii\"", 13, 18, "us ascii"},
        {"text/plain; charset=\"us ascii\"; name=x", "NAME", "x", 33, 6, "x"},
        {"text/plain; charset=\"us ascii\"; name=x", "", "text/plain", 1, 10, "text/plain"},
        {"text/plain, other", "", "text/plain", 1, 10, "text/plain"},
        {"text/plain; charset=\"us ascii\"; name=x", "missing", "", 0, 0, ""},
        {"", "", "", 0, 0, ""},
        // Only the tail of a longer name is present: the longer one is found.
        {"attachment; filename=report.pdf", "name", "report.pdf", 17, 15, "report.pdf"},
        // Spaces around "=", a quoted run that holds a separator.
        {"a; b = 'c;d' ; e=1", "b", " 'c;d'", 4, 9, "c;d"},
        // A name not followed by "=" is passed over.
        {"name; name=2", "name", "2", 7, 6, "2"},
        // An unclosed quote runs to the end.
        {"a=\"x; y", "a", "\"x; y", 1, 7, "\"x; y"},
    };
    TqnHeaderFieldList list;
    for (const auto& c : cases) {
        std::string value = "stale";
        int start = -5;
        int length = -5;
        list.FindFieldItem(c.Text, c.Item, value, start, length);
        EXPECT_EQ(value, c.Value) << c.Text << " / " << c.Item;
        EXPECT_EQ(start, c.Start) << c.Text << " / " << c.Item;
        EXPECT_EQ(length, c.Length) << c.Text << " / " << c.Item;
        EXPECT_EQ(list.GetFieldValueItem(c.Text, c.Item), c.Unquoted) << c.Text << " / " << c.Item;
    }

    TqnMailHeaderFieldList mail("", 0, 0);
    std::string value;
    int start = 0;
    int length = 0;
    mail.FindFieldItem("a='x;y'", "a", value, start, length);
    EXPECT_EQ(value, "'x;y'");
    mail.SetDoubleQuotesOnly(true);
    mail.FindFieldItem("a='x;y'", "a", value, start, length);
    EXPECT_EQ(value, "'x");
}

TEST(HeaderFieldList, RemovesAndClearsParameters) {
    const struct {
        const char* Text;
        const char* Item;
        const char* Removed;
        const char* Cleared;
    } cases[] = {
        {"a=1; b=2; c=3", "b", "a=1; c=3", "a=1; b=; c=3"},
        {"a=1; b=2; c=3", "c", "a=1; b=2", "a=1; b=2; c="},
        {"a=1; b=2; c=3", "a", " b=2; c=3", "a=; b=2; c=3"},
        {"a=1; b=2; c=3 ", "c", "a=1; b=2", "a=1; b=2; c="},  // trailing blanks belong to the last value
        {"a=1; b=2; c=3", "x", "a=1; b=2; c=3", "a=1; b=2; c=3"},
        {"t; name=\"a;b\"; n=1", "name", "t; n=1", "t; name=; n=1"},
        // With spaces around "=" the kept part is the name's length plus one.
        {"name = x; y=1", "name", " y=1", "name ; y=1"},
    };
    TqnHeaderFieldList list;
    for (const auto& c : cases) {
        EXPECT_EQ(list.RemoveFieldItem(c.Text, c.Item), c.Removed) << c.Text << " / " << c.Item;
        EXPECT_EQ(list.ClearFieldItemValue(c.Text, c.Item), c.Cleared) << c.Text << " / " << c.Item;
    }
}

TEST(HeaderFieldList, InsertFieldFoldsIntoEqualPieces) {
    Lines lines = {"A: 1", "", "body"};
    TqnHeaderFieldList list;
    list.SetLineLength(76);
    list.Parse(0, lines);
    std::string field = "X-Long: ";
    while (field.size() < 200) field += static_cast<char>('a' + field.size() % 26);
    EXPECT_EQ(list.InsertField(1, field, true), 4);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1].size(), 67u);
    EXPECT_EQ(lines[2].size(), 68u);
    EXPECT_EQ(lines[3].size(), 67u);
    EXPECT_EQ(lines[2][0], '\t');
    EXPECT_EQ(lines[3][0], '\t');
    EXPECT_EQ(lines[1] + lines[2].substr(1) + lines[3].substr(1), field);
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(list.GetFieldIndex("x-long"), 1);
    EXPECT_EQ(list.GetFieldValue("x-long"), field.substr(8));

    // Without folding: one line, index clamped to the header end; an empty line is ignored.
    EXPECT_EQ(list.InsertField(100, "B: 2", false), 5);
    EXPECT_EQ(lines[4], "B: 2");
    EXPECT_EQ(list.InsertField(0, "", false), 5);
    EXPECT_EQ(lines.size(), 7u);
}

TEST(HeaderFieldList, FoldingAppendsALoneSpecialCharacterToTheLineAbove) {
    Lines lines = {"A: 1", "B: 2", ""};
    TqnHeaderFieldList list;
    list.SetLineLength(2);
    list.Parse(0, lines);
    list.InsertField(2, "abc,", true);
    EXPECT_EQ(lines, (Lines{"A: 1", "B: 2", "a", "\tb", "\tc,", ""}));
}

TEST(HeaderFieldList, AddFieldItemAppendsOnTheLineOrBelowIt) {
    const struct {
        Lines Before;
        int LineLength;
        const char* Name;
        const char* Value;
        bool NewLine;
        Lines After;
    } cases[] = {
        {{"Content-Type: text/plain", ""}, 0, "charset", " utf-8 ", false,
         {"Content-Type: text/plain; charset=utf-8", ""}},
        {{"Content-Type: text/plain", ""}, 0, "charset", "utf-8", true,
         {"Content-Type: text/plain;", "\tcharset=utf-8", ""}},
        {{"Content-Type: text/plain", ""}, 76, "charset", "utf-8", false,
         {"Content-Type: text/plain; charset=utf-8", ""}},
        {{"Content-Type: text/plain", ""}, 30, "charset", "utf-8", false,
         {"Content-Type: text/plain;", "\tcharset=utf-8", ""}},
        {{"Content-Type: text/plain;", ""}, 0, "a", "b", false, {"Content-Type: text/plain; a=b", ""}},
        {{"X-Empty:", ""}, 0, "a", "b", false, {"X-Empty: a=b", ""}},
        {{"To: a", " b", "Next: 1", ""}, 0, "n", "v", false, {"To: a", " b; n=v", "Next: 1", ""}},
        {{"To: a", "\t b", ""}, 76, "n", "v", false, {"To: a", "\t b;", "\tn=v", ""}},
        {{"A: 1", ""}, 0, "", "plain", false, {"A: 1; plain", ""}},
    };
    for (const auto& c : cases) {
        Lines lines = c.Before;
        TqnHeaderFieldList list;
        list.SetLineLength(c.LineLength);
        list.Parse(0, lines);
        list.AddFieldItem(0, c.Name, c.Value, c.NewLine);
        EXPECT_EQ(lines, c.After) << c.Before[0] << " / " << c.Name << " / " << c.LineLength;
    }

    Lines lines = {"A: 1", "B: 2", ""};
    TqnHeaderFieldList list;
    list.Parse(0, lines);
    list.AddFieldItem(5, "n", "v", false);
    list.AddFieldItem(-1, "n", "v", false);
    EXPECT_EQ(lines, (Lines{"A: 1", "B: 2", ""}));
    // Lines added below a field move the fields after it; the index follows.
    list.AddFieldItem(0, "n", "v", true);
    EXPECT_EQ(list.GetFieldStart(1), 2);
    EXPECT_EQ(list.GetFieldValue("b"), "2");
}

TEST(HeaderFieldList, DeleteFieldAndInsertLinesEditWithoutParsing) {
    Lines lines = SampleHeader();
    TqnHeaderFieldList list;
    list.Parse(0, lines);
    list.DeleteField(1);  // subject and its continuation line
    EXPECT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[2], "no colon on this line");
    EXPECT_EQ(list.HeaderEnd(), 7);
    list.DeleteField(42);
    EXPECT_EQ(lines.size(), 9u);

    list.InsertLines(0, {"X: 1", "Y: 2"});
    EXPECT_EQ(lines[0], "X: 1");
    EXPECT_EQ(list.HeaderEnd(), 9);
    EXPECT_EQ(list.Parse(0, lines), 9);
    EXPECT_EQ(list.GetFieldValue("y"), "2");
    EXPECT_EQ(list.GetFieldIndex("subject"), -1);

    // A stale index after the caller shrinks the lines never reads outside them.
    lines.resize(2);
    EXPECT_EQ(list.GetFieldValue("to"), "");
    list.DeleteField(4);
    list.AddFieldItem(4, "a", "b", false);
    EXPECT_EQ(lines.size(), 2u);
}

TEST(HeaderFieldList, BuildItemAndUnquoteItem) {
    EXPECT_EQ(BuildItem("a", "b"), "a=b");
    EXPECT_EQ(BuildItem("a=", "b"), "a=b");
    EXPECT_EQ(BuildItem("", "b"), "b");
    EXPECT_EQ(UnquoteItem(" \"x y\" "), "x y");
    EXPECT_EQ(UnquoteItem("'x\""), "x");
    EXPECT_EQ(UnquoteItem("\""), "");
    EXPECT_EQ(UnquoteItem("x\""), "x\"");
}

}  // namespace
}  // namespace qn
