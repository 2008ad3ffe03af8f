/*
 * Keeps mail accounts in an ordered list, looks them up by name or address, checks passwords and
 * hands accounts on with or without ownership. Lookups scan from the front and compare through one
 * shared text rule, switched by the list's case flag. The base list creates its items through a
 * virtual factory, which is what lets the mail list cast the results without a check. Pointers
 * returned by lookups stay owned by the list.
 */
#include "smtp/UserAccounts.h"

#include "crypto/CryptMac.h"

namespace qn {

namespace {

// Locale plays no part: bytes outside a-z pass unchanged, so accented UTF-8 letters must match
// exactly even when case is ignored.
char FoldAscii(char ACh) { return (ACh >= 'a' && ACh <= 'z') ? static_cast<char>(ACh - 'a' + 'A') : ACh; }

}  // namespace

bool SameAccountText(std::string_view A, std::string_view B, bool ACaseInsensitive) {
    if (A.size() != B.size()) return false;
    if (!ACaseInsensitive) return A == B;
    for (size_t i = 0; i < A.size(); ++i) {
        if (FoldAscii(A[i]) != FoldAscii(B[i])) return false;
    }
    return true;
}

// FCollection is not copied: the target stays in its own list.
void TqnUserAccountItem::Assign(const TqnUserAccountItem& ASource) {
    if (&ASource == this) return;
    FPassword = ASource.FPassword;
    FUserName = ASource.FUserName;
    FDisplayName = ASource.FDisplayName;
}

bool TqnUserAccountItem::CheckPassword(std::string_view APassword) const {
    // Tested first, because an empty guess would equal an empty stored password.
    if (FPassword.empty()) return false;
    // In constant time: how long a wrong guess takes must not tell how much of it was right.
    return SameSecret(FPassword, APassword);
}

void TqnMailUserAccountItem::Assign(const TqnUserAccountItem& ASource) {
    // A plain account as source gives a null cast and leaves FEmail as it was.
    if (const auto* mail = dynamic_cast<const TqnMailUserAccountItem*>(&ASource)) FEmail = mail->FEmail;
    TqnUserAccountItem::Assign(ASource);
}

void TqnUserAccountList::Assign(const TqnUserAccountList& ASource) {
    if (&ASource == this) return;
    FItems.clear();
    // Add is called on this list, so the copies get its item class and name it as their
    // collection, whatever ASource holds.
    for (const auto& item : ASource.FItems) Add()->Assign(*item);
    FCaseInsensitive = ASource.FCaseInsensitive;
}

TqnUserAccountItem* TqnUserAccountList::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) return nullptr;
    return FItems[static_cast<size_t>(AIndex)].get();
}

TqnUserAccountItem* TqnUserAccountList::Add() {
    // Items sit behind unique_ptr, so pointers handed out earlier survive the vector's growth.
    FItems.push_back(CreateItem());
    return FItems.back().get();
}

void TqnUserAccountList::Delete(int AIndex) {
    if (AIndex < 0 || AIndex >= Count()) return;
    // Destroys the account, so pointers to it dangle, and later accounts move down one index.
    FItems.erase(FItems.begin() + AIndex);
}

TqnUserAccountItem* TqnUserAccountList::FindByUserName(std::string_view AUserName) const {
    for (const auto& item : FItems) {
        if (SameAccountText(item->UserName(), AUserName, FCaseInsensitive)) return item.get();
    }
    return nullptr;
}

std::unique_ptr<TqnUserAccountItem> TqnUserAccountList::CreateItem() {
    return std::make_unique<TqnUserAccountItem>(this);
}

TqnMailUserAccountItem* TqnMailUserAccountList::Items(int AIndex) const {
    return static_cast<TqnMailUserAccountItem*>(TqnUserAccountList::Items(AIndex));
}

TqnMailUserAccountItem* TqnMailUserAccountList::Add() {
    return static_cast<TqnMailUserAccountItem*>(TqnUserAccountList::Add());
}

TqnMailUserAccountItem* TqnMailUserAccountList::FindByEmail(std::string_view AEmail) const {
    for (int i = 0; i < Count(); ++i) {
        TqnMailUserAccountItem* item = Items(i);
        if (SameAccountText(item->Email(), AEmail, CaseInsensitive())) return item;
    }
    return nullptr;
}

TqnMailUserAccountItem* TqnMailUserAccountList::FindByUserName(std::string_view AUserName) const {
    return static_cast<TqnMailUserAccountItem*>(TqnUserAccountList::FindByUserName(AUserName));
}

std::unique_ptr<TqnUserAccountItem> TqnMailUserAccountList::CreateItem() {
    return std::make_unique<TqnMailUserAccountItem>(this);
}

TqnUserAccountWrapper::TqnUserAccountWrapper(TqnUserAccountItem* AAccount, bool AOwnsAccount) : FAccount(AAccount) {
    if (AOwnsAccount) FOwned.reset(AAccount);
}

TqnUserAccountWrapper::TqnUserAccountWrapper(std::unique_ptr<TqnUserAccountItem> AAccount)
    : FOwned(std::move(AAccount)), FAccount(FOwned.get()) {}

}  // namespace qn
