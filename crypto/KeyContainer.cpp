#include "crypto/KeyContainer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/CryptApi.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

constexpr int PROV_RSA_FULL = 1;
constexpr int PROV_RSA_SIG = 2;
constexpr int PROV_RSA_SCHANNEL = 12;
constexpr int PROV_RSA_AES = 24;
constexpr const char* kKeySpecLabel = "Key-Spec: ";

const char* DefaultProvider(int AProviderType) {
    switch (AProviderType) {
        case PROV_RSA_FULL: return "Microsoft Base Cryptographic Provider v1.0";
        case PROV_RSA_SIG: return "Microsoft RSA Signature Cryptographic Provider";
        case PROV_RSA_SCHANNEL: return "Microsoft RSA SChannel Cryptographic Provider";
        case PROV_RSA_AES: return "Microsoft Enhanced RSA and AES Cryptographic Provider";
        default: return nullptr;
    }
}

// Container and provider names come from settings and must never leave their folder:
// anything but letters, digits and "{}-_ " is written as %XX, so "/", ".." and the like
// cannot form a path.
std::string FileNameOf(const std::string& AName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : AName) {
        if (std::isalnum(c) || c == '{' || c == '}' || c == '-' || c == '_' || c == ' ') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
    }
    return result;
}

fs::path DataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share";
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir) / ".local" / "share";
    return fs::temp_directory_path();
}

