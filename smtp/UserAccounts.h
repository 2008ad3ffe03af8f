#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnUserAccountList;

// One local user: the credentials AUTH checks and the name its mailbox folder is filed under.
class TqnUserAccountItem {
public:
    // The item belongs to no list unless a list creates it.
    TqnUserAccountItem() = default;
    explicit TqnUserAccountItem(TqnUserAccountList* ACollection) : FCollection(ACollection) {}
    virtual ~TqnUserAccountItem() = default;
    TqnUserAccountItem(const TqnUserAccountItem&) = delete;
    TqnUserAccountItem& operator=(const TqnUserAccountItem&) = delete;

    // Copies UserName, Password and DisplayName.
    virtual void Assign(const TqnUserAccountItem& ASource);

    const std::string& UserName() const { return FUserName; }
    void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string AValue) { FPassword = std::move(AValue); }
    const std::string& DisplayName() const { return FDisplayName; }
    void SetDisplayName(std::string AValue) { FDisplayName = std::move(AValue); }

    // The owning list, or none for an account made on the fly.
    TqnUserAccountList* Collection() const { return FCollection; }

    // Compares with Password exactly, letter case included, in constant time; the owning
    // list's case rule is for names and addresses only. An account without a password never
    // matches: it may receive mail, but nobody logs in as it.
    bool CheckPassword(std::string_view APassword) const;

private:
    TqnUserAccountList* FCollection = nullptr;
    std::string FUserName;
    std::string FPassword;
    std::string FDisplayName;
};

// An account that also receives mail.
class TqnMailUserAccountItem : public TqnUserAccountItem {
public:
    using TqnUserAccountItem::TqnUserAccountItem;

    // Copies Email when ASource is a mail account, then the base fields.
    void Assign(const TqnUserAccountItem& ASource) override;

    const std::string& Email() const { return FEmail; }
    void SetEmail(std::string AValue) { FEmail = std::move(AValue); }

private:
    std::string FEmail;
};

// True when the texts are equal, with ASCII letters folded to one case when ACaseInsensitive.
bool SameAccountText(std::string_view A, std::string_view B, bool ACaseInsensitive);

// Owned, ordered collection of accounts. Filled before the server starts; read without a lock.
class TqnUserAccountList {
public:
    TqnUserAccountList() = default;
    virtual ~TqnUserAccountList() = default;
    TqnUserAccountList(const TqnUserAccountList&) = delete;
    TqnUserAccountList& operator=(const TqnUserAccountList&) = delete;

    // Replaces the items by copies of ASource's and takes its CaseInsensitive flag.
    virtual void Assign(const TqnUserAccountList& ASource);

    bool CaseInsensitive() const { return FCaseInsensitive; }
    void SetCaseInsensitive(bool AValue) { FCaseInsensitive = AValue; }

    int Count() const { return static_cast<int>(FItems.size()); }
    // Nullptr for an index out of range.
    TqnUserAccountItem* Items(int AIndex) const;
    // Appends a new, empty account of the list's item class and returns it.
    TqnUserAccountItem* Add();
    void Delete(int AIndex);
    void Clear() { FItems.clear(); }

    // First account in list order whose UserName matches, or nullptr.
    TqnUserAccountItem* FindByUserName(std::string_view AUserName) const;

protected:
    virtual std::unique_ptr<TqnUserAccountItem> CreateItem();

private:
    std::vector<std::unique_ptr<TqnUserAccountItem>> FItems;
    bool FCaseInsensitive = false;
};

// The accounts of the SMTP server; every item is a TqnMailUserAccountItem.
class TqnMailUserAccountList : public TqnUserAccountList {
public:
    TqnMailUserAccountItem* Items(int AIndex) const;
    TqnMailUserAccountItem* Add();

    // First account in list order whose Email matches, or nullptr.
    TqnMailUserAccountItem* FindByEmail(std::string_view AEmail) const;
    TqnMailUserAccountItem* FindByUserName(std::string_view AUserName) const;

protected:
    std::unique_ptr<TqnUserAccountItem> CreateItem() override;
};

// The answer of an account lookup: the account (or none) and whether the holder must free it.
class TqnUserAccountWrapper {
public:
    TqnUserAccountWrapper() = default;
    // Borrowed: the account stays with its list.
    TqnUserAccountWrapper(TqnUserAccountItem* AAccount, bool AOwnsAccount);
    // Owned: the account is destroyed with the wrapper.
    explicit TqnUserAccountWrapper(std::unique_ptr<TqnUserAccountItem> AAccount);
    // Borrowed from a list that the wrapper keeps alive (a list replaced while it is in use).
    TqnUserAccountWrapper(TqnUserAccountItem* AAccount, std::shared_ptr<const void> AList)
        : FList(std::move(AList)), FAccount(AAccount) {}
    virtual ~TqnUserAccountWrapper() = default;
    TqnUserAccountWrapper(TqnUserAccountWrapper&&) noexcept = default;
    TqnUserAccountWrapper& operator=(TqnUserAccountWrapper&&) noexcept = default;

    TqnUserAccountItem* Account() const { return FAccount; }
    bool OwnsAccount() const { return FOwned != nullptr; }

private:
    std::unique_ptr<TqnUserAccountItem> FOwned;
    std::shared_ptr<const void> FList;
    TqnUserAccountItem* FAccount = nullptr;
};

class TqnMailUserAccountWrapper : public TqnUserAccountWrapper {
public:
    TqnMailUserAccountWrapper() = default;
    TqnMailUserAccountWrapper(TqnMailUserAccountItem* AAccount, bool AOwnsAccount)
        : TqnUserAccountWrapper(AAccount, AOwnsAccount) {}
    explicit TqnMailUserAccountWrapper(std::unique_ptr<TqnMailUserAccountItem> AAccount)
        : TqnUserAccountWrapper(std::unique_ptr<TqnUserAccountItem>(std::move(AAccount))) {}
    TqnMailUserAccountWrapper(TqnMailUserAccountItem* AAccount, std::shared_ptr<const void> AList)
        : TqnUserAccountWrapper(AAccount, std::move(AList)) {}

    TqnMailUserAccountItem* Account() const { return static_cast<TqnMailUserAccountItem*>(TqnUserAccountWrapper::Account()); }
};

}  // namespace qn
