// The HTTP API of the viewer against a store of message files: every kind of message lists and
// opens with decoded fields, raw files come back byte for byte, HTML runs sandboxed, ids never
// lead outside the store, and files that come and go are seen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "WebTestSupport.h"

namespace qn::webtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using smtptest::ReadFile;
using smtptest::TempDir;

// The lines a delivered message starts with, shared by most samples below. The Received field is
// folded over three lines to exercise unfolding. The samples are built from it when the program
// starts, in the order of this file, so it has to stay above them.
const std::string kTrace =
    "Return-path: <sender@example.org>\r\n"
    "Received: from client [127.0.0.1]\r\n\tby mx.test [127.0.0.1];\r\n\tTue, 5 Mar 2024 09:07:03 +0100\r\n";

// Two recipients, one with a display name and one without, and a date with a zone, which the list
// has to give back with its offset.
const std::string kPlain = kTrace +
                           "From: Alice Example <alice@example.org>\r\n"
                           "To: Bob <bob@example.com>, carol@example.com\r\n"
                           "Subject: Plain hello\r\n"
                           "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\n"
                           "\r\n"
                           "Just some text.\r\nSecond line.\r\n";

// The same content as text and as HTML. Neither part counts as an attachment, and the script is
// there for the sandbox test.
const std::string kAlternative = kTrace +
                                 "From: shop@example.org\r\nTo: bob@example.com\r\nSubject: Two ways\r\n"
                                 "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                                 "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain version\r\n"
                                 "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                                 "<p>HTML <b>version</b></p><script>alert(1)</script>\r\n"
                                 "--alt--\r\n";

// Three levels deep: mixed holds related, which holds alternative. The text and the HTML come from
// the innermost level. The image in the related part counts as attachment 0 although it has no
// file name, and the PDF is attachment 1. Twelve base64 characters with one "=" make 8 bytes for
// the image; twelve without padding make 9 for the PDF.
const std::string kNested = kTrace +
                            "From: news@example.org\r\nTo: bob@example.com\r\nSubject: Nested parts\r\n"
                            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                            "--mix\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
                            "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                            "--alt\r\nContent-Type: text/plain\r\n\r\nNested text\r\n"
                            "--alt\r\nContent-Type: text/html\r\n\r\n<p>Nested <img src=\"cid:logo\"></p>\r\n"
                            "--alt--\r\n"
                            "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
                            "--rel--\r\n"
                            "--mix\r\nContent-Type: application/pdf\r\n"
                            "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
                            "--mix--\r\n";

// The file name is given twice, as an encoded word in Content-Type and in percent form in
// Content-Disposition. The 24 base64 characters end in two "=", so the content is 16 bytes long.
const std::string kAttachment =
    kTrace +
    "From: files@example.org\r\nTo: bob@example.com\r\nSubject: With a file\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
    "--b\r\nContent-Type: application/octet-stream; name=\"=?UTF-8?B?4oKsIHByaWNlLnR4dA==?=\"\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20price.txt\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gYXR0YWNobWVudA==\r\n"
    "--b--\r\n";

// The raw byte E9 stands in the subject as well as in the body. The body names its charset, but a
// header field cannot, and the tests still expect an é from both.
const std::string kEightBit = kTrace +
                              "From: old@example.org\r\nTo: bob@example.com\r\nSubject: R\xE9sum\xE9 8-bit\r\n"
                              "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                              "Caf\xE9 cr\xE8me\r\n";

// Mixes both encodings (Q and B) and two charsets, even within one subject, where the plain word
// between the encoded ones has to keep its spaces. In the Q form an underscore stands for a space.
const std::string kEncodedWords = kTrace +
                                  "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\n"
                                  "To: =?ISO-8859-1?Q?Ren=E9?= <rene@example.fr>\r\n"
                                  "Subject: =?ISO-8859-1?Q?Andr=E9?= and =?UTF-8?B?w5xiZXI=?=\r\n\r\n"
                                  "Words.\r\n";

// The first byte is zero, so the string below takes its length from the array less the terminator;
// built from the pointer alone it would be empty.
constexpr char kBrokenBytes[] = "\x00\x01\x02\xFF garbage that is no message\r\n";
const std::string kBroken(kBrokenBytes, sizeof kBrokenBytes - 1);

