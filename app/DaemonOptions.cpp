/*
 * Turns the command line, and any configuration file it names, into one set of daemon options, and
 * supplies the version and usage texts. ParseDaemonOptions sets defaults, then walks a single list
 * of arguments in order, so the last word on a single-valued option wins. ReadConfigFile rewrites
 * settings as long options, which are spliced into that list, so both sources pass through the
 * same checks. Rules that tie several options together wait until the walk is over, when the order
 * of the options no longer matters. A failed parse returns false with the reason in AError.
 */
#include "app/DaemonOptions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "net/IPAddress.h"
#include "net/ProxyHeader.h"
#include "net/SocketError.h"
#include "platform/Exception.h"

namespace qn {

namespace {

// The whole text must be the number. from_chars stops at the first character it cannot use, so
// "25x" leaves end short of the text and fails; "", " 25" and "+25" fail too, and a number too
// large for T is an error instead of wrapping round. AValue may already have been changed when the
// result is false, as it is for "25x".
template <typename T>
bool ParseNumber(const std::string& AText, T& AValue) {
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
    return !AText.empty() && error == std::errc() && end == AText.data() + AText.size();
}

// The words are matched exactly, in lower case; for any other word AMode keeps its former value.
bool ParseTlsMode(const std::string& AText, TqnServerTlsMode& AMode) {
    if (AText == "none") AMode = TqnServerTlsMode::stNone;
    else if (AText == "implicit") AMode = TqnServerTlsMode::stImplicit;
    else if (AText == "allow") AMode = TqnServerTlsMode::stExplicitAllow;
    else if (AText == "require") AMode = TqnServerTlsMode::stExplicitRequire;
    else return false;
    return true;
}

// "a, b,c" gives {"a", "b", "c"}; an empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& AText) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // A start equal to the size is still allowed, as after the trailing comma of "a,"; that last
    // round finds an empty item, which is dropped below.
    while (start <= AText.size()) {
        std::size_t end = AText.find(',', start);
        if (end == std::string::npos) end = AText.size();
        std::string item = AText.substr(start, end - start);
        // For an item of spaces alone the search gives npos and everything is erased. The next
        // line then gets npos + 1, which wraps to 0, and erasing from 0 in an empty string does
        // nothing.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) items.push_back(item);
        start = end + 1;
    }
    return items;
}

// The --http... options; false with AError set for an unknown one or a bad value.
template <typename TakeValue>
bool ParseWebOption(const std::string& AOption, TakeValue& ATakeValue, std::string& AValue, TqnWebSettings& AWeb,
                    std::string& AError) {
    // The name is checked before a value is taken, so a misspelt option is reported as unknown and
    // not as lacking a value.
    if (AOption != "--http" && AOption != "--http-password" && AOption != "--http-password-file" &&
        AOption != "--http-cert" && AOption != "--http-key") {
        AError = "unknown option: " + AOption;
        return false;
    }
    // ATakeValue fills the very string that AValue refers to, so AValue means nothing before this
    // call.
    if (!ATakeValue()) return false;
    if (AOption == "--http") {
        if (!ParseWebListenAddress(AValue, AWeb.Address, AWeb.Port)) {
            AError = "invalid --http address '" + AValue + "' (ADDRESS:PORT, e.g. 127.0.0.1:8025 or [::1]:8025)";
            return false;
        }
        AWeb.Enabled = true;
    } else if (AOption == "--http-password") {
        AWeb.Password = AValue;
    } else if (AOption == "--http-password-file") {
        AWeb.PasswordFile = AValue;
    } else if (AOption == "--http-cert") {
        AWeb.CertFile = AValue;
    } else {
        AWeb.KeyFile = AValue;
    }
    return true;
}

// Needs the finished settings: run after the last argument, it lets --http come before or after
// the options that depend on it.
bool CheckWebSettings(const TqnWebSettings& AWeb, std::string& AError) {
    const bool secured = !AWeb.Password.empty() || !AWeb.PasswordFile.empty();
    if (!AWeb.Enabled) {
        if (secured || !AWeb.CertFile.empty() || !AWeb.KeyFile.empty()) {
            AError = "the --http-... options need --http ADDRESS:PORT";
            return false;
        }
        return true;
    }
    if (!AWeb.Password.empty() && !AWeb.PasswordFile.empty()) {
        AError = "--http-password and --http-password-file exclude each other";
        return false;
    }
    // Certificate and key come together or not at all; when just one is empty the two tests
    // differ, and the message names the one that is lacking.
    if (AWeb.CertFile.empty() != AWeb.KeyFile.empty()) {
        AError = AWeb.CertFile.empty() ? "--http-key needs --http-cert" : "--http-cert needs --http-key";
        return false;
    }
    return true;
}

// The options that take no value. In a configuration file they are written "name = yes"
// (or true, on, 1) to switch them on and "name = no" (false, off, 0) to leave them off.
const std::set<std::string> kSwitches = {"no-auth", "plaintext-auth", "no-extensions", "proxy-protocol",
                                         "no-login-guard"};

// An option as the parser meets it, and where it came from: empty for the command line, else
// "FILE:LINE" of a configuration file.
struct TqnArgument {
    // A whole option such as "--port=25", the bare option "--port", or the value that follows it
    // as an argument of its own.
    std::string Text;
    std::string Origin;
};

// A carriage return is cut from the end only, so "port = 25\r" from a file with CRLF line ends
// gives "port = 25".
std::string Trimmed(const std::string& AText) {
    const auto first = AText.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return AText.substr(first, AText.find_last_not_of(" \t\r") - first + 1);
}

// The settings of a configuration file as options ("--name=value"); false with AError naming
// the file and line of the first line that is not "name = value".
bool ReadConfigFile(const std::string& AFileName, std::vector<TqnArgument>& AArguments, std::string& AError) {
    std::ifstream in(AFileName);
    if (!in) {
        AError = "cannot read the configuration file " + AFileName + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Blank lines and comments are counted as well, so the number is the one an editor shows.
        const std::string origin = AFileName + ":" + std::to_string(number);
        line = Trimmed(line);
        // Only the first character makes a line a comment. Further along, # and ; belong to the
        // value, so a password or a path may contain them.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // The first equals sign divides the line, so "http-password = a=b" gives the value "a=b".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            AError = origin + ": expected 'name = value', not '" + line + "'";
            return false;
        }
        const std::string name = Trimmed(line.substr(0, equals));
        std::string value = Trimmed(line.substr(equals + 1));
        // Quotes keep spaces at the ends, or give an empty value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Settings are written without the dashes, which are added below. The names config, help
        // and version make sense on the command line alone.
        if (name.empty() || name.starts_with("-") || name == "config" || name == "help" || name == "version") {
            AError = origin + ": '" + name + "' is not a setting";
            return false;
        }
        if (kSwitches.contains(name)) {
            if (value == "yes" || value == "true" || value == "on" || value == "1") {
                // A switch is passed on bare, because the parser refuses a value for it. Switching
                // it off adds no argument at all: "no-auth = no" leaves things as they are and
                // does not undo a --no-auth given earlier.
                AArguments.push_back({"--" + name, origin});
            } else if (value != "no" && value != "false" && value != "off" && value != "0") {
                AError = origin + ": " + name + " is yes or no, not '" + value + "'";
                return false;
            }
            continue;
        }
        // Name and value travel as one argument. The parser then never looks to the next line for
        // a value, and an empty value still counts as given.
        AArguments.push_back({"--" + name + "=" + value, origin});
    }
    return true;
}

}  // namespace

