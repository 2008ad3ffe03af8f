// Who may use the viewer: the password rule, the loopback rule and HTTPS; and the options that
// set them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "WebTestSupport.h"
#include "app/DaemonOptions.h"
#include "platform/Exception.h"

namespace qn::webtest {
namespace {

using smtptest::RunCommand;
using smtptest::TempDir;

// The body text serves as a marker: a refused reply must not contain it.
const std::string kMessage = "Subject: Guarded\r\nFrom: a@example.org\r\n\r\nSecret text\r\n";

// Any user name will do, since only the password counts. The password holds a colon on purpose:
// Basic credentials split at the first colon, after the user name, so "anyone:s3cret:with colon"
// has to keep the rest whole. The bad password "s3cret" is what would remain if the second colon
// split it too.
TEST(WebAccess, APasswordGuardsEveryPathButTheHealthCheck) {
    TempDir dir;
    StoreFixture store(dir);
    const std::string id = store.AddMessage("QuarnTester", 2, kMessage);
    TqnWebSettings settings;
    settings.Password = "s3cret:with colon";
    ViewerUnderTest viewer(store, settings);
    const auto good = BasicAuth("anyone", "s3cret:with colon");
    const auto bad = BasicAuth("anyone", "s3cret");
    const struct {
        std::string Target;
        HttpHeaders Headers;
        int Status;
    } cases[] = {
        {"/", {}, 401},
        {"/app.js", {}, 401},
        {"/api/v1/messages", {}, 401},
        {"/api/v1/messages", {bad}, 401},
        {"/api/v1/messages", {{"Authorization", "Bearer s3cret:with colon"}}, 401},
        {"/api/v1/messages/" + id + "/raw", {}, 401},
        {"/api/v1/events", {}, 401},
        {"/metrics", {}, 401},
        {"/healthz", {}, 200},
        {"/", {good}, 200},
        {"/api/v1/messages/" + id + "/raw", {good}, 200},
        {"/metrics", {good}, 200},
        // With a password the host name no longer matters: the server may be reached by any.
        {"/api/v1/messages", {good, {"Host", "mail.example.org"}}, 200},
    };
    for (const auto& c : cases) {
        const HttpReply reply = Get(viewer.Port(), c.Target, c.Headers);
        EXPECT_EQ(reply.Status, c.Status) << c.Target;
        // A refusal has to carry the challenge, without which a browser would not ask for a
        // password, and nothing of the mail.
        if (c.Status == 401) {
            EXPECT_EQ(reply.Header("www-authenticate"), "Basic realm=\"qnsmtpd\", charset=\"UTF-8\"") << c.Target;
            EXPECT_EQ(reply.Body.find("Secret text"), std::string::npos);
        }
    }
    EXPECT_EQ(Http(viewer.Port(), "DELETE", "/api/v1/messages").Status, 401);
    // The message is still listed, so the DELETE refused above removed nothing.
    EXPECT_NE(Get(viewer.Port(), "/api/v1/messages", {good}).Body.find("\"total\":1"), std::string::npos);
}

TEST(WebAccess, ThePasswordFileGivesItsFirstLine) {
    TempDir dir;
    StoreFixture store(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // viewer reads it.
    std::ofstream(dir / "token") << "from-file\r\nsecond line\r\n";
    TqnWebSettings settings;
    settings.PasswordFile = dir / "token";
    ViewerUnderTest viewer(store, settings);
    // The line break, here CR and LF, is not part of the password, and the lines after the first
    // do not count as passwords.
    EXPECT_EQ(Get(viewer.Port(), "/api/v1/messages", {BasicAuth("u", "from-file")}).Status, 200);
    EXPECT_EQ(Get(viewer.Port(), "/api/v1/messages", {BasicAuth("u", "second line")}).Status, 401);

    // An empty first line is an error even if text follows it. The viewer must refuse to start
    // rather than run with an empty password.
    for (const char* content : {"", "\nlater"}) {
        std::ofstream(dir / "empty") << content;
        settings.PasswordFile = dir / "empty";
        EXPECT_THROW(ViewerUnderTest(store, settings), EqnException) << content;
    }
    // A file that cannot be read stops the viewer as well, instead of leaving it without a
    // password.
    settings.PasswordFile = dir / "missing";
    EXPECT_THROW(ViewerUnderTest(store, settings), EqnException);
}

// Without a password only this machine is served, and only under a local name: a page on
// another site cannot read the mail through a name of its own that resolves to 127.0.0.1.
TEST(WebAccess, WithoutAPasswordOnlyLocalHostNamesAreServed) {
    TempDir dir;
    StoreFixture store(dir);
    ViewerUnderTest viewer(store);
    // The port in the Host value plays no part. Names below localhost and all of 127.x.x.x pass,
    // but the comparison has to look at the whole name: "127.0.0.1.evil.example" begins like a
    // local address and "localhost.evil.example" like a local name, and both belong to somebody
    // else.
    const struct {
        const char* Host;
        int Status;
    } cases[] = {
        {"127.0.0.1", 200},  {"127.0.0.1:8025", 200}, {"localhost:8025", 200}, {"app.localhost", 200},
        {"[::1]:8025", 200}, {"127.1.2.3", 200},      {"evil.example", 403},   {"evil.example:8025", 403},
        {"127.0.0.1.evil.example", 403},               {"localhost.evil.example", 403},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(viewer.Port(), "/api/v1/messages", {{"Host", c.Host}}).Status, c.Status) << c.Host;
}

// Needs the openssl command. It writes a self-signed certificate and, through -nodes, a key
// without a passphrase, which the viewer can load without asking.
TEST(WebAccess, ServesHttpsWithTheGivenCertificate) {
    TempDir dir;
    StoreFixture store(dir);
    std::string output;
    ASSERT_EQ(RunCommand("cd " + smtptest::ShellQuote(dir.Path()) +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                             " -keyout web.key -out web.pem -subj /CN=localhost 2>&1",
                         output),
              0)
        << output;
    TqnWebSettings settings;
    settings.CertFile = dir / "web.pem";
    settings.KeyFile = dir / "web.key";
    ViewerUnderTest viewer(store, settings);
    EXPECT_TRUE(viewer.Viewer().Url().starts_with("https://127.0.0.1:")) << viewer.Viewer().Url();
    // The last argument makes the request over TLS.
    EXPECT_EQ(Http(viewer.Port(), "GET", "/healthz", {}, true).Status, 200);
    // Status 0 means that no HTTP reply came back at all.
    EXPECT_EQ(Get(viewer.Port(), "/healthz").Status, 0);  // no plain HTTP on the HTTPS port

    // A certificate file offered as the key has to fail while the viewer is being built, not at
    // the first request.
    settings.KeyFile = dir / "web.pem";  // no key in it
    EXPECT_THROW(ViewerUnderTest(store, settings), EqnException);
}

// An address is a local name or an IP address with a port up to 65535; IPv6 stands in brackets,
// which are not part of the parsed address. The other options depend on each other: a password
// needs a viewer, it comes from the command line or from a file but not both, and a certificate
// needs its key.
TEST(WebOptions, AddressPasswordAndCertificateRules) {
    const struct {
        std::vector<std::string> Args;
        bool Valid;
        const char* Address;
        int Port;
    } cases[] = {
        {{"--http", "127.0.0.1:8025"}, true, "127.0.0.1", 8025},
        {{"--http=[::1]:0"}, true, "::1", 0},
        {{"--http", "localhost:8025"}, true, "localhost", 8025},
        {{"--http", "0.0.0.0:8025"}, true, "0.0.0.0", 8025},  // still serves this machine only
        {{"--http", "0.0.0.0:8025", "--http-password", "pw"}, true, "0.0.0.0", 8025},
        {{"--http", "192.0.2.1:8025", "--http-password-file", "/run/token"}, true, "192.0.2.1", 8025},
        {{"--http", "127.0.0.1"}, false, "", 0},
        {{"--http", "127.0.0.1:65536"}, false, "", 0},
        {{"--http", "mail.example:8025"}, false, "", 0},
        {{"--http", "[::1:8025"}, false, "", 0},
        {{"--http-password", "pw"}, false, "", 0},  // no viewer to guard
        {{"--http", "127.0.0.1:1", "--http-password", "a", "--http-password-file", "b"}, false, "", 0},
        {{"--http", "127.0.0.1:1", "--http-cert", "c.pem"}, false, "", 0},
        {{"--http", "127.0.0.1:1", "--http-what", "x"}, false, "", 0},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"qnsmtpd"};
        // The pointers borrow from the strings of the row, which outlive the call.
        for (const auto& arg : c.Args) argv.push_back(arg.c_str());
        TqnDaemonOptions options;
        std::string error;
        const bool valid = ParseDaemonOptions(static_cast<int>(argv.size()), argv.data(), options, error);
        EXPECT_EQ(valid, c.Valid) << c.Args[0] << " " << (c.Args.size() > 1 ? c.Args[1] : "") << ": " << error;
        // The parsed values mean something only when the row was expected to parse and did; a
        // mismatch has been reported above.
        if (!valid || !c.Valid) continue;
        EXPECT_TRUE(options.Web.Enabled);
        EXPECT_EQ(options.Web.Address, c.Address);
        EXPECT_EQ(options.Web.Port, c.Port);
    }

    // HTTPS takes the SMTP certificate unless it is given one of its own.
    const char* shared[] = {"qnsmtpd", "--cert", "smtp.pem", "--key", "smtp.key", "--http", "127.0.0.1:1"};
    TqnDaemonOptions options;
    std::string error;
    // The count includes the program name, so it has to change with the array.
    ASSERT_TRUE(ParseDaemonOptions(7, shared, options, error)) << error;
    EXPECT_EQ(options.Web.CertFile, "smtp.pem");
    EXPECT_EQ(options.Web.KeyFile, "smtp.key");
    const char* own[] = {"qnsmtpd", "--cert", "smtp.pem", "--key", "smtp.key", "--http", "127.0.0.1:1",
                         "--http-cert", "web.pem", "--http-key", "web.key"};
    ASSERT_TRUE(ParseDaemonOptions(11, own, options, error)) << error;
    EXPECT_EQ(options.Web.CertFile, "web.pem");
    const char* none[] = {"qnsmtpd"};
    // The options object still holds the enabled viewer of the call before, so parsing has to
    // start from the defaults rather than add to what it finds.
    ASSERT_TRUE(ParseDaemonOptions(1, none, options, error));
    EXPECT_FALSE(options.Web.Enabled);
}

}  // namespace
}  // namespace qn::webtest
