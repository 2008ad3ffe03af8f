#include "app/WritableFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/Exception.h"

namespace qn {

namespace {

[[noreturn]] void Refuse(const std::string& AWhat, const std::string& AFolder, const std::string& AReason) {
    throw EqnException("Cannot write the " + AWhat + " folder " + AFolder + ": " + AReason);
}

// 0 when a file could be made in AFolder, else the errno of the attempt.
int ProbeFile(const std::string& AFolder) {
    // An unnamed file leaves nothing behind even if the process dies here.
    int fd = open(AFolder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    // A file system without unnamed files: a named one, removed at once.
    std::string name = AFolder + (AFolder.ends_with('/') ? "" : "/") + ".qnsmtpd-write-check-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    unlink(name.c_str());
    return 0;
}

}  // namespace

void EnsureWritableFolder(const std::string& AWhat, const std::string& AFolder) {
    if (AFolder.empty()) Refuse(AWhat, "''", "no folder given");
    std::error_code error;
    const std::filesystem::path path(AFolder);
    if (!std::filesystem::is_directory(path, error)) {
        std::filesystem::create_directories(path, error);
        if (error) Refuse(AWhat, AFolder, error.message());
        if (!std::filesystem::is_directory(path, error)) Refuse(AWhat, AFolder, std::strerror(ENOTDIR));
    }
    if (const int code = ProbeFile(AFolder); code != 0) Refuse(AWhat, AFolder, std::strerror(code));
}

}  // namespace qn