// When this returns false, AOptions holds the defaults mixed with whatever was read before the
// failure, so it must not be used. AError is written only on failure, so a caller should go by the
// result and not by the text.
bool ParseDaemonOptions(int AArgc, const char* const* AArgv, TqnDaemonOptions& AOptions, std::string& AError) {
    // Starting afresh also empties the lists, such as LocalBindings and MoreCertificates, to which
    // the code below only appends.
    AOptions = TqnDaemonOptions{};
    AOptions.MailBoxDir = DefaultMailBoxDir();
    AOptions.RelayDir = DefaultRelayDir();
    AOptions.MaxDataSize = TqnDaemonOptions::cDefaultMaxDataSize;
    // These three flags are false in TqnAppSettings, and no option changes them, so this is where
    // the daemon's behaviour is fixed.
    AOptions.CheckFoldersAtStart = true;
    AOptions.KeepSelfSignedCertificate = true;
    AOptions.ListenOnAllAddresses = true;
    // Most clients try PLAIN first; passwords wait for TLS wherever it is offered.
    AOptions.OfferAuthPlain = true;
    AOptions.PlainTextAuth = false;
    // Failed logins wait longer each time (a second more, with up to a quarter second of
    // jitter, at most ten); five failures of a user from one address, or twenty from one
    // address in all, refuse its logins for 15 minutes.
    AOptions.LoginGuard = true;
    AOptions.LoginDelay = TqnGuardLoginDelay{};
    // The times are in milliseconds. The same proportions reappear under --login-delay and
    // --login-lock: jitter is a quarter of the increment, the ceiling ten times the increment, and
    // the address lock four times the user lock. Change them in both places.
    AOptions.LoginDelay.Min = 0;
    AOptions.LoginDelay.Max = 250;
    AOptions.LoginDelay.Increment = 1000;
    AOptions.LoginDelay.MaxDelay = 10000;
    AOptions.LoginDelay.LockAfter = 5;
    AOptions.LoginDelay.AddressLockAfter = 20;
    AOptions.LoginDelay.LockPeriod = 15 * 60 * 1000;

    std::vector<TqnArgument> arguments;
    // Starts at 1 to pass over the program name. The arguments are copied into a vector because a
    // configuration file inserts its settings in the middle of the walk.
    for (int i = 1; i < AArgc; ++i) arguments.push_back({AArgv[i], std::string()});
    std::vector<std::string> certFiles;
    std::vector<std::string> keyFiles;
    // An index and not an iterator, since inserting settings may move the vector's storage. It is
    // declared outside the loop body so that takeValue can step it past a value.
    std::size_t i = 0;
    // A failure names the configuration line it comes from.
    auto failedAt = [&](std::size_t AIndex) {
        if (AIndex < arguments.size() && !arguments[AIndex].Origin.empty())
            AError = arguments[AIndex].Origin + ": " + AError;
        return false;
    };
    for (; i < arguments.size(); ++i) {
        // A copy, because the text is cut at the equals sign below while the original is still
        // needed for the message about an unknown option.
        std::string option = arguments[i].Text;
        std::string value;
        bool hasValue = false;
        // Only long options are split, and at the first equals sign, so "--http-password=a=b"
        // keeps "a=b" as its value. An empty value, as in "--limit-exemptions=", is still a value,
        // which is why hasValue is kept apart from the text.
        if (const auto equals = option.find('='); option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        // The place of the option itself: takeValue may move i on to the value, but failures and
        // origins belong to the option.
        const std::size_t at = i;
        // Accepts both "--port=25" and "--port 25". In the second form the next argument is taken
        // whatever it looks like, which is what lets "--max-data-size -1" work. It steps i, so it
        // may be called only once for an option.
        auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= arguments.size()) {
                AError = "option " + option + " needs a value";
                return false;
            }
            value = arguments[++i].Text;
            return true;
        };
        // Keeps "--no-auth=no" from being read as --no-auth: a value on a switch is an error.
        auto noValue = [&]() -> bool {
            if (!hasValue) return true;
            AError = "option " + option + " takes no value";
            return false;
        };
        // The value as a whole number from AMin to AMax; otherwise AError is AWhat, the value
        // and ARange.
        auto takeNumber = [&](int& AOut, int AMin, int AMax, const char* AWhat, const char* ARange = "") -> bool {
            // Both bounds are included. The number goes into a local first and reaches AOut only
            // when it passes, so callers can hand in a settings field directly without risking a
            // half-checked value in it.
            if (!takeValue()) return false;
            int number = 0;
            if (!ParseNumber(value, number) || number < AMin || number > AMax) {
                AError = std::string(AWhat) + ": " + value + ARange;
                return false;
            }
            AOut = number;
            return true;
        };

        if (option == "--help" || option == "-h") {
            if (!noValue()) return failedAt(at);
            // Only noted here; the walk goes on, so a wrong option beside --help still makes the
            // parse fail.
            AOptions.Help = true;
        } else if (option == "--version") {
            if (!noValue()) return failedAt(at);
            AOptions.Version = true;
        } else if (option == "--no-auth") {
            if (!noValue()) return failedAt(at);
            AOptions.UseAuth = false;
        } else if (option == "--no-login-guard") {
            if (!noValue()) return failedAt(at);
            AOptions.LoginGuard = false;
        } else if (option == "--login-delay") {
            int ms = 0;
            if (!takeNumber(ms, 0, 60000, "invalid login delay", " (0 to 60000 ms)")) return failedAt(at);
            // The other values follow from the one given: 2000 gives up to 500 ms of jitter and a
            // ceiling of 20000 ms. With 0 all of them are 0 and the random part is off. The
            // largest input, 60000, gives a ceiling of 600000.
            AOptions.LoginDelay.Increment = ms;
            AOptions.LoginDelay.Max = ms / 4;
            AOptions.LoginDelay.IsRandom = ms > 0;
            AOptions.LoginDelay.MaxDelay = ms * 10;
        } else if (option == "--login-lock") {
            int failures = 0;
            if (!takeNumber(failures, 0, 100000, "invalid login lock")) return failedAt(at);
            AOptions.LoginDelay.LockAfter = failures;
            // Several users may share an address, so it is allowed four times the failures of one
            // user: 5 gives 20. A 0 stays 0 for both.
            AOptions.LoginDelay.AddressLockAfter = failures * 4;
        } else if (option == "--login-lock-time") {
            int seconds = 0;
            if (!takeNumber(seconds, 1, 86400, "invalid login lock time", " (1 to 86400 s)")) return failedAt(at);
            // The upper bound of one day keeps the product within an int: 86400 x 1000 is
            // 86400000.
            AOptions.LoginDelay.LockPeriod = seconds * 1000;
        } else if (option == "--plaintext-auth") {
            if (!noValue()) return failedAt(at);
            AOptions.PlainTextAuth = true;
        } else if (option == "--no-extensions") {
            if (!noValue()) return failedAt(at);
            AOptions.UseExtensions = false;
        } else if (option == "--tls-min") {
            if (!takeValue()) return failedAt(at);
            if (value != "1.2" && value != "1.3") {
                AError = "invalid TLS version '" + value + "' (1.2 or 1.3)";
                return failedAt(at);
            }
            AOptions.TlsMinVersion = value == "1.3" ? 13 : 12;
        } else if (option == "--key-type") {
            if (!takeValue()) return failedAt(at);
            if (value != "rsa" && value != "ec") {
                AError = "invalid key type '" + value + "' (rsa or ec)";
                return failedAt(at);
            }
            AOptions.KeyType = value == "ec" ? TqnSelfSignedKeyType::skEc : TqnSelfSignedKeyType::skRsa;
        } else if (option == "--port") {
            if (!takeNumber(AOptions.Port, 0, 65535, "Invalid port number")) return failedAt(at);
        } else if (option == "--tls") {
            if (!takeValue()) return failedAt(at);
            if (!ParseTlsMode(value, AOptions.UseTLS)) {
                AError = "invalid TLS mode '" + value + "' (none, implicit, allow or require)";
                return failedAt(at);
            }
        } else if (option == "--mailbox") {
            if (!takeValue()) return failedAt(at);
            // The relay folder does not follow: its default was set before the walk, so moving the
            // mailbox alone leaves the queue where it was.
            AOptions.MailBoxDir = value;
        } else if (option == "--relay") {
            if (!takeValue()) return failedAt(at);
            AOptions.RelayDir = value;
        } else if (option == "--bind") {
            if (!takeValue()) return failedAt(at);
            try {
                // Called only for its exception. The text itself is what gets stored, and a bad
                // address is reported here with its option instead of when the server starts to
                // listen.
                ParseAddress(value);
            } catch (const EqnException&) {
                AError = std::string(cSocketInvalidAddressText) + " for --bind: '" + value +
                         "' (an IPv4 or IPv6 address, such as 127.0.0.1 or ::1)";
                return failedAt(at);
            }
            // Addresses are compared as text; a repeated one is passed over without an error, and
            // the rest keep the order in which they were given.
            if (std::find(AOptions.LocalBindings.begin(), AOptions.LocalBindings.end(), value) ==
                AOptions.LocalBindings.end())
                AOptions.LocalBindings.push_back(value);
        } else if (option == "--max-data-size") {
            if (!takeValue()) return failedAt(at);
            // MaxDataSize has 64 bits, so ParseNumber is used directly; takeNumber works in int.
            if (!ParseNumber(value, AOptions.MaxDataSize)) {
                AError = "invalid data size: " + value;
                return failedAt(at);
            }
        } else if (option == "--max-connections" || option == "--max-connections-per-address") {
            // The reference picks the field, so one check serves both options. The upper bound
            // excludes nothing an int can hold; larger numbers already fail in ParseNumber.
            int& limit = option == "--max-connections" ? AOptions.Limits.MaxConnections
                                                       : AOptions.Limits.MaxConnectionsPerAddress;
            if (!takeNumber(limit, 0, std::numeric_limits<int>::max(), "invalid connection limit")) return failedAt(at);
        } else if (option == "--command-timeout" || option == "--data-timeout") {
            int seconds = 0;
            // As with the lock time, the limit of a day keeps the conversion to milliseconds
            // within an int.
            if (!takeNumber(seconds, 0, 86400, "invalid time-out")) return failedAt(at);
            (option == "--command-timeout" ? AOptions.Limits.CommandTimeOut : AOptions.Limits.DataTimeOut) =
                seconds * 1000;
        } else if (option == "--limit-exemptions") {
            if (!takeValue()) return failedAt(at);
            // The list replaces the default exemptions and does not add to them, so an empty value
            // leaves no address exempt.
            AOptions.Limits.LimitExemptions = SplitList(value);
        } else if (option == "--proxy-protocol") {
            if (!noValue()) return failedAt(at);
            AOptions.ProxyProtocol = true;
        } else if (option == "--proxy-from") {
            if (!takeValue()) return failedAt(at);
            // A throwaway object that serves to check the list while the option is at hand; the
            // settings carry the text.
            TqnProxySources sources;
            if (!sources.Parse(value)) {
                AError = "invalid --proxy-from list '" + value + "' (addresses or networks a.b.c.d/n)";
                return failedAt(at);
            }
            AOptions.ProxyFrom = value;
        } else if (option == "--hostname") {
            if (!takeValue()) return failedAt(at);
            AOptions.HostName = value;
        } else if (option == "--accounts") {
            if (!takeValue()) return failedAt(at);
            AOptions.AccountsFile = value;
        } else if (option == "--threads") {
            // The 0 that leaves the pool its own limits lies outside this range, so it is had only
            // by omitting the option.
            if (!takeNumber(AOptions.Threads, 2, 64, "invalid thread count", " (2 to 64)")) return failedAt(at);
        } else if (option == "--cert") {
            if (!takeValue()) return failedAt(at);
            // Only collected here, as a certificate's key may come later; the pairs are formed
            // after the walk.
            certFiles.push_back(value);
        } else if (option == "--key") {
            if (!takeValue()) return failedAt(at);
            keyFiles.push_back(value);
        } else if (option == "--config") {
            if (!takeValue()) return failedAt(at);
            if (!arguments[at].Origin.empty()) {
                AError = "a configuration file cannot name another";
                return failedAt(at);
            }
            // Its settings take the place of the option: options after it override them.
            std::vector<TqnArgument> settings;
            // The messages of ReadConfigFile already name the file, so failedAt is not needed.
            if (!ReadConfigFile(value, settings, AError)) return false;
            // Inserted after i and not after at, since i may have moved on to the file name. For
            // "--config f --port 26", i is 1 and the settings go in at 2, before --port: a "port =
            // 25" in the file is applied first and 26 wins. Options that stood before --config are
            // in turn overridden by the file.
            arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, settings.begin(), settings.end());
        } else if (option == "--log-format") {
            if (!takeValue()) return failedAt(at);
            if (!ParseLogFormat(value, AOptions.LogFormat)) {
                AError = "invalid log format '" + value + "' (text or json)";
                return failedAt(at);
            }
        } else if (option.starts_with("--http")) {
            if (!ParseWebOption(option, takeValue, value, AOptions.Web, AError)) return failedAt(at);
        } else {
            // Each message shows the text as it was written: the full argument from the command
            // line, or the setting's name without the dashes that ReadConfigFile added.
            AError = arguments[at].Origin.empty() ? "unknown option: " + arguments[at].Text
                                                  : "unknown setting '" + option.substr(2) + "'";
            return failedAt(at);
        }
    }
    if (!CheckWebSettings(AOptions.Web, AError)) return false;
    // Each option needs the other: the test is true when exactly one was given. With --proxy-from
    // alone it compares false with true, and the message asks for --proxy-protocol.
    if (AOptions.ProxyProtocol != !AOptions.ProxyFrom.empty()) {
        AError = AOptions.ProxyProtocol ? "--proxy-protocol needs --proxy-from" : "--proxy-from needs --proxy-protocol";
        return false;
    }
    // The n-th --cert goes with the n-th --key.
    if (certFiles.size() != keyFiles.size()) {
        AError = certFiles.size() < keyFiles.size() ? "--key needs --cert" : "--cert needs --key";
        return false;
    }
    for (std::size_t i = 0; i < certFiles.size(); ++i) {
        // The first pair is kept apart because it answers clients that ask for no name or for an
        // unknown one.
        if (i == 0) {
            AOptions.CertFile = certFiles[0];
            AOptions.KeyFile = keyFiles[0];
        } else {
            AOptions.MoreCertificates.emplace_back(certFiles[i], keyFiles[i]);
        }
    }
    // HTTPS with the SMTP server's certificate unless the web viewer has one of its own.
    if (AOptions.Web.Enabled && AOptions.Web.CertFile.empty() && !AOptions.CertFile.empty()) {
        AOptions.Web.CertFile = AOptions.CertFile;
        AOptions.Web.KeyFile = AOptions.KeyFile;
    }
    return true;
}