// Has no Return-path line; the sender and the recipient of the envelope are handed to the store
// separately.
const std::string kRelayed = "Received: from client [127.0.0.1]\r\n\tby mx.test [127.0.0.1];\r\n\tTue, 5 Mar 2024\r\n"
                             "From: sender@example.org\r\nTo: far@remote.example\r\nSubject: Going out\r\n\r\nRelay me.\r\n";

// Every test starts with the same eight messages: five for QuarnTester, two for "other" and one in
// the relay queue. The number given to the store ends up in the id and the file name, and the
// higher number is listed first. A test that adds a message therefore uses 10 or above.
class WebApiTest : public ::testing::Test {
protected:
    WebApiTest() : FStore(FDir) {
        FPlain = FStore.AddMessage("QuarnTester", 2, kPlain);
        FAlternative = FStore.AddMessage("QuarnTester", 3, kAlternative);
        FNested = FStore.AddMessage("QuarnTester", 4, kNested);
        FAttachment = FStore.AddMessage("QuarnTester", 5, kAttachment);
        FEightBit = FStore.AddMessage("other", 6, kEightBit);
        FEncoded = FStore.AddMessage("other", 7, kEncodedWords);
        FBroken = FStore.AddMessage("QuarnTester", 8, kBroken);
        FRelayed = FStore.AddRelayed(9, kRelayed, "sender@example.org\r\nfar@remote.example\r\n");
        // The viewer starts only after the files are written, so it has to find them in the store
        // by itself; nobody announces them.
        FViewer = std::make_unique<ViewerUnderTest>(FStore);
    }

    // Checks the status and the type of the reply as well, so callers can go straight to the
    // content. Text that is not JSON gives a discarded value instead of an exception from the
    // parser.
    json GetJson(const std::string& ATarget, int AStatus = 200) {
        const HttpReply reply = Get(FViewer->Port(), ATarget);
        EXPECT_EQ(reply.Status, AStatus) << ATarget << "\n" << reply.Body;
        EXPECT_EQ(reply.Header("content-type"), "application/json") << ATarget;
        return json::parse(reply.Body, nullptr, false);
    }

    // The ids come in the order of the reply. The query goes into the URL as it is, so callers
    // have to percent-encode it. The limit of 100 is well above what the tests store, so one page
    // holds everything.
    std::vector<std::string> ListedIds(const std::string& AQuery = "") {
        std::vector<std::string> ids;
        const json list = GetJson("/api/v1/messages?limit=100&query=" + AQuery);
        for (const auto& message : list["messages"]) ids.push_back(message["id"]);
        return ids;
    }

    // The order of these members matters: the store is built on the directory and the viewer on
    // the store, and they are destroyed in reverse, so the viewer stops before its files go away.
    TempDir FDir;
    StoreFixture FStore;
    std::string FPlain, FAlternative, FNested, FAttachment, FEightBit, FEncoded, FBroken, FRelayed;
    std::unique_ptr<ViewerUnderTest> FViewer;
};

