/*
 * Keeps private keys as PEM text in one file per named container, in a folder per provider under
 * the user's data home. Acquire checks or creates the folders and the file and returns an object
 * that remembers the path; GetUserKey and GenerateKey then read the file anew on each call.
 * GenerateKey merges its new key with those already stored and replaces the whole file. Ordinary
 * failures come back as null or false with the platform's last error set, while a refused folder,
 * a missing home or an encrypted key raises EqnCryptError. Buffers that hold key text are wiped
 * before they are released.
 */
#include "crypto/KeyContainer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <utility>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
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
// Written by GenerateKey and searched for by SplitKeys; with another text the keys in existing
// files would no longer be found.
constexpr const char* kKeySpecLabel = "Key-Spec: ";

// Also serves as the list of supported provider types: Acquire refuses a type for which this
// returns null.
const char* DefaultProvider(int AProviderType) {
    switch (AProviderType) {
        case PROV_RSA_FULL: return "Microsoft Base Cryptographic Provider v1.0";
        case PROV_RSA_SIG: return "Microsoft RSA Signature Cryptographic Provider";
        case PROV_RSA_SCHANNEL: return "Microsoft RSA SChannel Cryptographic Provider";
        case PROV_RSA_AES: return "Microsoft Enhanced RSA and AES Cryptographic Provider";
        case PROV_EC_ECDSA_FULL: return "Microsoft Software Key Storage Provider";
        default: return nullptr;
    }
}

// Container and provider names come from settings and must never leave their folder:
// anything but letters, digits and "{}-_ " is written as %XX, so "/", ".." and the like
// cannot form a path.
std::string FileNameOf(const std::string& AName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    // Unsigned, because isalnum is undefined for negative values and the shifts below index kHex.
    for (unsigned char c : AName) {
        if (std::isalnum(c) || c == '{' || c == '}' || c == '-' || c == '_' || c == ' ') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            // "/" is 0x2F and becomes "%2F". "%" is itself encoded, as "%25", so two different
            // names cannot end up as the same file name.
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
    }
    return result;
}

// Private keys never go to a shared place such as /tmp: without a home there is no folder.
fs::path DataHome() {
    // A relative value is ignored, as it would make the place of the keys depend on the current
    // directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local" / "share";
    // With no usable HOME the user database is asked, through the reentrant call since other
    // threads may be asking too. A home of just "/" is not accepted.
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/' && found->pw_dir[1] != '\0')
        return fs::path(found->pw_dir) / ".local" / "share";
    throw EqnCryptError("No folder for key containers: set HOME or XDG_DATA_HOME", crypt::NTE_BAD_KEYSET_PARAM);
}