std::string DaemonVersion() {
    // OpenSSL_version reports the library in use at run time, which can differ from the headers
    // the program was built with. The text ends its own line.
    return std::string("qnsmtpd ") + QN_VERSION + " (" + OpenSSL_version(OPENSSL_VERSION) + ")\n";
}

// The defaults and ranges are written out by hand, not taken from the code that applies them. A
// change in ParseDaemonOptions needs the same change here: the 900 seconds of --login-lock-time,
// for example, are the 15 * 60 * 1000 ms set there. A new switch must also be entered in kSwitches
// before a configuration file can say yes or no to it.
std::string DaemonUsage(const std::string& AProgram) {
    return "Usage: " + AProgram + " [options]\n"
           "SMTP server with SSL/TLS that stores received mail as files.\n"
           "\n"
           "Options (each may also be a line \"name = value\" of a --config file):\n"
           "  --config FILE        read settings from FILE, one \"name = value\" per line for any long\n"
           "                       option below (bind = ::1; no-auth = yes); # starts a comment;\n"
           "                       options after --config override its settings\n"
           "  --port N             port to listen on (default 25)\n"
           "  --tls MODE           none, implicit, allow or require (default require):\n"
           "                       implicit = TLS from the first byte, allow/require = STARTTLS\n"
"  --tls-min VERSION    lowest TLS version offered: 1.2 (default, with 1.3) or 1.3\n"
           "  --mailbox DIR        root of the account mailboxes (default ~/QuarnMailBox/)\n"
           "  --relay DIR          queue for mail to other domains (default ~/QuarnMailBox/RelayQueue/)\n"
           "  --no-auth            do not offer AUTH; every client may relay (default: clients\n"
           "                       log in with AUTH PLAIN, LOGIN, CRAM-MD5 or NTLM as an account,\n"
           "                       then may relay; NTLM also takes the DOMAIN:USER:PASSWORD lines of\n"
           "                       the file named by NTLM_USER_FILE)\n"
           "  --plaintext-auth     offer AUTH before STARTTLS too (default with --tls allow or\n"
           "                       require: only after STARTTLS, 538 or 530 before)\n"
           "  --login-delay MS     each failed login from an address waits MS longer before its 535\n"
           "                       (default 1000, at most ten times that; 0: no delay); no thread\n"
           "                       waits meanwhile\n"
           "  --login-lock N       N failed logins of a user from one address, or 4 x N from one\n"
           "                       address, refuse its logins with 454 for a while (default 5; 0: never)\n"
           "  --login-lock-time S  how long such a lock lasts (default 900)\n"
           "  --no-login-guard     no delays and no locks for failed logins\n"
           "  --bind ADDR          an IPv4 or IPv6 address to listen on; may be given more than once\n"
           "                       (default: every IPv4 and IPv6 address)\n"
           "  --max-data-size N    largest accepted message or command in bytes\n"
           "                       (default 26214400 = 25 MiB; -1: no limit)\n"
           "  --max-connections N  connections at once in total (default 1000; 0: no limit)\n"
           "  --max-connections-per-address N\n"
           "                       connections at once from one client address (default 50; 0: no limit)\n"
           "  --command-timeout S  seconds a command line may take from its first byte (default 300; 0: none)\n"
           "  --data-timeout S     seconds a message may take, plus one per KiB received (default 180; 0: none)\n"
           "  --limit-exemptions LIST\n"
           "                       comma-separated addresses or networks (a.b.c.d/n) not limited per\n"
           "                       address (default 127.0.0.0/8,::1; empty: none)\n"
           "  --no-extensions      EHLO offers no PIPELINING or 8BITMIME; MAIL and RCPT parameters are\n"
           "                       ignored (SIZE= is still checked when there is a limit)\n"
           "  --proxy-protocol     behind a TCP load balancer: every client starts with a PROXY header\n"
           "                       (v1 or v2) naming the client, whose address is then checked, logged\n"
           "                       and written into Received: lines\n"
           "  --proxy-from LIST    comma-separated addresses or networks of the balancers (needed with\n"
           "                       --proxy-protocol); connections from anywhere else are refused\n"
           "  --hostname NAME      host name in replies and trace lines (default: this machine's)\n"
           "  --accounts FILE      INI file of accounts: [UserName] with Password, DisplayName, Email\n"
           "                       (default: qnsmtpd.ini beside the program); SIGHUP rereads it\n"
           "  --threads N          worker threads kept for the sessions, 2 to 64 (default: one,\n"
           "                       up to 32 started on demand, each ending after a minute idle)\n"
           "  --cert FILE          PEM server certificate, optionally followed by its chain\n"
           "  --key FILE           PEM private key of that certificate\n"
           "                       (default: a self-signed certificate for this host name, kept\n"
           "                       in the key folder and reused until 30 days before it expires);\n"
           "                       several --cert/--key pairs: a client naming one of a certificate's\n"
           "                       names (SNI) gets that one, any other the first; SIGHUP rereads them\n"
           "  --key-type TYPE      key of the self-signed certificate: rsa (2048 bits, default) or\n"
           "                       ec (ECDSA P-256, several times cheaper handshakes)\n"
           "  --log-format FORMAT  log lines on standard output as text (default) or json, one\n"
           "                       object per line: time, session (a number per connection), peer,\n"
           "                       event (accept, command, reply, data, auth, tls, stored, close,\n"
           "                       error, start, stop, info) and text (also as \"message\")\n"
           "  --http ADDR:PORT     serve the web viewer and HTTP API of the stored mail there, e.g.\n"
           "                       127.0.0.1:8025 (default: off); port 0 picks a free one\n"
           "  --http-password-file FILE\n"
           "                       HTTP basic authentication (any user name) with the first line of\n"
           "                       FILE as the password, on every path but /healthz; without it\n"
           "                       only clients on this machine are served\n"
           "  --http-password PW   the same with PW (visible to other local users: prefer the file)\n"
           "  --http-cert FILE     PEM certificate for HTTPS (default: the first --cert, when given)\n"
           "  --http-key FILE      PEM private key of that certificate (default: the first --key)\n"
           "  --version            show the version\n"
           "  --help               show this text\n";
}

}  // namespace qn