TEST_F(WebApiTest, ListsEveryMessageNewestFirstWithDecodedFields) {
    const json list = GetJson("/api/v1/messages");
    ASSERT_EQ(list["total"], 8);
    // In the order the list must have, from number 9 down to 2. The unreadable message keeps its
    // place, with a substitute subject and empty addresses, rather than being dropped.
    const struct {
        std::string Id;
        const char* Mailbox;
        const char* Subject;
        const char* From;
        std::vector<std::string> To;
        int Attachments;
        std::string Path;
    } expected[] = {
        {FRelayed, "~relay", "Going out", "sender@example.org", {"far@remote.example"}, 0, FStore.PathOf("", 9)},
        {FBroken, "QuarnTester", "(unreadable)", "", {}, 0, FStore.PathOf("QuarnTester", 8)},
        {FEncoded, "other", "Andr\u00e9 and \u00dcber", "J\u00fcrgen M\u00fcller <jm@example.de>",
         {"Ren\u00e9 <rene@example.fr>"}, 0, FStore.PathOf("other", 7)},
        {FEightBit, "other", "R\u00e9sum\u00e9 8-bit", "old@example.org", {"bob@example.com"}, 0, FStore.PathOf("other", 6)},
        {FAttachment, "QuarnTester", "With a file", "files@example.org", {"bob@example.com"}, 1,
         FStore.PathOf("QuarnTester", 5)},
        {FNested, "QuarnTester", "Nested parts", "news@example.org", {"bob@example.com"}, 2, FStore.PathOf("QuarnTester", 4)},
        {FAlternative, "QuarnTester", "Two ways", "shop@example.org", {"bob@example.com"}, 0, FStore.PathOf("QuarnTester", 3)},
        {FPlain, "QuarnTester", "Plain hello", "Alice Example <alice@example.org>",
         {"Bob <bob@example.com>", "carol@example.com"}, 0, FStore.PathOf("QuarnTester", 2)},
    };
    // The loop below indexes both lists by the same number, so the lengths have to agree first.
    ASSERT_EQ(list["messages"].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json& item = list["messages"][i];
        const auto& want = expected[i];
        SCOPED_TRACE(want.Id);
        EXPECT_EQ(item["id"], want.Id);
        EXPECT_EQ(item["mailbox"], want.Mailbox);
        EXPECT_EQ(item["subject"], want.Subject);
        EXPECT_EQ(item["from"], want.From);
        EXPECT_EQ(item["to"].get<std::vector<std::string>>(), want.To);
        EXPECT_EQ(item["attachments"], want.Attachments);
        // The size is that of the file on disk, before any decoding.
        EXPECT_EQ(item["size"], fs::file_size(want.Path));
        EXPECT_TRUE(item["received"].get<std::string>().ends_with("Z"));
    }
    // Index 7 is the plain message. Its date keeps the offset the sender wrote, while the time of
    // receipt is given in UTC, with a "Z" at the end.
    EXPECT_EQ(list["messages"][7]["date"], "2024-03-05T09:07:03+01:00");
    // Index 1 is the unreadable message: a missing date is null, not an empty string.
    EXPECT_TRUE(list["messages"][1]["date"].is_null());

    // Pages of the same order.
    const json page = GetJson("/api/v1/messages?start=2&limit=3");
    // Start counts from 0, so start=2 with limit=3 gives the third to the fifth message (encoded,
    // eight-bit, attachment), while the total still counts all eight.
    EXPECT_EQ(page["total"], 8);
    ASSERT_EQ(page["messages"].size(), 3u);
    EXPECT_EQ(page["messages"][0]["id"], FEncoded);
    EXPECT_EQ(page["messages"][2]["id"], FAttachment);
    // A start just past the last message is an empty page, not an error; a limit that is no number
    // is one.
    EXPECT_EQ(GetJson("/api/v1/messages?start=8")["messages"].size(), 0u);
    GetJson("/api/v1/messages?limit=many", 400);
}

TEST_F(WebApiTest, DetailShowsTextHtmlHeadersAndAttachments) {
    struct Attachment {
        const char* FileName;
        const char* Type;
        int Size;
    };
    // Texts come back as UTF-8 with plain "\n" line ends, whatever the charset and line ends of
    // the message. Attachment sizes are those after decoding.
    const struct {
        std::string Id;
        const char* Text;
        const char* Html;  // nullptr: no "html" at all
        std::vector<Attachment> Attachments;
    } cases[] = {
        {FPlain, "Just some text.\nSecond line.\n", nullptr, {}},
        // The line break before a boundary belongs to the boundary.
        {FAlternative, "Plain version", "<p>HTML <b>version</b></p><script>alert(1)</script>", {}},
        {FNested, "Nested text", "<p>Nested <img src=\"cid:logo\"></p>", {{"", "image/png", 8}, {"report.pdf", "application/pdf", 9}}},
        {FAttachment, "See attached.", nullptr, {{"\u20ac price.txt", "application/octet-stream", 16}}},
        {FEightBit, "Caf\u00e9 cr\u00e8me\n", nullptr, {}},
        {FBroken, "", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        const json detail = GetJson("/api/v1/messages/" + c.Id);
        EXPECT_EQ(detail["id"], c.Id);
        EXPECT_EQ(detail["text"], std::string(c.Text));
        // A message without HTML must lack the field altogether; an empty string would mean an
        // HTML part with nothing in it.
        if (c.Html) EXPECT_EQ(detail["html"], std::string(c.Html));
        else EXPECT_FALSE(detail.contains("html"));
        ASSERT_EQ(detail["attachments"].size(), c.Attachments.size());
        for (std::size_t i = 0; i < c.Attachments.size(); ++i) {
            // The part number is the index in this list, and it is also the number that the
            // /parts/ address takes.
            EXPECT_EQ(detail["attachments"][i]["part"], i);
            EXPECT_EQ(detail["attachments"][i]["filename"], c.Attachments[i].FileName);
            EXPECT_EQ(detail["attachments"][i]["type"], c.Attachments[i].Type);
            EXPECT_EQ(detail["attachments"][i]["size"], c.Attachments[i].Size);
        }
    }
    // The header fields in order, decoded; the Content- fields too.
    const json encoded = GetJson("/api/v1/messages/" + FEncoded);
    // The outer json::array is needed: in plain braces, a list of pairs that start with a string
    // would become an object, which loses the order and any repeated field. In the folded Received
    // field only the line breaks go; the tabs stay.
    const json expectedHeaders = json::array({{"Return-path", "<sender@example.org>"},
                                              {"Received", "from client [127.0.0.1]\tby mx.test [127.0.0.1];\tTue, 5 Mar 2024 09:07:03 +0100"},
                                              {"From", "J\u00fcrgen M\u00fcller <jm@example.de>"},
                                              {"To", "Ren\u00e9 <rene@example.fr>"},
                                              {"Subject", "Andr\u00e9 and \u00dcber"}});
    EXPECT_EQ(encoded["headers"], expectedHeaders);
    const auto headers = GetJson("/api/v1/messages/" + FNested)["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"Content-Type", "multipart/mixed; boundary=\"mix\""})),
              headers.end())
        << headers.dump();
    // A relayed message also shows its envelope.
    const json relayed = GetJson("/api/v1/messages/" + FRelayed);
    // These come from the envelope text given to AddRelayed: the sender on its first line, the
    // recipient after it.
    EXPECT_EQ(relayed["envelope"]["from"], "sender@example.org");
    EXPECT_EQ(relayed["envelope"]["to"], json::array({"far@remote.example"}));
    EXPECT_EQ(relayed["relay"], true);
    EXPECT_EQ(GetJson("/api/v1/messages/" + FBroken)["readable"], false);
}

