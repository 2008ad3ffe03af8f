// qnsmtpd's settings from the command line and from a --config file: the same names and
// checks, the order in which they override each other, and errors that name the line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "app/DaemonOptions.h"

namespace qn::apptest {
namespace {

using smtptest::TempDir;
using smtptest::WriteFile;

// Runs the parser the way main would. The program name goes in first because argv[0] is not an
// option, and the pointers are collected after that insert, since inserting moves the strings.
// They point into the by-value AArgs, which stays untouched until the call returns. AOptions is
// not reset here, so each check starts from a fresh TqnDaemonOptions.
bool Parse(std::vector<std::string> AArgs, TqnDaemonOptions& AOptions, std::string& AError) {
    AArgs.insert(AArgs.begin(), "qnsmtpd");
    std::vector<const char*> argv;
    for (const auto& arg : AArgs) argv.push_back(arg.c_str());
    return ParseDaemonOptions(static_cast<int>(argv.size()), argv.data(), AOptions, AError);
}

TEST(DaemonOptions, ConfigFileGivesTheSettingsOfTheLongOptions) {
    TempDir dir;
    // The lines mix the accepted spellings: blank lines, both comment signs, spaces around names
    // and values or none at all, and a CR before the line end. Blanks around a bare value are
    // dropped, while quotes keep them, so relay retains its leading and trailing space.
    WriteFile(dir / "qnsmtpd.conf",
              "# qnsmtpd settings\n"
              "\n"
              "port = 2600\n"
              "  tls=allow  \n"
              "; another comment\n"
              "mailbox = /srv/mail box\n"
              "relay = \" /srv/relay \"\n"
              "no-auth = yes\n"
              "no-extensions = no\n"
              "limit-exemptions = \"\"\n"
              "command-timeout = 20\n"
              "hostname = mx.example.org\r\n"
              "log-format = json\n");
    TqnDaemonOptions options;
    std::string error;
    // ASSERT rather than EXPECT, because the values below mean nothing after a failed parse.
    ASSERT_TRUE(Parse({"--config", dir / "qnsmtpd.conf"}, options, error)) << error;
    EXPECT_EQ(options.Port, 2600);
    EXPECT_EQ(options.UseTLS, TqnServerTlsMode::stExplicitAllow);
    EXPECT_EQ(options.MailBoxDir, "/srv/mail box");
    EXPECT_EQ(options.RelayDir, " /srv/relay ");
    // The two "no-" switches are negated on the way in: yes clears UseAuth, and no leaves
    // UseExtensions on.
    EXPECT_FALSE(options.UseAuth);
    EXPECT_TRUE(options.UseExtensions);
    EXPECT_TRUE(options.Limits.LimitExemptions.empty());
    // The file gives seconds and the field holds milliseconds: 20 becomes 20 * 1000.
    EXPECT_EQ(options.Limits.CommandTimeOut, 20000);
    EXPECT_EQ(options.HostName, "mx.example.org");
    EXPECT_EQ(options.LogFormat, TqnLogFormat::lfJson);
}

// The file's lines take the place of --config: options after it win, options before it lose.
TEST(DaemonOptions, OptionsAfterTheFileOverrideIt) {
    TempDir dir;
    WriteFile(dir / "a.conf", "port = 2600\ntls = none\n");
    struct Case {
        std::vector<std::string> Args;
        int Port;
        TqnServerTlsMode Tls;
    };
    // In the last case --tls is set three times: implicit, then none from the file, then require,
    // which wins. The port stays 2600, as nothing after the file touches it.
    const Case cases[] = {
        {{"--config", dir / "a.conf"}, 2600, TqnServerTlsMode::stNone},
        {{"--config", dir / "a.conf", "--port", "2700"}, 2700, TqnServerTlsMode::stNone},
        {{"--port", "2700", "--config=" + dir / "a.conf"}, 2600, TqnServerTlsMode::stNone},
        {{"--tls", "implicit", "--config", dir / "a.conf", "--tls", "require"}, 2600,
         TqnServerTlsMode::stExplicitRequire},
    };
    for (const auto& c : cases) {
        TqnDaemonOptions options;
        std::string error;
        ASSERT_TRUE(Parse(c.Args, options, error)) << error;
        EXPECT_EQ(options.Port, c.Port) << c.Args.back();
        EXPECT_EQ(options.UseTLS, c.Tls) << c.Args.back();
    }
}

// --bind adds an address each time, from the command line and the file alike; none given
// means every address.
TEST(DaemonOptions, BindAddsAnAddressEachTime) {
    TempDir dir;
    WriteFile(dir / "bind.conf", "bind = ::1\nbind = 192.0.2.1\n");
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Bindings;
    };
    const Case cases[] = {
        {{}, {}},
        {{"--bind", "127.0.0.1", "--bind=::1"}, {"127.0.0.1", "::1"}},
        {{"--bind", "127.0.0.1", "--config", dir / "bind.conf", "--bind", "::1"}, {"127.0.0.1", "::1", "192.0.2.1"}},
    };
    for (const auto& c : cases) {
        TqnDaemonOptions options;
        std::string error;
        ASSERT_TRUE(Parse(c.Args, options, error)) << error;
        EXPECT_EQ(options.LocalBindings, c.Bindings);
        // The flag stays true even when addresses are given, so it does not tell whether the list
        // is empty; look at LocalBindings for that.
        EXPECT_TRUE(options.ListenOnAllAddresses);
    }
    // A host name, an octet above 255, a malformed IPv6 address and an empty value. Names are
    // refused, not looked up, and the message quotes the value as it was typed.
    for (const char* bad : {"localhost", "127.0.0.256", "::1::", ""}) {
        TqnDaemonOptions options;
        std::string error;
        EXPECT_FALSE(Parse({"--bind", bad}, options, error)) << bad;
        EXPECT_EQ(error, "Invalid host address for --bind: '" + std::string(bad) +
                             "' (an IPv4 or IPv6 address, such as 127.0.0.1 or ::1)");
    }
}

// Every switch of --help (an option without a value) can be a "name = yes" line.
TEST(DaemonOptions, EverySwitchCanBeSwitchedOnInTheFile) {
    TempDir dir;
    // A switch is a name followed by two spaces or the end of the line. An option that shows its
    // value after a single space does not match, so new switches in the help text join this test
    // by themselves.
    const std::regex switchLine(R"(^  --([a-z0-9-]+)(?:  |$))");
    std::istringstream usage(DaemonUsage("qnsmtpd"));
    std::vector<std::string> switches;
    for (std::string line; std::getline(usage, line);) {
        std::smatch match;
        // help and config are refused as settings in a file, as the error cases below show, so
        // they cannot take part.
        if (std::regex_search(line, match, switchLine) && match[1] != "help" && match[1] != "version" &&
            match[1] != "config")
            switches.push_back(match[1]);
    }
    // Guards against an empty pass: if the layout of the help text changed and the pattern matched
    // nothing, the loop below would check nothing.
    ASSERT_GE(switches.size(), 4u);
    for (const auto& name : switches) {
        // proxy-protocol gets a proxy-from address in the same file; the other switches are tried
        // alone.
        WriteFile(dir / "switch.conf", name + " = yes\n" + (name == "proxy-protocol" ? "proxy-from = 10.0.0.5\n" : ""));
        TqnDaemonOptions options;
        std::string error;
        EXPECT_TRUE(Parse({"--config", dir / "switch.conf"}, options, error)) << name << ": " << error;
    }
}

TEST(DaemonOptions, ConfigFileErrorsNameTheFileAndLine) {
    TempDir dir;
    const std::string file = dir / "bad.conf";
    struct Case {
        std::string Text;
        std::string Error;
    };
    const Case cases[] = {
        {"port = 25\nprot = 26\n", file + ":2: unknown setting 'prot'"},
        {"# fine\nport 25\n", file + ":2: expected 'name = value', not 'port 25'"},
        {"port = twenty-five\n", file + ":1: Invalid port number: twenty-five"},
        {"tls = sometimes\n", file + ":1: invalid TLS mode 'sometimes'"},
        {"no-auth = maybe\n", file + ":1: no-auth is yes or no, not 'maybe'"},
        {"config = other.conf\n", file + ":1: 'config' is not a setting"},
        {"help = yes\n", file + ":1: 'help' is not a setting"},
        {"--port = 25\n", file + ":1: '--port' is not a setting"},
        {"= 25\n", file + ":1: '' is not a setting"},
    };
    for (const auto& c : cases) {
        WriteFile(file, c.Text);
        TqnDaemonOptions options;
        std::string error;
        EXPECT_FALSE(Parse({"--config", file}, options, error)) << c.Text;
        // Compares the beginning alone, so the parser may add an explanation after the expected
        // text.
        EXPECT_TRUE(error.starts_with(c.Error)) << error << "\nnot: " << c.Error;
    }
    TqnDaemonOptions options;
    std::string error;
    // With no file to read there is no line to name, so the message carries the path and the
    // system's reason instead.
    EXPECT_FALSE(Parse({"--config", dir / "missing.conf"}, options, error));
    EXPECT_EQ(error, "cannot read the configuration file " + dir / "missing.conf" + ": No such file or directory");
    EXPECT_FALSE(Parse({"--config"}, options, error));
    EXPECT_EQ(error, "option --config needs a value");
}

}  // namespace
}  // namespace qn::apptest
