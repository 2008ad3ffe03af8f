#include "crypto/NtlmAccounts.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/CodePage.h"

namespace qn {

namespace {

// Ordered candidates: exact domain matches before accounts without a domain.
void AddCandidate(std::vector<TqnNtlmCandidate>& AExact, std::vector<TqnNtlmCandidate>& AAny,
                  std::u16string_view ADomainKey, std::u16string_view AWantedDomain, TqnNtlmCandidate ACandidate) {
    // The empty test comes first, so a domainless account lands in AAny even when the client names
    // no domain either. With "CORP" wanted, key "CORP" goes to AExact, an empty key to AAny, and
    // "LAB" is dropped.
    if (ADomainKey.empty())
        AAny.push_back(std::move(ACandidate));
    else if (ADomainKey == AWantedDomain)
        AExact.push_back(std::move(ACandidate));
}

std::vector<TqnNtlmCandidate> Join(std::vector<TqnNtlmCandidate> AExact, std::vector<TqnNtlmCandidate> AAny) {
    for (TqnNtlmCandidate& candidate : AAny) AExact.push_back(std::move(candidate));
    return AExact;
}

// A string whose bytes are wiped when it goes: the user file's content.
struct TqnWipedText {
    std::string Text;
    // The body runs before Text is destroyed, so the buffer is still there to wipe.
    ~TqnWipedText() { NtlmWipe(Text.data(), Text.size()); }
};

}  // namespace

// Keeps the user name as typed for the candidates handed out, and folded copies for comparing.
TqnNtlmAccountList::TqnEntry TqnNtlmAccountList::MakeEntry(const std::string& AUserName, const std::string& APassword,
                                                           const std::string& ADomain) {
    TqnSecretWide password(AnsiToWide(APassword));
    return TqnEntry{AUserName, ntlm::UpperCase(AnsiToWide(AUserName)), ntlm::UpperCase(AnsiToWide(ADomain)),
                    ntlm::NtOwfV1(password.Text())};
}

void TqnNtlmAccountList::Register(const std::string& AUserName, const std::string& APassword, const std::string& ADomain) {
    if (APassword.empty()) {
        Remove(AUserName, ADomain);
        return;
    }
    TqnEntry entry = MakeEntry(AUserName, APassword, ADomain);  // hashing outside the lock
    std::lock_guard<std::mutex> lock(FLock);
    for (TqnEntry& existing : FEntries)
        if (existing.UserKey == entry.UserKey && existing.DomainKey == entry.DomainKey) {
            existing = std::move(entry);
            return;
        }
    FEntries.push_back(std::move(entry));
}

bool TqnNtlmAccountList::Remove(const std::string& AUserName, const std::string& ADomain) {
    const std::u16string userKey = ntlm::UpperCase(AnsiToWide(AUserName));
    const std::u16string domainKey = ntlm::UpperCase(AnsiToWide(ADomain));
    std::lock_guard<std::mutex> lock(FLock);
    // An empty ADomain matches only the domainless entry; the user's entries for named domains
    // stay.
    const auto found = std::find_if(FEntries.begin(), FEntries.end(), [&](const TqnEntry& AEntry) {
        return AEntry.UserKey == userKey && AEntry.DomainKey == domainKey;
    });
    if (found == FEntries.end()) return false;
    FEntries.erase(found);
    return true;
}

void TqnNtlmAccountList::Assign(const std::vector<TqnNtlmAccount>& AAccounts) {
    std::vector<TqnEntry> entries;
    entries.reserve(AAccounts.size());
    for (const TqnNtlmAccount& account : AAccounts) {
        if (account.Password.empty()) continue;
        TqnEntry entry = MakeEntry(account.UserName, account.Password, account.Domain);
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const TqnEntry& AOther) {
            return AOther.UserKey == entry.UserKey && AOther.DomainKey == entry.DomainKey;
        });
        if (same != entries.end())
            *same = std::move(entry);
        else
            entries.push_back(std::move(entry));
    }
    std::lock_guard<std::mutex> lock(FLock);
    FEntries.swap(entries);
}

void TqnNtlmAccountList::Clear() {
    // Declared before the lock so that the old entries are destroyed once the mutex is free again.
    std::vector<TqnEntry> gone;
    std::lock_guard<std::mutex> lock(FLock);
    FEntries.swap(gone);
}

std::size_t TqnNtlmAccountList::Count() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FEntries.size();
}

std::vector<TqnNtlmCandidate> TqnNtlmAccountList::Find(std::u16string_view AUserName, std::u16string_view ADomain) const {
    const std::u16string userKey = ntlm::UpperCase(AUserName);
    const std::u16string domainKey = ntlm::UpperCase(ADomain);
    std::vector<TqnNtlmCandidate> exact, any;
    std::lock_guard<std::mutex> lock(FLock);
    // Candidates are copies and stay valid after the lock goes. As keys are unique, there are at
    // most two: one exact, one domainless.
    for (const TqnEntry& entry : FEntries)
        if (entry.UserKey == userKey)
            AddCandidate(exact, any, entry.DomainKey, domainKey, TqnNtlmCandidate{entry.UserName, entry.NtHash});
    return Join(std::move(exact), std::move(any));
}

TqnNtlmAccountList& NtlmAccounts() {
    static TqnNtlmAccountList accounts;
    return accounts;
}

std::vector<TqnNtlmCandidate> FindNtlmUserFileAccounts(std::u16string_view AUserName, std::u16string_view ADomain) {
    const char* path = std::getenv("NTLM_USER_FILE");
    if (!path || !*path) return {};
    return FindNtlmUserFileAccounts(std::string(path), AUserName, ADomain);
}

std::vector<TqnNtlmCandidate> FindNtlmUserFileAccounts(const std::string& APath, std::u16string_view AUserName,
                                                       std::u16string_view ADomain) {
    std::ifstream file(APath, std::ios::binary);
    if (!file) return {};
    TqnWipedText content{std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
    const std::u16string userKey = ntlm::UpperCase(AUserName);
    const std::u16string domainKey = ntlm::UpperCase(ADomain);
    std::vector<TqnNtlmCandidate> exact, any;
    std::string_view rest = content.Text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (line.empty() || line.front() == '#' || second == std::string_view::npos || second + 1 == line.size())
            continue;
        const std::string user(line.substr(first + 1, second - first - 1));
        if (ntlm::UpperCase(AnsiToWide(user)) != userKey) continue;
        const std::u16string lineDomain = ntlm::UpperCase(AnsiToWide(line.substr(0, first)));
        TqnSecretWide password(AnsiToWide(line.substr(second + 1)));
        AddCandidate(exact, any, lineDomain, domainKey, TqnNtlmCandidate{user, ntlm::NtOwfV1(password.Text())});
    }
    return Join(std::move(exact), std::move(any));
}

}  // namespace qn