TEST_F(WebApiTest, RawIsTheStoredFileByteForByte) {
    // Samples that a detour through text would spoil: zero and FF bytes, ISO-8859-1 letters, and a
    // message from the relay queue, whose id starts with "~". The bodies are compared as whole
    // strings, zero bytes included.
    for (const auto& [id, text] : {std::pair{FBroken, kBroken}, {FEightBit, kEightBit}, {FRelayed, kRelayed}}) {
        const HttpReply reply = Get(FViewer->Port(), "/api/v1/messages/" + id + "/raw");
        EXPECT_EQ(reply.Status, 200) << id;
        EXPECT_EQ(reply.Body, text) << id;
        EXPECT_EQ(reply.Header("content-type"), "message/rfc822");
        EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=\"" + id + ".eml\"");
    }
}

TEST_F(WebApiTest, HtmlPartIsServedSandboxed) {
    const HttpReply html = Get(FViewer->Port(), "/api/v1/messages/" + FAlternative + "/html");
    EXPECT_EQ(html.Status, 200);
    EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
    // The HTML arrives unchanged, script and all. Nothing is filtered out, so the protection rests
    // entirely on the headers checked below.
    EXPECT_EQ(html.Body, "<p>HTML <b>version</b></p><script>alert(1)</script>");
    // "sandbox" without allow-scripts: the script above never runs, whoever opens the URL.
    const std::string policy = html.Header("content-security-policy");
    EXPECT_TRUE(policy.starts_with("sandbox;")) << policy;
    EXPECT_EQ(policy.find("allow-scripts"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(html.Header("x-content-type-options"), "nosniff");

    // A readable message without an HTML part and an unreadable one answer alike.
    EXPECT_EQ(Get(FViewer->Port(), "/api/v1/messages/" + FPlain + "/html").Status, 404);
    EXPECT_EQ(Get(FViewer->Port(), "/api/v1/messages/" + FBroken + "/html").Status, 404);
    // The page itself allows only its own scripts.
    const HttpReply page = Get(FViewer->Port(), "/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("<title>qnsmtpd mail</title>"), std::string::npos);
    EXPECT_NE(page.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(Get(FViewer->Port(), "/app.js").Header("content-type"), "text/javascript; charset=utf-8");
}

TEST_F(WebApiTest, AttachmentsDownloadWithTheirTypeAndName) {
    const HttpReply file = Get(FViewer->Port(), "/api/v1/messages/" + FAttachment + "/parts/0");
    EXPECT_EQ(file.Status, 200);
    EXPECT_EQ(file.Body, "Hello attachment");
    EXPECT_EQ(file.Header("content-type"), "application/octet-stream");
    // The name is sent twice: a plain ASCII form for old clients, in which "_" replaces the euro
    // sign, and the exact UTF-8 name in percent form.
    EXPECT_EQ(file.Header("content-disposition"), "attachment; filename=\"_ price.txt\"; filename*=UTF-8''%E2%82%AC%20price.txt");
    EXPECT_EQ(file.Header("content-security-policy"), "sandbox");

    // Part 0 is the image without a name, so the PDF is part 1.
    const HttpReply pdf = Get(FViewer->Port(), "/api/v1/messages/" + FNested + "/parts/1");
    EXPECT_EQ(pdf.Body, "%PDF-1.4\n");
    EXPECT_EQ(pdf.Header("content-type"), "application/pdf");
    // The nested message has the parts 0 and 1. A well-formed number beyond them is not found
    // (404), while a negative number or a letter is a bad request (400).
    const struct {
        std::string Target;
        int Status;
    } refused[] = {
        {"/api/v1/messages/" + FNested + "/parts/2", 404},
        {"/api/v1/messages/" + FNested + "/parts/-1", 400},
        {"/api/v1/messages/" + FNested + "/parts/x", 400},
        {"/api/v1/messages/" + FBroken + "/parts/0", 404},
    };
    for (const auto& r : refused) EXPECT_EQ(Get(FViewer->Port(), r.Target).Status, r.Status) << r.Target;
}

TEST_F(WebApiTest, IdsThatTryPathsNeverReachTheFileSystem) {
    // The marker text is put into each file that must stay out of reach, so a leak shows in the
    // reply whichever way it came about.
    std::ofstream(FDir / "secret.txt") << "TOP-SECRET";
    // This file has the name of a message but lies directly in the mailbox directory, not in the
    // folder of a mailbox, so it must not be listed either.
    std::ofstream(FStore.MailBoxDir() + "/MAIL00000002.MSG") << "TOP-SECRET";
    // Links inside the store that lead out of it: never listed, never served.
    fs::create_directories(FDir / "outside");
    std::ofstream(FDir / "outside/MAIL00000002.MSG") << "TOP-SECRET";
    fs::create_directory_symlink(FDir / "outside", FStore.MailBoxDir() + "/linked");
    // Here the link is the message file itself, in a real mailbox, whereas the one above stands in
    // for a whole mailbox folder.
    fs::create_symlink(FDir / "secret.txt", FStore.PathOf("QuarnTester", 99));
    // Dots and slashes appear as they are, percent-encoded and in the hex form of an id. The ids
    // for linked and for number 99 are well formed, so for those the refusal has to come from
    // looking at the file, not from parsing the id.
    const char* targets[] = {
        "/api/v1/messages/..%2F..%2Fsecret.txt/raw",
        "/api/v1/messages/../../secret.txt",
        "/api/v1/messages/%2e%2e/raw",
        "/api/v1/messages/QuarnTester.00000002%2F..%2F..%2F..%2Fsecret.txt/raw",
        "/api/v1/messages/..%2Fsecret.txt%00.00000002/raw",
        "/api/v1/messages/~x2e2e.00000002/raw",
        "/api/v1/messages/~x2e2e2f2e2e.00000002/raw",
        "/api/v1/messages/~x2f746d70.00000002/raw",
        "/api/v1/messages/.00000002/raw",
        "/api/v1/messages/linked.00000002/raw",
        "/api/v1/messages/QuarnTester.00000099/raw",
        "/api/v1/messages/QuarnTester.0000002/raw",
        "/api/v1/messages/QuarnTester.MAIL00000002.MSG/raw",
        "/api/v1/messages/QuarnTester/raw",
        "/api/v1/messages/%2Fetc%2Fpasswd",
    };
    for (const char* target : targets) {
        const HttpReply reply = Get(FViewer->Port(), target);
        // Whether the id is malformed or merely unknown does not matter here; both are refusals.
        EXPECT_TRUE(reply.Status == 400 || reply.Status == 404) << target << " " << reply.Status;
        EXPECT_EQ(reply.Body.find("TOP-SECRET"), std::string::npos) << target;
    }
    // Still the eight messages of the fixture: neither the links nor the stray file were counted.
    EXPECT_EQ(ListedIds().size(), 8u);
    EXPECT_EQ(Http(FViewer->Port(), "DELETE", "/api/v1/messages/linked.00000002").Status, 404);
    // The delete must not work through the link either, so the file outside the store still has
    // its content.
    EXPECT_EQ(ReadFile(FDir / "outside/MAIL00000002.MSG"), "TOP-SECRET");
}

TEST_F(WebApiTest, SearchMatchesSubjectAddressesAndText) {
    // The queries are percent-encoded UTF-8. All words have to occur, but not side by side or in
    // order: "version html" finds the message that says "HTML <b>version</b>".
    const struct {
        const char* Query;
        std::vector<std::string> Ids;
    } cases[] = {
        {"plain%20hello", {FPlain}},
        {"J%C3%9CRGEN", {FEncoded}},          // subject and names decoded, case folded
        {"cr%C3%A8me", {FEightBit}},          // the text, read from ISO-8859-1
        {"nested%20text", {FNested}},
        {"carol%40example.com", {FPlain}},    // an address
        {"version%20html", {FAlternative}},   // words anywhere, here in the HTML part
        {"unreadable", {FBroken}},
        {"no-such-words", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ListedIds(c.Query), c.Ids) << c.Query;
    const json page = GetJson("/api/v1/messages?query=example&limit=2&start=1");
    // All messages but the unreadable one have an address with "example" in it. The total counts
    // the matches, and start skips within them: the relayed message is match 0, so match 1 is the
    // encoded one, with the unreadable one between them left out.
    EXPECT_EQ(page["total"], 7);
    ASSERT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["messages"][0]["id"], FEncoded);
}

TEST_F(WebApiTest, DeletesOneMessageOrAllOfThemAndAnnouncesIt) {
    // These two files are not messages, and clearing the store has to leave them alone.
    std::ofstream(FStore.MailBoxDir() + "/smtp.dat") << "[SMTP]\r\nCounter=9\r\n";
    std::ofstream(FStore.MailBoxDir() + "/QuarnTester/notes.txt") << "mine";
    // The stream has to be open before the first delete, or its event could be missed.
    EventStream events(FViewer->Port());
    ASSERT_TRUE(events.WaitFor("retry:"));

    const HttpReply one = Http(FViewer->Port(), "DELETE", "/api/v1/messages/" + FPlain);
    EXPECT_EQ(one.Status, 200);
    EXPECT_EQ(json::parse(one.Body)["deleted"], 1);
    EXPECT_FALSE(fs::exists(FStore.PathOf("QuarnTester", 2)));
    EXPECT_TRUE(events.WaitFor("event: deleted\ndata: {\"id\":\"" + FPlain + "\"}"));
    // A second delete of the same id finds nothing, and must not count or announce anything as
    // deleted.
    EXPECT_EQ(Http(FViewer->Port(), "DELETE", "/api/v1/messages/" + FPlain).Status, 404);
    EXPECT_EQ(GetJson("/api/v1/messages")["total"], 7);

    const HttpReply all = Http(FViewer->Port(), "DELETE", "/api/v1/messages");
    EXPECT_EQ(all.Status, 200);
    // The seven that are left include the one in the relay queue.
    EXPECT_EQ(json::parse(all.Body)["deleted"], 7);
    EXPECT_TRUE(events.WaitFor("event: cleared"));
    EXPECT_EQ(GetJson("/api/v1/messages")["total"], 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(FStore.MailBoxDir()))
        if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), FStore.MailBoxDir()));
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"QuarnTester/notes.txt", "smtp.dat"}));
}

