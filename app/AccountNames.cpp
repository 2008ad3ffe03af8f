/*
 * Decides whether a user name may serve as a mailbox folder name, and makes text fit for a log
 * line. AccountNameProblem returns the first reason it meets as a phrase for a larger message. Its
 * tests of the name alone come first; the relay folder comes last, because that test has to work
 * out two paths.
 */
#include "app/AccountNames.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>

namespace qn {

namespace {

bool SameName(const std::string& A, const std::string& B) {
    return A.size() == B.size() && strcasecmp(A.c_str(), B.c_str()) == 0;
}

std::filesystem::path Normal(const std::string& ADir) {
    // The error_code form reports failure without throwing; the path as given is then normalised
    // instead.
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(ADir), error);
    if (error) path = ADir;
    path = path.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // "a/b/" names the folder b
    return path;
}

// The relay folder's own name when it is a folder directly inside the mailbox folder.
std::string RelayNameInMailBox(const std::string& AMailBoxDir, const std::string& ARelayDir) {
    if (AMailBoxDir.empty() || ARelayDir.empty()) return {};
    const std::filesystem::path mailbox = Normal(AMailBoxDir);
    const std::filesystem::path relay = Normal(ARelayDir);
    // Only a direct child counts: with mailbox /m, relay /m/q gives "q", but /m/a/q gives nothing.
    if (relay.parent_path() != mailbox) return {};
    return relay.filename().string();
}

}  // namespace

std::string AccountNameProblem(const std::string& AUserName, const std::string& AMailBoxDir,
                               const std::string& ARelayDir) {
    if (AUserName.empty()) return "an empty name";
    for (unsigned char c : AUserName) {
        if (c < 0x20 || c == 0x7F) return "a control character";
        if (c == '/' || c == '\\') return "a path separator";
    }
    if (AUserName.front() == '.') return "a name beginning with a dot";
    if (SameName(AUserName, "smtp.dat")) return "the name of the counter file";
    const std::string relay = RelayNameInMailBox(AMailBoxDir, ARelayDir);
    if (!relay.empty() && SameName(AUserName, relay)) return "the name of the relay folder";
    return {};
}

std::string PrintableName(const std::string& AText) {
    std::string result;
    result.reserve(AText.size());
    for (unsigned char c : AText) {
        // The backslash becomes \x5C, so a name that literally contains \x0A cannot pass for an
        // escaped line feed.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            result += escaped;
        } else {
            result += static_cast<char>(c);
        }
    }
    return result;
}

}  // namespace qn
