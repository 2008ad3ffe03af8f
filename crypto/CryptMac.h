#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// Base of objects that can be made anew from an existing one's class.
class TqnConfigObject {
public:
    TqnConfigObject() = default;
    virtual ~TqnConfigObject() = default;
    TqnConfigObject(const TqnConfigObject&) = delete;
    TqnConfigObject& operator=(const TqnConfigObject&) = delete;

    // A fresh object of the same class, in its initial state.
    virtual std::unique_ptr<TqnConfigObject> NewInstance() const = 0;
};

// A message authentication code: Init with the key, Update with the message, Final.
class TqnMac : public TqnConfigObject {
public:
    // AStart and ALength are cut to the bytes AKey holds.
    virtual void Init(const TqnByteArray& AKey, std::int32_t AStart, std::int32_t ALength) = 0;
    virtual void Init(const TqnByteArray& AKey);
    virtual std::int32_t GetHashSize() const = 0;
    // AStart and ALength are cut to the bytes AData holds.
    virtual void Update(const TqnByteArray& AData, std::int32_t AStart, std::int32_t ALength) = 0;
    // The 4 bytes of AValue, most significant first.
    virtual void Update(std::int32_t AValue);
    virtual void Final(TqnByteArray& ADigest) = 0;
};

// HMAC (RFC 2104) built here around a hash of the crypto library: key block, inner and outer
// pads. After Final the key stays, so the next Update starts a new message under it.
// One thread at a time per object; objects share nothing.
class TqnCryptApiHmac : public TqnMac {
public:
    TqnCryptApiHmac();
    ~TqnCryptApiHmac() override;

    using TqnMac::Init;
    using TqnMac::Update;
    void Init(const TqnByteArray& AKey, std::int32_t AStart, std::int32_t ALength) override;
    void Update(const TqnByteArray& AData, std::int32_t AStart, std::int32_t ALength) override;
    void Final(TqnByteArray& ADigest) override;

    virtual std::int32_t GetAlgorithm() const = 0;
    virtual std::string GetProviderName() const = 0;
    virtual std::int32_t GetProviderType() const = 0;

protected:
    static constexpr std::size_t kBlockSize = 64;

private:
    struct THashState;
    void ReleaseAll();
    void CreateHash();
    void HashData(const std::uint8_t* AData, std::size_t ACount);
    TqnByteArray HashValue();
    void DestroyHash();

    std::unique_ptr<THashState> FState;  // provider (the digest) and hash context
    std::string FProviderName;
    std::array<std::uint8_t, kBlockSize> FInnerPad{};
    std::array<std::uint8_t, kBlockSize> FOuterPad{};
};

class TqnHmacMd5 : public TqnCryptApiHmac {
public:
    std::unique_ptr<TqnConfigObject> NewInstance() const override { return std::make_unique<TqnHmacMd5>(); }
    std::int32_t GetHashSize() const override { return 16; }
    std::int32_t GetAlgorithm() const override { return 0x8003; }
    std::string GetProviderName() const override { return "Microsoft Base Cryptographic Provider v1.0"; }
    std::int32_t GetProviderType() const override { return 1; }
};

// Lower-case hexadecimal HMAC-MD5 of AData keyed with AKey (32 characters); '' when either
// text is empty. Texts go in as their bytes, unchanged.
std::string HmacMd5Hex(std::string_view AData, std::string_view AKey);

// Compares two secrets in time that depends on their length only, not on where they differ.
// ACaseInsensitive folds the ASCII letters.
bool SameSecret(std::string_view A, std::string_view B, bool ACaseInsensitive = false);

}  // namespace qn