TEST_F(WebApiTest, EventsAnnounceEveryStoredMessage) {
    EventStream events(FViewer->Port());
    ASSERT_TRUE(events.WaitFor("retry:"));
    // As the store reports them: an existing mailbox, and the first message of a new one.
    const std::string known = FStore.AddMessage("QuarnTester", 10, kPlain);
    // The test plays the part of the store here: the file is written first and reported
    // afterwards, so that the viewer can read it when the call comes.
    FViewer->Viewer().MessageStored({FStore.PathOf("QuarnTester", 10), "QuarnTester", static_cast<std::int64_t>(kPlain.size())});
    const std::string fresh = FStore.AddMessage("newbie", 11, kEncodedWords);
    FViewer->Viewer().MessageStored({FStore.PathOf("newbie", 11), "newbie", static_cast<std::int64_t>(kEncodedWords.size())});
    // Events arrive in the order they were sent, so once the second is here the first has been
    // received too and can be looked up without waiting.
    ASSERT_TRUE(events.WaitFor("id: " + fresh + "\n")) << events.Received();
    const auto at = events.Received().find("id: " + known + "\ndata: ");
    ASSERT_NE(at, std::string::npos) << events.Received();
    // Cuts the JSON out of the event: from the id line to the "data: " after it, whose 6
    // characters are skipped, and then up to the end of that line.
    const auto line = events.Received().substr(at).substr(events.Received().substr(at).find("data: ") + 6);
    const json announced = json::parse(line.substr(0, line.find('\n')));
    EXPECT_EQ(announced["subject"], "Plain hello");
    EXPECT_EQ(announced["mailbox"], "QuarnTester");
    EXPECT_EQ(ListedIds().front(), fresh);
}

