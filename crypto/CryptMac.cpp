/*
 * Computes HMAC in two passes over a hash from OpenSSL and compares secrets without stopping at
 * the first difference. Init fetches the digest and turns the key into two 64-byte pads; the first
 * Update opens a hash and feeds it the inner pad, and Final hashes the outer pad with the inner
 * result. Whether a hash context exists is the state that links these calls: none means that no
 * message has begun. Failures go through Fail, which leaves a code in the platform's last error
 * and throws.
 */
#include "crypto/CryptMac.h"

#include <algorithm>
#include <cctype>

#include <openssl/evp.h>

#include "crypto/CryptApi.h"
#include "mail/Translator.h"
#include "mail/Utils.h"
#include "platform/SystemError.h"

namespace qn {

namespace {

// The hash function behind an algorithm identifier of the crypto API.
const char* DigestName(std::int32_t AAlgorithm) {
    // A null result for an unlisted identifier is turned into NTE_BAD_ALGID by Init.
    switch (AAlgorithm) {
        case 0x8003: return "MD5";
        case 0x8004: return "SHA1";
        case 0x800C: return "SHA256";
        default: return nullptr;
    }
}

constexpr int kBadHash = crypt::ToCode(0x80090002);  // no hash object

// An error queued by OpenSSL takes precedence over AFallback, which serves the failures found here
// before OpenSSL was asked.
[[noreturn]] void Fail(const char* AOperation, int AFallback = crypt::NTE_FAIL) {
    SetLastCryptErrorFromOpenSsl(AFallback);
    RaiseCryptError(AOperation);
}

// Cuts a start and a length to what an array of ASize bytes holds.
void CutRange(std::size_t ASize, std::int32_t& AStart, std::int32_t& ALength) {
    // Works in 64 bits so that size - start cannot overflow. With 10 bytes, start 8 and length 5
    // become 8 and 2. A start of -3 becomes 0 while the length stays as asked, and a start past
    // the end leaves length 0.
    const auto size = static_cast<std::int64_t>(ASize);
    const std::int64_t start = std::clamp<std::int64_t>(AStart, 0, size);
    const std::int64_t length = std::clamp<std::int64_t>(ALength, 0, size - start);
    AStart = static_cast<std::int32_t>(start);
    ALength = static_cast<std::int32_t>(length);
}

}  // namespace

void TqnMac::Init(const TqnByteArray& AKey) { Init(AKey, 0, static_cast<std::int32_t>(AKey.size())); }

void TqnMac::Update(std::int32_t AValue) {
    TqnByteArray bytes(4);
    int index = 0;
    PutIntegerBigEndian(static_cast<std::uint32_t>(AValue), bytes, index);
    Update(bytes, 0, 4);
}

// ---------------------------------------------------------------------------------------------

struct TqnCryptApiHmac::THashState {
    EVP_MD* Digest = nullptr;    // the acquired provider
    EVP_MD_CTX* Hash = nullptr;  // the running hash, none between messages
    ~THashState() {
        EVP_MD_CTX_free(Hash);
        EVP_MD_free(Digest);
    }
};

TqnCryptApiHmac::TqnCryptApiHmac() : FState(std::make_unique<THashState>()) {}

// Defined here, where THashState is a complete type. ReleaseAll also wipes the pads, which the
// destructor of THashState knows nothing of.
TqnCryptApiHmac::~TqnCryptApiHmac() { ReleaseAll(); }

void TqnCryptApiHmac::ReleaseAll() {
    DestroyHash();
    EVP_MD_free(FState->Digest);
    FState->Digest = nullptr;
    FProviderName.clear();
    // The pads are the key in disguise.
    OPENSSL_cleanse(FInnerPad.data(), FInnerPad.size());
    OPENSSL_cleanse(FOuterPad.data(), FOuterPad.size());
}

void TqnCryptApiHmac::Init(const TqnByteArray& AKey, std::int32_t AStart, std::int32_t ALength) {
    // Drops the former key and any message under way, so a failed Init leaves no digest behind and
    // a later Update raises an error instead of using the old key.
    ReleaseAll();
    EnsureCryptLoaded();
    FProviderName = GetProviderName();
    const char* digest = DigestName(GetAlgorithm());
    if (GetProviderType() != 1) Fail("CryptAcquireContext", crypt::NTE_PROV_TYPE_NOT_DEF);
    if (!digest) Fail("CryptAcquireContext", crypt::NTE_BAD_ALGID);
    FState->Digest = EVP_MD_fetch(nullptr, digest, nullptr);
    if (!FState->Digest) Fail("CryptAcquireContext");

    // Zero-filled, because HMAC pads a short key with zero bytes up to the block size.
    std::array<std::uint8_t, kBlockSize> block{};
    CutRange(AKey.size(), AStart, ALength);
    const std::uint8_t* key = AKey.data() + AStart;
    // A key of exactly 64 bytes goes in as it is. One of 65 bytes is replaced by its hash, with
    // MD5 16 bytes followed by 48 zeros.
    if (static_cast<std::size_t>(ALength) <= kBlockSize) {
        std::copy_n(key, ALength, block.begin());
    } else {
        CreateHash();
        HashData(key, static_cast<std::size_t>(ALength));
        const TqnByteArray hashed = HashValue();
        DestroyHash();
        std::copy_n(hashed.begin(), std::min(hashed.size(), block.size()), block.begin());
    }
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        FInnerPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x36);
        FOuterPad[i] = static_cast<std::uint8_t>(block[i] ^ 0x5C);
    }
    OPENSSL_cleanse(block.data(), block.size());
}

