#pragma once

#include <optional>
#include <string>

namespace qn::web {

// Where a stored message lives: an account's mailbox folder or the relay folder, and the
// digits of its file name ("MAIL<digits>.MSG").
struct TqnMessageKey {
    bool Relay = false;
    std::string Mailbox;  // the account's user name; empty for the relay folder
    std::string Digits;

    bool operator==(const TqnMessageKey&) const = default;
};

// A message's id is its box, a dot and the digits: "QuarnTester.00000002", "~relay.00000007".
// A box is the mailbox name itself when it is made of letters, digits and "_@+-." and does not
// start with a dot or "~"; any other name is "~x" and its bytes in hex; "~relay" is the relay
// folder. So an id carries no path: it is looked up among the stored files, never opened as one.
std::string FormatMessageId(const TqnMessageKey& AKey);
// The key of a well-formed id; nullopt for anything else.
std::optional<TqnMessageKey> ParseMessageId(const std::string& AId);
// The box part of an id (also the "mailbox" of the JSON views).
std::string BoxToken(const TqnMessageKey& AKey);

// True for "MAIL" + at least 8 digits + ".MSG"; ADigits receives the digits.
bool IsMessageFileName(const std::string& AName, std::string& ADigits);

}  // namespace qn::web