TEST_F(WebApiTest, FilesOthersAddOrRemoveAreSeen) {
    // This first listing makes sure that the viewer knows the old state before the files change.
    EXPECT_EQ(ListedIds().size(), 8u);
    // Nothing calls MessageStored here, and the files are removed behind the viewer's back; the
    // next listing has to notice all of it by itself.
    const std::string added = FStore.AddMessage("QuarnTester", 12, kPlain);
    fs::remove(FStore.PathOf("other", 6));
    fs::remove_all(FStore.RelayDir());
    const auto ids = ListedIds();
    EXPECT_EQ(ids.front(), added);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), FEightBit), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), FRelayed), 0);
    // Eight messages, one added, and two gone with the removed file and the relay directory.
    EXPECT_EQ(ids.size(), 7u);
    EXPECT_EQ(Get(FViewer->Port(), "/api/v1/messages/" + FEightBit).Status, 404);
}

// A message built to nest deeper than a parser's stack allows still lists, with its subject.
TEST_F(WebApiTest, DeeplyNestedMessageListsWithoutBeingTakenApart) {
    std::string text = kTrace + "Subject: Matryoshka\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
    // Each level announces the boundary of the next, from b0 up to b100000, and none is ever
    // closed. A parser that calls itself once per level would run out of stack.
    for (int depth = 0; depth < 100000; ++depth)
        text += "--b" + std::to_string(depth) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(depth + 1) + "\"\r\n\r\n";
    const std::string id = FStore.AddMessage("QuarnTester", 13, text);
    // Opening the message has to work as well: the subject is read from the header, and no parts
    // are reported.
    const json detail = GetJson("/api/v1/messages/" + id);
    EXPECT_EQ(detail["subject"], "Matryoshka");
    EXPECT_EQ(detail["attachments"].size(), 0u);
    EXPECT_EQ(Get(FViewer->Port(), "/api/v1/messages/" + id + "/raw").Body.size(), text.size());
}