// Creates the missing folders of APath, private to the user.
bool MakeFolders(const fs::path& APath) {
    fs::path current;
    for (const auto& part : APath) {
        current /= part;
        if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A file descriptor with one owner.
class TqnFileHandle {
public:
    explicit TqnFileHandle(int AFd) : FFd(AFd) {}
    ~TqnFileHandle() {
        if (FFd >= 0) ::close(FFd);
    }
    TqnFileHandle(const TqnFileHandle&) = delete;
    TqnFileHandle& operator=(const TqnFileHandle&) = delete;

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    // Closes now and reports the result (a failed close may mean lost data).
    bool Close() {
        const int fd = FFd;
        FFd = -1;
        return ::close(fd) == 0;
    }

private:
    int FFd;
};

bool ReadFile(const fs::path& APath, std::string& AText) {
    TqnFileHandle file(open(APath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) return false;
    AText.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(file.Get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        AText.append(buffer, static_cast<size_t>(n));
    }
}

// Writes the whole file under a temporary name and renames it into place, so that a
// container is never left half written; the file is created with mode 0600.
bool WriteFileAtomic(const fs::path& APath, const std::string& AText) {
    fs::path temp = APath;
    temp += ".tmp";
    unlink(temp.c_str());
    auto fail = [&temp] {
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
        return false;
    };
    TqnFileHandle file(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.Valid()) return false;
    size_t done = 0;
    while (done < AText.size()) {
        const ssize_t n = write(file.Get(), AText.data() + done, AText.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(file.Get()) != 0 || !file.Close()) return fail();
    if (rename(temp.c_str(), APath.c_str()) != 0) return fail();
    return true;
}

// The file: for each key a line "Key-Spec: n" followed by its PEM block.
std::map<int, std::string> SplitKeys(const std::string& AText) {
    std::map<int, std::string> keys;
    const std::string label = kKeySpecLabel;
    size_t pos = 0;
    while ((pos = AText.find(label, pos)) != std::string::npos) {
        if (pos != 0 && AText[pos - 1] != '\n') {
            pos += label.size();
            continue;
        }
        const int keySpec = std::atoi(AText.c_str() + pos + label.size());
        size_t begin = AText.find('\n', pos);
        if (begin == std::string::npos) break;
        size_t next = AText.find("\n" + label, begin);
        keys[keySpec] = AText.substr(begin + 1, next == std::string::npos ? std::string::npos : next - begin);
        pos = begin;
    }
    return keys;
}

EvpPkeyPtr ParseKey(const std::string& APem) {
    BioPtr bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    if (!bio) return nullptr;
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool KeyToPem(EVP_PKEY* AKey, std::string& APem) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), AKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    APem.assign(data, static_cast<size_t>(size));
    return true;
}

bool ValidKeySpec(int AKeySpec) { return AKeySpec == 1 || AKeySpec == 2; }

}  // namespace

TqnKeyContainer::TqnKeyContainer(TqnAcquired, std::string AName, std::string AProviderName, fs::path APath)
    : FName(std::move(AName)), FProviderName(std::move(AProviderName)), FPath(std::move(APath)) {}

fs::path TqnKeyContainer::ProviderFolder(const std::string& AProvider, int AProviderType) {
    std::string provider = AProvider;
    if (provider.find_first_not_of(" \t") == std::string::npos) {
        const char* fallback = DefaultProvider(AProviderType);
        provider = fallback ? fallback : "";
    }
    return DataHome() / "quarnsmtp" / "keys" / FileNameOf(provider);
}

std::string TqnKeyContainer::NewContainerName() {
    EnsureCryptLoaded();
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        const int code = SetLastCryptErrorFromOpenSsl();
        throw EqnCryptError(GetCryptErrorText(code, "RAND_bytes"), code);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::unique_ptr<TqnKeyContainer> TqnKeyContainer::Acquire(const std::string& AContainer, const std::string& AProvider,
                                                          int AProviderType, std::uint32_t AFlags) {
    EnsureCryptLoaded();
    if (!DefaultProvider(AProviderType)) {
        SetLastErrorCode(crypt::NTE_PROV_TYPE_NOT_DEF);
        return nullptr;
    }
    if ((AFlags & ~CRYPT_NEWKEYSET) != 0) {
        SetLastErrorCode(crypt::NTE_BAD_FLAGS);
        return nullptr;
    }
    if (AContainer.empty() || AContainer.size() > 260) {
        SetLastErrorCode(crypt::NTE_BAD_KEYSET_PARAM);
        return nullptr;
    }
    const fs::path folder = ProviderFolder(AProvider, AProviderType);
    fs::path path = folder / (FileNameOf(AContainer) + ".pem");
    if (AFlags & CRYPT_NEWKEYSET) {
        if (!MakeFolders(folder)) {
            SetLastErrorCode(GetLastErrorCode());
            return nullptr;
        }
        TqnFileHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.Valid()) {
            SetLastErrorCode(errno == EEXIST ? crypt::NTE_EXISTS : GetLastErrorCode());
            return nullptr;
        }
    } else if (access(path.c_str(), R_OK) != 0) {
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    return std::make_unique<TqnKeyContainer>(TqnAcquired{}, AContainer, AProvider, std::move(path));
}

EvpPkeyPtr TqnKeyContainer::GetUserKey(int AKeySpec) const {
    std::string text;
    if (!ReadFile(FPath, text)) {
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    auto keys = SplitKeys(text);
    auto it = keys.find(AKeySpec);
    if (it == keys.end()) {
        SetLastErrorCode(crypt::NTE_NO_KEY);
        return nullptr;
    }
    EvpPkeyPtr key = ParseKey(it->second);
    if (!key) SetLastCryptErrorFromOpenSsl(crypt::NTE_BAD_DATA);
    return key;
}

EvpPkeyPtr TqnKeyContainer::GenerateKey(int AKeySpec, std::uint32_t AFlags) {
    if (!ValidKeySpec(AKeySpec)) {
        SetLastErrorCode(crypt::NTE_BAD_ALGID);
        return nullptr;
    }
    unsigned bits = AFlags >> 16;
    if (bits == 0) bits = kDefaultKeyBits;
    EvpPkeyPtr key;
    {
        EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* generated = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
            EVP_PKEY_generate(context.get(), &generated) != 1) {
            SetLastCryptErrorFromOpenSsl(crypt::NTE_BAD_FLAGS);
            return nullptr;
        }
        key.reset(generated);
    }
    std::string text;
    if (!ReadFile(FPath, text)) {
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    auto keys = SplitKeys(text);
    std::string pem;
    if (!KeyToPem(key.get(), pem)) {
        SetLastCryptErrorFromOpenSsl();
        return nullptr;
    }
    keys[AKeySpec] = pem;
    text.clear();
    for (const auto& [keySpec, block] : keys) {
        text += kKeySpecLabel + std::to_string(keySpec) + "\n" + block;
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    if (!WriteFileAtomic(FPath, text)) {
        SetLastErrorCode(GetLastErrorCode());
        return nullptr;
    }
    return key;
}

}  // namespace qn