// Creates the missing folders of APath, private to the user.
bool MakeFolders(const fs::path& APath) {
    fs::path current;
    for (const auto& part : APath) {
        current /= part;
        // Goes through the path from the root down, so "/a/b" tries "/", "/a" and "/a/b". Folders
        // that exist already are left with the mode they have.
        if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

[[noreturn]] void RefuseFolder(const fs::path& AFolder, const char* AReason) {
    throw EqnCryptError("The key folder " + AFolder.string() + " " + AReason, crypt::NTE_PERM);
}

// The folders from "quarnsmtp" down to the provider's, made private when they are created and
// refused when someone else could put or swap key files in them: writable by others, owned by
// another user, or a symbolic link another user could point elsewhere. False with errno
// ENOENT when one is missing and ACreate is false; false with errno for other failures.
bool PrepareFolders(const fs::path& AProviderFolder, bool ACreate) {
    // ProviderFolder puts three levels below the data home: "quarnsmtp", "keys" and the provider.
    // The checks below cover these three, not the data home itself.
    const fs::path base = AProviderFolder.parent_path().parent_path().parent_path();  // the data home
    if (ACreate && !MakeFolders(base)) return false;
    fs::path current = base;
    const uid_t user = geteuid();
    for (const auto& part : AProviderFolder.lexically_relative(base)) {
        current /= part;
        struct stat link {};
        // lstat describes a link itself, which is needed to learn who owns the link; stat further
        // down follows it to the folder.
        if (lstat(current.c_str(), &link) != 0) {
            if (errno != ENOENT || !ACreate) return false;
            // EEXIST means that someone else created the entry since the lstat. It is looked at
            // again and has to pass the same checks as an older one.
            if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
            if (lstat(current.c_str(), &link) != 0) return false;
        }
        if (S_ISLNK(link.st_mode) && link.st_uid != user) RefuseFolder(current, "is a symbolic link that belongs to another user");
        struct stat folder {};
        if (stat(current.c_str(), &folder) != 0) return false;
        if (!S_ISDIR(folder.st_mode)) {
            // The stat succeeded, so errno has to be set by hand for the caller, which reads it.
            errno = ENOTDIR;
            return false;
        }
        if (folder.st_uid != user) RefuseFolder(current, "belongs to another user");
        // Mode 0755 passes, 0775 is refused. Reading by others is left to the mode of the files,
        // which are created with 0600.
        if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) RefuseFolder(current, "is writable by other users");
    }
    return true;
}

// Key text: wiped before its memory goes back, so no private key lingers in freed memory.
class TqnSecretText {
public:
    TqnSecretText() = default;
    explicit TqnSecretText(std::size_t ACapacity) { FText.reserve(ACapacity); }
    TqnSecretText(const TqnSecretText&) = delete;
    TqnSecretText& operator=(const TqnSecretText&) = delete;
    // A short string is moved by copying its inline characters, so the source can still hold key
    // text and is wiped too.
    TqnSecretText(TqnSecretText&& AOther) noexcept : FText(std::move(AOther.FText)) { AOther.Wipe(); }
    TqnSecretText& operator=(TqnSecretText&& AOther) noexcept {
        // The old text is wiped first, since the assignment may release its memory as it is.
        Wipe();
        FText = std::move(AOther.FText);
        AOther.Wipe();
        return *this;
    }
    ~TqnSecretText() { Wipe(); }

    // Changing the text through this reference can make it grow without a wipe; Append is the way
    // to add to it.
    std::string& Text() { return FText; }
    const std::string& Text() const { return FText; }
    // Appends without letting the text move: growth would leave a copy behind.
    void Append(std::string_view AText) {
        if (FText.size() + AText.size() > FText.capacity()) {
            // Twice the needed size, so a run of small appends does not copy the key each time.
            // The old buffer is wiped by the move assignment.
            TqnSecretText grown(2 * (FText.size() + AText.size()));
            grown.FText = FText;
            *this = std::move(grown);
        }
        FText.append(AText);
    }
    void Wipe() {
        // Covers the capacity and not just the size, because bytes of an earlier, longer text may
        // lie behind the end.
        if (FText.capacity() > 0) OPENSSL_cleanse(FText.data(), FText.capacity());
        FText.clear();
    }

private:
    std::string FText;
};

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
    // Leaves -1 behind, so the destructor does not close the descriptor that now belongs to the
    // caller.
    int Release() { return std::exchange(FFd, -1); }
    // Closes now and reports the result (a failed close may mean lost data).
    bool Close() {
        const int fd = FFd;
        // Cleared before the close, even if that fails: the number may be reused at once, and the
        // destructor must not close someone else's file.
        FFd = -1;
        return ::close(fd) == 0;
    }

private:
    int FFd;
};