TEST_F(WebApiTest, HealthNeedsTheServerListeningAndAWritableStore) {
    EXPECT_EQ(Get(FViewer->Port(), "/healthz").Status, 200);
    // The flag stands for the mail server behind the viewer. The viewer itself still answers, but
    // reports 503.
    FViewer->Listening = false;
    EXPECT_EQ(GetJson("/healthz", 503)["listening"], false);
    // Set back to true, so that the next 503 can only come from the missing relay directory.
    FViewer->Listening = true;
    fs::remove_all(FStore.RelayDir());
    EXPECT_EQ(GetJson("/healthz", 503)["store_writable"], false);
}

TEST_F(WebApiTest, UnknownPathsAndMethods) {
    EXPECT_EQ(Get(FViewer->Port(), "/nothing/here").Status, 404);
    // The path exists but the method does not apply, so the answer is 405 with the methods that
    // do, not 404.
    const HttpReply post = Http(FViewer->Port(), "POST", "/api/v1/messages");
    EXPECT_EQ(post.Status, 405);
    EXPECT_EQ(post.Header("allow"), "GET, DELETE, HEAD");
    const HttpReply head = Http(FViewer->Port(), "HEAD", "/api/v1/messages/" + FPlain + "/raw");
    EXPECT_EQ(head.Status, 200);
    // A HEAD reply names the length that GET would send, but carries no body.
    EXPECT_EQ(head.Header("content-length"), std::to_string(kPlain.size()));
    EXPECT_EQ(head.Body, "");
}

}  // namespace
}  // namespace qn::webtest
