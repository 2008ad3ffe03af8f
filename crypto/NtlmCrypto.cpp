/*
 * Computes the hashes, keys and responses of NTLM on top of OpenSSL. A password becomes an NT hash
 * in NtOwfV1; that hash either keys the DES-based responses through Desl, or is turned by NtOwfV2
 * into the key for the HMAC-MD5 proofs and session key. MD4, DES and RC4 come from a private
 * library context set up on first use, MD5 and HMAC from the default one. OpenSSL failures end in
 * Fail, which raises, so callers never get a partial result.
 */
#include "crypto/NtlmCrypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "crypto/CryptApi.h"
#include "crypto/OpenSslTypes.h"

namespace qn {

// OPENSSL_cleanse is used because a plain memset just before a buffer is freed may be optimised
// away. Null or zero size does nothing, so empty strings can be passed.
void NtlmWipe(void* AData, std::size_t ASize) noexcept {
    if (AData && ASize) OPENSSL_cleanse(AData, ASize);
}

namespace ntlm {
namespace {

using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TqnOpenSslDeleter<EVP_MD_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, TqnOpenSslDeleter<EVP_CIPHER_CTX_free>>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, TqnOpenSslDeleter<EVP_MAC_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, TqnOpenSslDeleter<EVP_MAC_CTX_free>>;

// Records the OpenSSL error before raising. Callers rely on this not returning: the accessors
// below would otherwise hand out null.
[[noreturn]] void Fail(const char* AName) {
    SetLastCryptErrorFromOpenSsl();
    RaiseCryptError(AName);
}

// The legacy algorithms, fetched once from a private library context. Immutable after the
// first use (a function-local static, so its set-up is serialised by the language).
class TqnLegacyAlgorithms {
public:
    // Failures are not raised here but leave null pointers, which the accessors report on use; a
    // missing RC4 thus does not stop MD4 or DES. The private context keeps the legacy provider out
    // of the default one, where loading a provider explicitly would turn off the automatic
    // fallback to the default provider.
    TqnLegacyAlgorithms() {
        FContext = OSSL_LIB_CTX_new();
        if (!FContext) return;
        FProvider = OSSL_PROVIDER_load(FContext, "legacy");
        if (!FProvider) return;
        FMd4 = EVP_MD_fetch(FContext, "MD4", nullptr);
        FDes = EVP_CIPHER_fetch(FContext, "DES-ECB", nullptr);
        FRc4 = EVP_CIPHER_fetch(FContext, "RC4", nullptr);
    }
    // Released in reverse order of set-up: algorithms, then their provider, then the context that
    // holds both.
    ~TqnLegacyAlgorithms() {
        EVP_MD_free(FMd4);
        EVP_CIPHER_free(FDes);
        EVP_CIPHER_free(FRc4);
        if (FProvider) OSSL_PROVIDER_unload(FProvider);
        OSSL_LIB_CTX_free(FContext);
    }
    // The raw pointers below are owned, so a copy would free them twice.
    TqnLegacyAlgorithms(const TqnLegacyAlgorithms&) = delete;
    TqnLegacyAlgorithms& operator=(const TqnLegacyAlgorithms&) = delete;

    const EVP_MD* Md4() const {
        if (!FMd4) Fail("MD4");
        return FMd4;
    }
    const EVP_CIPHER* Des() const {
        if (!FDes) Fail("DES");
        return FDes;
    }
    const EVP_CIPHER* Rc4() const {
        if (!FRc4) Fail("RC4");
        return FRc4;
    }

private:
    OSSL_LIB_CTX* FContext = nullptr;
    OSSL_PROVIDER* FProvider = nullptr;
    EVP_MD* FMd4 = nullptr;
    EVP_CIPHER* FDes = nullptr;
    EVP_CIPHER* FRc4 = nullptr;
};

// Set-up runs once per process; a provider that failed to load is not tried again.
const TqnLegacyAlgorithms& Legacy() {
    static const TqnLegacyAlgorithms algorithms;
    return algorithms;
}

// AType must produce exactly 16 bytes, as MD4 and MD5 do: result has room for no more.
std::array<std::uint8_t, 16> Digest(const EVP_MD* AType, std::span<const std::uint8_t> AData, const char* AName) {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::array<std::uint8_t, 16> result{};
    unsigned int size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), AType, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), AData.data(), AData.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), result.data(), &size) != 1 || size != result.size())
        Fail(AName);
    return result;
}

const EVP_MAC* HmacAlgorithm() {
    // Fetched once: fetching per call costs a lookup in the provider store.
    static const EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) Fail("HMAC");
    return mac.get();
}

}  // namespace

std::array<std::uint8_t, 16> Md4(std::span<const std::uint8_t> AData) { return Digest(Legacy().Md4(), AData, "MD4"); }

std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> AData) { return Digest(EVP_md5(), AData, "MD5"); }