// A container file is read only as itself: a symbolic link put in its place is refused.
int OpenContainerFile(const fs::path& APath) {
    TqnFileHandle file(open(APath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid()) return -1;
    struct stat info {};
    // Asks about the open descriptor and not the path, so the file that is checked is the file
    // that will be read.
    if (fstat(file.Get(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return file.Release();
}

bool ReadFile(const fs::path& APath, TqnSecretText& AText) {
    TqnFileHandle file(OpenContainerFile(APath));
    if (!file.Valid()) return false;
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) return false;
    // Reserves the whole size in advance, so that Append need not move the text unless the file
    // grows meanwhile.
    AText = TqnSecretText(static_cast<std::size_t>(info.st_size) + 1);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(file.Get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // The stack buffer has held pieces of the key file and is wiped on this way out as
            // well as at the end.
            OPENSSL_cleanse(buffer, sizeof buffer);
            return false;
        }
        AText.Append(std::string_view(buffer, static_cast<size_t>(n)));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

// Writes the whole file under a temporary name and renames it into place, so that a
// container is never left half written; the file is created with mode 0600.
bool WriteFileAtomic(const fs::path& APath, const std::string& AText) {
    fs::path temp = APath;
    temp += ".tmp";
    // A file left by an interrupted write would make the open with O_EXCL fail.
    unlink(temp.c_str());
    auto fail = [&temp] {
        // Saved because unlink may change errno, which the caller reads for the cause.
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
        return false;
    };
    TqnFileHandle file(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid()) return false;
    size_t done = 0;
    while (done < AText.size()) {
        const ssize_t n = write(file.Get(), AText.data() + done, AText.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        // write may take less than it was given, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the container's
    // name on an empty or partial file.
    if (fsync(file.Get()) != 0 || !file.Close()) return fail();
    if (rename(temp.c_str(), APath.c_str()) != 0) return fail();
    return true;
}

// The file: for each key a line "Key-Spec: n" followed by its PEM block.
std::map<int, TqnSecretText> SplitKeys(const std::string& AText) {
    std::map<int, TqnSecretText> keys;
    const std::string label = kKeySpecLabel;
    size_t pos = 0;
    while ((pos = AText.find(label, pos)) != std::string::npos) {
        // A label counts at the start of the text or right after a line break; anywhere else it is
        // part of a line and is skipped.
        if (pos != 0 && AText[pos - 1] != '\n') {
            pos += label.size();
            continue;
        }
        // atoi stops at the line break, so "Key-Spec: 2" gives 2. A label without a number gives
        // 0, which GenerateKey does not accept as a key spec.
        const int keySpec = std::atoi(AText.c_str() + pos + label.size());
        size_t begin = AText.find('\n', pos);
        if (begin == std::string::npos) break;
        // The search starts at the line break that ends the label line. With begin 11 and next 50
        // the block is the 39 characters from 12 to 50, its closing line break included.
        size_t next = AText.find("\n" + label, begin);
        const std::string_view block = std::string_view(AText).substr(
            begin + 1, next == std::string::npos ? std::string::npos : next - begin);
        TqnSecretText key(block.size() + 1);
        key.Append(block);
        // If a number occurs twice, the later block wins.
        keys[keySpec] = std::move(key);
        pos = begin;
    }
    return keys;
}

// Asked for by the PEM reader when the key is encrypted. Nothing here may prompt on a
// terminal (a server has none to wait on), so there is never a passphrase.
int NoPassphrase(char*, int, int, void* AAsked) {
    *static_cast<bool*>(AAsked) = true;
    return -1;
}

// AEncrypted has a meaning when the result is null: it tells a key that needs a passphrase from
// damaged data.
EvpPkeyPtr ParseKey(const std::string& APem, bool& AEncrypted) {
    AEncrypted = false;
    BioPtr bio(BIO_new_mem_buf(APem.data(), static_cast<int>(APem.size())));
    if (!bio) return nullptr;
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, &AEncrypted));
    // The reader can give up before it asks for a passphrase, in which case only the word in the
    // PEM text shows that the key is encrypted.
    if (!key && APem.find("ENCRYPTED") != std::string::npos) AEncrypted = true;
    return key;
}

bool KeyToPem(EVP_PKEY* AKey, TqnSecretText& APem) {
    BioPtr bio(BIO_new(BIO_s_secmem()));  // wiped when freed
    // No cipher is passed, so the PEM is unencrypted; GetUserKey has no passphrase with which to
    // read anything else back.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), AKey, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied before the BIO is freed on
    // return.
    long size = BIO_get_mem_data(bio.get(), &data);
    APem = TqnSecretText(static_cast<size_t>(size) + 1);
    APem.Append(std::string_view(data, static_cast<size_t>(size)));
    return true;
}

bool ValidKeySpec(int AKeySpec) { return AKeySpec == 1 || AKeySpec == 2; }

}  // namespace

// Takes name and path as they are; the checks are made in Acquire before it constructs the object.
TqnKeyContainer::TqnKeyContainer(TqnAcquired, std::string AName, std::string AProviderName, fs::path APath)
    : FName(std::move(AName)), FProviderName(std::move(AProviderName)), FPath(std::move(APath)) {}

// A blank provider shares the folder of the type's default provider. The type matters for a blank
// name alone: two types given the same provider name use the same folder.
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
    // Keeps the low four bits and sets the high ones to 4, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    // Keeps the low six bits and sets the top two to binary 10, so 0x12 becomes 0x92.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    // The text takes 38 characters and the closing zero. Braces, hex digits and dashes pass
    // through FileNameOf unchanged, so the file carries this very name.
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
    // Any flag other than CRYPT_NEWKEYSET is refused instead of being ignored.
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
    const bool create = (AFlags & CRYPT_NEWKEYSET) != 0;
    if (!PrepareFolders(folder, create)) {
        // A missing folder means the same to the caller as a missing container, so both give
        // NTE_BAD_KEYSET.
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    if (create) {
        // O_EXCL makes test and creation one step: of two callers with the same name one gets
        // NTE_EXISTS. The new file is empty, so GetUserKey reports NTE_NO_KEY until GenerateKey
        // has run.
        TqnFileHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.Valid()) {
            SetLastErrorCode(errno == EEXIST ? crypt::NTE_EXISTS : GetLastErrorCode());
            return nullptr;
        }
    } else {
        // Opened just to learn that a regular file is there and readable; the handle closes at the
        // end of the block and the keys are read later by path.
        TqnFileHandle file(OpenContainerFile(path));
        if (!file.Valid()) {
            SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
            return nullptr;
        }
    }
    auto container = std::make_unique<TqnKeyContainer>(TqnAcquired{}, AContainer, AProvider, std::move(path));
    container->FProviderType = AProviderType;
    return container;
}

bool TqnKeyContainer::Delete(const std::string& AContainer, const std::string& AProvider, int AProviderType) {
    // Applies the checks of folder and file before anything is removed, and a failure leaves its
    // error code for the caller. Objects acquired earlier for this container get NTE_BAD_KEYSET
    // from GetUserKey afterwards.
    auto container = Acquire(AContainer, AProvider, AProviderType, 0);
    if (!container) return false;
    if (unlink(container->Path().c_str()) != 0) {
        SetLastErrorCode(GetLastErrorCode());
        return false;
    }
    return true;
}

// Reads the file each time, so a key generated through another object for the same container is
// found. The caller owns the key returned.
EvpPkeyPtr TqnKeyContainer::GetUserKey(int AKeySpec) const {
    TqnSecretText text;
    if (!ReadFile(FPath, text)) {
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    auto keys = SplitKeys(text.Text());
    auto it = keys.find(AKeySpec);
    if (it == keys.end()) {
        SetLastErrorCode(crypt::NTE_NO_KEY);
        return nullptr;
    }
    bool encrypted = false;
    EvpPkeyPtr key = ParseKey(it->second.Text(), encrypted);
    if (!key && encrypted) {
        // The exception carries its own code. Errors left in the queue would be reported as the
        // cause of a later failure, since the oldest one is taken.
        ERR_clear_error();
        throw EqnCryptError("The key in container " + FName + " is encrypted and no passphrase is available",
                            crypt::NTE_BAD_KEY_STATE);
    }
    if (!key) SetLastCryptErrorFromOpenSsl(crypt::NTE_BAD_DATA);
    return key;
}

// Returns the key after it has been stored; when storing fails the new key is dropped and the
// result is null.
EvpPkeyPtr TqnKeyContainer::GenerateKey(int AKeySpec, std::uint32_t AFlags) {
    if (!ValidKeySpec(AKeySpec)) {
        SetLastErrorCode(crypt::NTE_BAD_ALGID);
        return nullptr;
    }
    // The upper 16 bits carry the key size: 0x08000000 asks for 2048 bits. Zero there selects
    // kDefaultKeyBits.
    unsigned bits = AFlags >> 16;
    if (bits == 0) bits = kDefaultKeyBits;
    EvpPkeyPtr key;
    if (FProviderType == PROV_EC_ECDSA_FULL) {
        // The one curve of this provider; the key size says nothing here.
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!key) {
            SetLastCryptErrorFromOpenSsl(crypt::NTE_BAD_FLAGS);
            return nullptr;
        }
    } else {
        EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* generated = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) != 1 ||
            EVP_PKEY_generate(context.get(), &generated) != 1) {
            SetLastCryptErrorFromOpenSsl(crypt::NTE_BAD_FLAGS);
            return nullptr;
        }
        // From here the smart pointer frees the key on each way out.
        key.reset(generated);
    }
    TqnSecretText old;
    if (!ReadFile(FPath, old)) {
        SetLastErrorCode(errno == ENOENT ? crypt::NTE_BAD_KEYSET : GetLastErrorCode());
        return nullptr;
    }
    // The other keys of the container are kept: a new signature key (2) leaves the exchange key
    // (1) in place.
    auto keys = SplitKeys(old.Text());
    TqnSecretText pem;
    if (!KeyToPem(key.get(), pem)) {
        SetLastCryptErrorFromOpenSsl();
        return nullptr;
    }
    keys[AKeySpec] = std::move(pem);
    std::size_t size = 0;
    // 32 covers the label line, 12 characters for "Key-Spec: 2" with its line break, and a line
    // break that may be added after the block, so the text need not grow while it is put together.
    for (const auto& [keySpec, block] : keys) size += block.Text().size() + 32;
    TqnSecretText text(size);
    for (const auto& [keySpec, block] : keys) {
        text.Append(kKeySpecLabel + std::to_string(keySpec) + "\n");
        text.Append(block.Text());
        // SplitKeys recognises a label only after a line break; without one the next key would be
        // read as part of this block.
        if (text.Text().back() != '\n') text.Append("\n");
    }
    // Until the rename inside succeeds the old file stays, so a failure here loses none of the
    // stored keys.
    if (!WriteFileAtomic(FPath, text.Text())) {
        SetLastErrorCode(GetLastErrorCode());
        return nullptr;
    }
    return key;
}

}  // namespace qn