void TqnCryptApiHmac::Update(const TqnByteArray& AData, std::int32_t AStart, std::int32_t ALength) {
    // No hash is open after Init or Final, so this call starts a message. A call with no data
    // still does so, which is how the code of an empty message is obtained.
    if (!FState->Hash) {
        CreateHash();
        HashData(FInnerPad.data(), FInnerPad.size());
    }
    CutRange(AData.size(), AStart, ALength);
    HashData(AData.data() + AStart, static_cast<std::size_t>(ALength));
}

void TqnCryptApiHmac::Final(TqnByteArray& ADigest) {
    // Raises an error when no Update came first, since there is then no hash to finish.
    const TqnByteArray inner = HashValue();
    DestroyHash();
    // The outer pass needs a fresh context: one that has been finalised takes no more data.
    CreateHash();
    HashData(FOuterPad.data(), FOuterPad.size());
    HashData(inner.data(), inner.size());
    ADigest = HashValue();
    DestroyHash();
}

void TqnCryptApiHmac::CreateHash() {
    if (!FState->Digest) Fail("CryptCreateHash", kBadHash);
    DestroyHash();
    FState->Hash = EVP_MD_CTX_new();
    if (!FState->Hash || EVP_DigestInit_ex(FState->Hash, FState->Digest, nullptr) != 1) {
        // Leaves no half-made context, which Update would take for a message already begun.
        DestroyHash();
        Fail("CryptCreateHash");
    }
}

void TqnCryptApiHmac::HashData(const std::uint8_t* AData, std::size_t ACount) {
    if (!FState->Hash) Fail("CryptHashData", kBadHash);
    // A count of zero is skipped, so the pointer of an empty array never reaches OpenSSL.
    if (ACount > 0 && EVP_DigestUpdate(FState->Hash, AData, ACount) != 1) Fail("CryptHashData");
}

TqnByteArray TqnCryptApiHmac::HashValue() {
    if (!FState->Hash) Fail("CryptGetHashParam", kBadHash);
    // Room for the largest digest OpenSSL can write, even if GetHashSize reports less; the array
    // is then cut to the size actually written, 16 bytes for MD5.
    TqnByteArray value(static_cast<std::size_t>(std::max(GetHashSize(), EVP_MAX_MD_SIZE)));
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(FState->Hash, value.data(), &size) != 1) Fail("CryptGetHashParam");
    value.resize(size);
    return value;
}

void TqnCryptApiHmac::DestroyHash() {
    EVP_MD_CTX_free(FState->Hash);
    // The null pointer is what tells Update to begin a new message.
    FState->Hash = nullptr;
}

// ---------------------------------------------------------------------------------------------

std::string HmacMd5Hex(std::string_view AData, std::string_view AKey) {
    if (AData.empty() || AKey.empty()) return {};
    TqnHmacMd5 mac;
    mac.Init(TqnTranslator::GetBytes(AKey, ""));
    const TqnByteArray data = TqnTranslator::GetBytes(AData, "");
    mac.Update(data, 0, static_cast<std::int32_t>(data.size()));
    TqnByteArray digest;
    mac.Final(digest);
    std::string hex = BytesToHex(digest);
    // The character arrives as unsigned char because tolower is undefined for negative values.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

bool SameSecret(std::string_view A, std::string_view B, bool ACaseInsensitive) {
    if (A.size() != B.size()) return false;
    // Collects the differing bits of all positions, so the loop runs to the end wherever the first
    // mismatch is.
    unsigned difference = 0;
    for (std::size_t i = 0; i < A.size(); ++i) {
        unsigned a = static_cast<unsigned char>(A[i]);
        unsigned b = static_cast<unsigned char>(B[i]);
        if (ACaseInsensitive) {
            // Folding without a branch on the secret's letters.
            a |= 0x20u & (0u - static_cast<unsigned>((a | 0x20u) - 'a' < 26u));
            // The comparison gives 1 for a letter and 0 otherwise, and subtracting it from 0
            // yields a mask of all ones or none. 'A' (0x41) becomes 0x61; '@' (0x40) wraps below
            // 'a' to a huge number and stays as it is.
            b |= 0x20u & (0u - static_cast<unsigned>((b | 0x20u) - 'a' < 26u));
        }
        difference |= a ^ b;
    }
    return difference == 0;
}

}  // namespace qn