// The pieces are authenticated as one run of bytes with no separators, so {"ab", "c"} gives the
// same result as {"abc"}. Callers can thus join fields without copying them.
std::array<std::uint8_t, 16> HmacMd5(std::span<const std::uint8_t> AKey,
                                     std::initializer_list<std::span<const std::uint8_t>> APieces) {
    // The shared algorithm object is only read; each call has its own context. The cast is there
    // because the OpenSSL function takes a non-const pointer.
    EvpMacCtxPtr context(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(HmacAlgorithm())));
    // The parameter points at this array, so it must live until EVP_MAC_init has read it. The size
    // 0 below makes OpenSSL take the string's length itself.
    char digest[] = "MD5";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // An empty key still needs a valid pointer.
    static const std::uint8_t kNoKey = 0;
    if (!context || EVP_MAC_init(context.get(), AKey.empty() ? &kNoKey : AKey.data(), AKey.size(), params) != 1)
        Fail("HMAC");
    for (std::span<const std::uint8_t> piece : APieces)
        if (!piece.empty() && EVP_MAC_update(context.get(), piece.data(), piece.size()) != 1) Fail("HMAC");
    std::array<std::uint8_t, 16> result{};
    std::size_t size = 0;
    if (EVP_MAC_final(context.get(), result.data(), &size, result.size()) != 1 || size != result.size()) Fail("HMAC");
    return result;
}

std::array<std::uint8_t, 8> DesEncrypt(std::span<const std::uint8_t, 7> AKey7, std::span<const std::uint8_t, 8> ABlock) {
    // 56 key bits spread over eight bytes, seven bits each, the low bit made odd parity.
    TqnSecretBytes<8> key;
    // Each step carries the bits cut off the previous byte into the top of the next. AKey7
    // starting 01 80 gives key[0] = 01 and key[1] = 80 | 40 = C0; the loop below then replaces
    // each low bit by parity, making 01 and C1. The low bit of key[0] is not lost, as it is
    // already the top bit of key[1].
    key[0] = AKey7[0];
    for (int i = 1; i < 7; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((AKey7[static_cast<std::size_t>(i - 1)] << (8 - i)) |
                                                                     (AKey7[static_cast<std::size_t>(i)] >> i));
    key[7] = static_cast<std::uint8_t>(AKey7[6] << 1);
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint8_t byte = static_cast<std::uint8_t>(key[i] & 0xFE);
        int ones = 0;
        for (int bit = 1; bit < 8; ++bit) ones += (byte >> bit) & 1;
        key[i] = static_cast<std::uint8_t>(byte | ((ones % 2 == 0) ? 1 : 0));
    }
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    std::array<std::uint8_t, 8> result{};
    int written = 0;
    // With padding off, the single 8-byte block comes out of the update whole, so no final call is
    // needed.
    if (!context || EVP_EncryptInit_ex(context.get(), Legacy().Des(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), result.data(), &written, ABlock.data(), 8) != 1 || written != 8)
        Fail("DES");
    return result;
}

std::array<std::uint8_t, 24> Desl(std::span<const std::uint8_t, 16> AKey, std::span<const std::uint8_t, 8> AData) {
    // The key is cut into three 7-byte DES keys at offsets 0, 7 and 14. Only 16 of the 21 bytes
    // are written here, so the third key depends on a new TqnSecretBytes being zeroed.
    TqnSecretBytes<21> padded;
    std::copy(AKey.begin(), AKey.end(), padded.data());
    std::array<std::uint8_t, 24> result{};
    for (std::size_t part = 0; part < 3; ++part) {
        const std::array<std::uint8_t, 8> block =
            DesEncrypt(std::span<const std::uint8_t, 7>(padded.data() + part * 7, 7), AData);
        std::copy(block.begin(), block.end(), result.begin() + static_cast<std::ptrdiff_t>(part * 8));
    }
    return result;
}

// RC4 is a stream cipher: 16 bytes in give 16 out, and the same call with the same key decrypts. A
// new context per call restarts the key stream.
TqnSecretBytes<16> Rc4(const TqnSecretBytes<16>& AKey, std::span<const std::uint8_t, 16> AData) {
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    TqnSecretBytes<16> result;
    int written = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), Legacy().Rc4(), nullptr, AKey.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(context.get(), result.data(), &written, AData.data(), 16) != 1 || written != 16)
        Fail("RC4");
    return result;
}

TqnByteArray Utf16Le(std::u16string_view AText) {
    TqnByteArray bytes;
    // The exact size also keeps the buffer from being reallocated, which would leave unwiped
    // pieces of a password behind in NtOwfV1.
    bytes.reserve(AText.size() * 2);
    for (char16_t unit : AText) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// Maps one code unit to one, so the length never changes; characters outside these ranges stay as
// they are. Both account comparison and NtOwfV2 use it, so a change here alters computed keys as
// well as lookups.
std::u16string UpperCase(std::u16string_view AText) {
    std::u16string upper(AText);
    for (char16_t& c : upper) {
        // The exceptions have no capital 0x20 below: F7 is the division sign, and 3C2, the final
        // sigma, would land on an unassigned code. E9 becomes C9.
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
            (c >= 0x430 && c <= 0x44F))
            c = static_cast<char16_t>(c - 0x20);
        else if (c == 0xFF)
            c = 0x178;
        else if (c >= 0x450 && c <= 0x45F)
            c = static_cast<char16_t>(c - 0x50);
    }
    return upper;
}

namespace {
// A byte buffer that wipes itself: the UTF-16LE bytes of a password.
struct TqnWipedBytes {
    TqnByteArray Bytes;
    ~TqnWipedBytes() { NtlmWipe(Bytes.data(), Bytes.size()); }
};
}  // namespace

TqnNtHash NtOwfV1(std::u16string_view APassword) {
    TqnWipedBytes password{Utf16Le(APassword)};
    std::array<std::uint8_t, 16> digest = Md4(password.Bytes);
    TqnNtHash hash;
    std::copy(digest.begin(), digest.end(), hash.data());
    // The digest is a plain array that does not wipe itself, and it equals the hash.
    NtlmWipe(digest.data(), digest.size());
    return hash;
}

TqnNtHash NtOwfV2(const TqnNtHash& ANtHash, std::u16string_view AUser, std::u16string_view ADomain) {
    // Only the user is upper-cased; the domain goes in as given. "alice" and "Corp" give
    // "ALICECorp", so a domain in other case yields a different key even though account lookup
    // ignores case.
    std::u16string identity = UpperCase(AUser);
    identity.append(ADomain);
    const TqnByteArray bytes = Utf16Le(identity);
    std::array<std::uint8_t, 16> digest = HmacMd5(ANtHash.Span(), {bytes});
    TqnNtHash key;
    std::copy(digest.begin(), digest.end(), key.data());
    NtlmWipe(digest.data(), digest.size());
    return key;
}

std::array<std::uint8_t, 24> NtlmV1Response(const TqnNtHash& ANtHash, const TqnNtlmChallenge& AServerChallenge) {
    return Desl(ANtHash.Span(), AServerChallenge);
}

std::array<std::uint8_t, 24> Ntlm2SessionResponse(const TqnNtHash& ANtHash, const TqnNtlmChallenge& AServerChallenge,
                                                  const TqnNtlmChallenge& AClientChallenge) {
    // The server's challenge must come first; swapping the halves changes the digest. Only the
    // first 8 of its 16 bytes serve as the challenge for Desl.
    std::array<std::uint8_t, 16> both{};
    std::copy(AServerChallenge.begin(), AServerChallenge.end(), both.begin());
    std::copy(AClientChallenge.begin(), AClientChallenge.end(), both.begin() + 8);
    const std::array<std::uint8_t, 16> digest = Md5(both);
    return Desl(ANtHash.Span(), std::span<const std::uint8_t, 8>(digest.data(), 8));
}

std::array<std::uint8_t, 16> NtlmV2Proof(const TqnNtHash& AResponseKey, const TqnNtlmChallenge& AServerChallenge,
                                         std::span<const std::uint8_t> ABlob) {
    // The order is fixed, challenge before blob, as both sides must hash the same bytes.
    return HmacMd5(AResponseKey.Span(), {AServerChallenge, ABlob});
}

TqnNtHash NtlmV2SessionBaseKey(const TqnNtHash& AResponseKey, std::span<const std::uint8_t, 16> AProof) {
    std::array<std::uint8_t, 16> digest = HmacMd5(AResponseKey.Span(), {AProof});
    TqnNtHash key;
    std::copy(digest.begin(), digest.end(), key.data());
    NtlmWipe(digest.data(), digest.size());
    return key;
}

std::array<std::uint8_t, 24> LmV2Response(const TqnNtHash& AResponseKey, const TqnNtlmChallenge& AServerChallenge,
                                          const TqnNtlmChallenge& AClientChallenge) {
    const std::array<std::uint8_t, 16> proof = HmacMd5(AResponseKey.Span(), {AServerChallenge, AClientChallenge});
    std::array<std::uint8_t, 24> result{};
    std::copy(proof.begin(), proof.end(), result.begin());
    // The client challenge follows the proof in clear, at bytes 16 to 23, so the other side can
    // recompute the proof.
    std::copy(AClientChallenge.begin(), AClientChallenge.end(), result.begin() + 16);
    return result;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) noexcept {
    if (A.size() != B.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a response was right. Two empty spans count as equal.
    return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

void RandomBytes(std::span<std::uint8_t> ABuffer) {
    // Raises on failure, so no caller goes on with a buffer that was not filled. The size must fit
    // an int.
    if (RAND_bytes(ABuffer.data(), static_cast<int>(ABuffer.size())) != 1) Fail("RAND_bytes");
}

}  // namespace ntlm
}  // namespace qn
