/*
 * Stores a text that may outgrow memory: bytes collect in FPending, and once they pass
 * FMemoryLimit they move to a file in order. Append drives this, with OpenSpool choosing the file
 * once and WritePending emptying memory into it, so the text is the file's FFileSize bytes after
 * FHeadSize, followed by FPending. Appending goes through the file's own position, while reading
 * back uses explicit offsets, so a block can be read between appends without disturbing where the
 * next bytes land. ForEachChunk gives that order to Text, Lines and the fallback in WriteTo.
 */
#include "command/DataBlock.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace qn {

namespace {

[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& APath, int AErrno) {
    throw EqnException(AWhat + " \"" + APath + "\": " + GetSystemErrorText(AErrno), AErrno);
}

// Jumps from NUL to NUL with memchr, so text without one costs a single scan. After a NUL in the
// last byte the remaining length is 0 and memchr ends the loop.
void ReplaceNuls(char* AText, std::size_t ASize) {
    for (char* end = AText + ASize; (AText = static_cast<char*>(std::memchr(AText, '\0', end - AText)));) *AText++ = ' ';
}

// Writes all of the pieces to AFd.
void WriteAll(int AFd, iovec* APieces, int ACount, const std::string& APath) {
    while (ACount > 0) {
        const ssize_t written = ::writev(AFd, APieces, ACount);
        if (written < 0) {
            // A signal came before anything was written, so the same pieces are simply tried
            // again.
            if (errno == EINTR) continue;
            RaiseFileError("Cannot write file", APath, errno);
        }
        // writev may stop early. With pieces of 5 and 10 bytes and 8 written, the first is
        // dropped, 3 is left, and the second shrinks to its last 7 bytes. The caller's iovec array
        // is changed on the way. Because the test is >=, empty pieces are dropped too, even after
        // a write of 0 bytes.
        auto left = static_cast<std::size_t>(written);
        while (ACount > 0 && left >= APieces->iov_len) {
            left -= APieces->iov_len;
            ++APieces;
            --ACount;
        }
        if (ACount > 0) {
            APieces->iov_base = static_cast<char*>(APieces->iov_base) + left;
            APieces->iov_len -= left;
        }
    }
}

void WriteAll(int AFd, std::string_view AText, const std::string& APath) {
    iovec piece{const_cast<char*>(AText.data()), AText.size()};
    WriteAll(AFd, &piece, AText.empty() ? 0 : 1, APath);
}

}  // namespace

// The limit is at least 1 so that Append can always move a byte into memory; with 0, a text
// holding NULs to replace would loop forever.
TqnDataBlock::TqnDataBlock(std::string ASpoolFolder, std::size_t AMemoryLimit)
    : FSpoolFolder(std::move(ASpoolFolder)), FMemoryLimit(std::max<std::size_t>(AMemoryLimit, 1)) {}

TqnDataBlock::~TqnDataBlock() {
    if (FFile >= 0) ::close(FFile);
}

// Taking the descriptor and leaving -1 keeps both destructors from closing the same file. The
// sizes are reset along with it, so the source is an empty block.
TqnDataBlock::TqnDataBlock(TqnDataBlock&& AOther) noexcept
    : FSpoolFolder(std::move(AOther.FSpoolFolder)),
      FMemoryLimit(AOther.FMemoryLimit),
      FPending(std::move(AOther.FPending)),
      FFile(std::exchange(AOther.FFile, -1)),
      FFileSize(std::exchange(AOther.FFileSize, 0)),
      FHeadSize(std::exchange(AOther.FHeadSize, 0)),
      FWrittenBack(std::exchange(AOther.FWrittenBack, 0)),
      FOnSpill(std::exchange(AOther.FOnSpill, nullptr)),
      FTargetHead(std::exchange(AOther.FTargetHead, std::string())),
      FTargetPlace(std::exchange(AOther.FTargetPlace, std::string())),
      FTargetTaken(std::exchange(AOther.FTargetTaken, false)) {
    // A moved-from string has unspecified content, and Size() of the source counts it.
    AOther.FPending.clear();
}

TqnDataBlock& TqnDataBlock::operator=(TqnDataBlock&& AOther) noexcept {
    if (this != &AOther) {
        // The file held so far is closed before its descriptor is overwritten; the self-assignment
        // test above keeps a block from closing its own text.
        if (FFile >= 0) ::close(FFile);
        FSpoolFolder = std::move(AOther.FSpoolFolder);
        FMemoryLimit = AOther.FMemoryLimit;
        FPending = std::move(AOther.FPending);
        AOther.FPending.clear();
        FFile = std::exchange(AOther.FFile, -1);
        FFileSize = std::exchange(AOther.FFileSize, 0);
        FHeadSize = std::exchange(AOther.FHeadSize, 0);
        FWrittenBack = std::exchange(AOther.FWrittenBack, 0);
        FOnSpill = std::exchange(AOther.FOnSpill, nullptr);
        FTargetHead = std::exchange(AOther.FTargetHead, std::string());
        FTargetPlace = std::exchange(AOther.FTargetPlace, std::string());
        FTargetTaken = std::exchange(AOther.FTargetTaken, false);
    }
    return *this;
}

TqnDataBlock TqnDataBlock::FromLines(const std::vector<std::string>& ALines) {
    TqnDataBlock block;
    for (const auto& line : ALines) {
        block.Append(line);
        block.Append("\r\n");
    }
    return block;
}

void TqnDataBlock::OpenSpool(std::string_view AMore, bool AReplaceNuls) {
    // The event is cleared before it is called, so it is asked once even if it throws or gives no
    // file.
    if (const TqnSpillTargetEvent event = std::exchange(FOnSpill, nullptr)) {
        TqnSpillTarget target;
        try {
            // The block's first bytes, as many as its memory part holds.
            std::string first = FPending;
            // Only the bytes from AMore are searched for NULs, since those in FPending were
            // handled by their own Append. With a limit of 10 and 4 bytes pending, at most 6 come
            // from AMore.
            const std::size_t at = first.size();
            first.append(AMore.substr(0, FMemoryLimit - std::min(FMemoryLimit, at)));
            if (AReplaceNuls) ReplaceNuls(first.data() + at, first.size() - at);
            target = event(first);
        } catch (const std::exception&) {
            // The spool folder serves as well.
        }
        if (target.Fd >= 0) {
            try {
                WriteAll(target.Fd, target.Head, "spool file");
            } catch (const EqnException&) {
                ::close(target.Fd);
                // A file with a partial head is of no use. FPending has not been touched yet, so
                // the spool folder can still take the whole text.
                target.Fd = -1;
            }
        }
        if (target.Fd >= 0) {
            FFile = target.Fd;
            FHeadSize = static_cast<std::int64_t>(target.Head.size());
            FTargetHead = std::move(target.Head);
            FTargetPlace = target.Place.empty() ? std::string(".") : std::move(target.Place);
            FPending.reserve(FMemoryLimit);
            return;
        }
    }
    std::string folder = FSpoolFolder;
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
    }
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only errors that can mean O_TMPFILE is unsupported lead to the named file; others, such as a
    // missing folder, are raised below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one that is removed at once is just as private.
        std::string path = folder + (folder.back() == '/' ? "" : "/") + ".qn-spool-XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd < 0) RaiseFileError("Cannot create a spool file in", folder, errno);
    FFile = fd;
    FPending.reserve(FMemoryLimit);
}

void TqnDataBlock::WritePending(std::string_view AMore) {
    iovec pieces[2] = {{FPending.data(), FPending.size()}, {const_cast<char*>(AMore.data()), AMore.size()}};
    // Empty pieces are left out: with nothing pending the array starts at AMore, and with both
    // empty the count is 0.
    int first = FPending.empty() ? 1 : 0;
    const int count = AMore.empty() ? 1 - first : 2 - first;
    WriteAll(FFile, pieces + first, count, "spool file");
    FFileSize += static_cast<std::int64_t>(FPending.size() + AMore.size());
    FPending.clear();
    if (!FTargetPlace.empty()) StartWriteBack();
}

void TqnDataBlock::StartWriteBack() {
    // A target file is flushed before the message is answered. Sent to the disk as the text
    // comes in, it leaves that flush the last stretch to write instead of all of it, and no
    // more of it waits in memory than one step. A spool file is never flushed: it stays out.
    constexpr std::int64_t cStep = 1024 * 1024;
    constexpr std::int64_t cPage = 4096;
    const std::int64_t end = (FHeadSize + FFileSize) / cPage * cPage;  // a part page is written again
    // For example, a head of 100 and 1,100,000 bytes of text round down to 1,097,728, which is
    // over the step, so that range is sent and the last 2,372 bytes wait for a later call.
    if (end - FWrittenBack < cStep) return;
    // Only a hint: what it does not start, the flush writes.
    (void)::sync_file_range(FFile, FWrittenBack, end - FWrittenBack, SYNC_FILE_RANGE_WRITE);
    FWrittenBack = end;
}

void TqnDataBlock::Append(std::string_view AText, bool AReplaceNuls) {
    while (!AText.empty()) {
        if (FFile < 0) {
            // A text of exactly the limit still stays in memory; the next byte opens the file.
            if (FPending.size() + AText.size() <= FMemoryLimit) {
                const std::size_t at = FPending.size();
                FPending.append(AText);
                if (AReplaceNuls) ReplaceNuls(FPending.data() + at, AText.size());
                return;
            }
            OpenSpool(AText, AReplaceNuls);
        }
        // A piece of a chunk's size or more goes to the file straight from the caller.
        if (AText.size() >= FMemoryLimit - FPending.size() &&
            (!AReplaceNuls || !std::memchr(AText.data(), '\0', AText.size()))) {
            // This path cannot replace NULs, as the caller's bytes are read-only; text that needs
            // it goes through FPending below.
            WritePending(AText);
            return;
        }
        // If memory was exactly full when the file was opened, this is 0: nothing is added, the
        // full part is written, and the next round has room.
        const std::size_t take = std::min(AText.size(), FMemoryLimit - FPending.size());
        const std::size_t at = FPending.size();
        FPending.append(AText.substr(0, take));
        if (AReplaceNuls) ReplaceNuls(FPending.data() + at, take);
        AText.remove_prefix(take);
        // Flushing as soon as the part is full keeps FPending below the limit once there is a
        // file, so the subtractions above cannot wrap around.
        if (FPending.size() >= FMemoryLimit) WritePending({});
    }
}

void TqnDataBlock::ForEachChunk(const std::function<bool(std::string_view AChunk)>& AOnChunk) const {
    if (FFileSize > 0) {
        std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(FFileSize, FMemoryLimit)), '\0');
        for (std::int64_t offset = 0; offset < FFileSize;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(FFileSize - offset, buffer.size()));
            const ssize_t got = ::pread(FFile, buffer.data(), want, FHeadSize + offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) RaiseFileError("Cannot read file", "spool file", errno);
            if (got == 0) throw EqnException("The spool file is shorter than its text");
            offset += got;
            // A short read is passed on as a smaller piece. Stopping here skips the part in memory
            // as well.
            if (!AOnChunk(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
        }
    }
    if (!FPending.empty()) AOnChunk(FPending);
}

void TqnDataBlock::WriteTo(int AFd, std::string_view AHead, const std::string& APath) const {
    if (FFileSize == 0) {
        iovec pieces[2] = {{const_cast<char*>(AHead.data()), AHead.size()}, {const_cast<char*>(FPending.data()), FPending.size()}};
        WriteAll(AFd, pieces, 2, APath);
        return;
    }
    WriteAll(AFd, AHead, APath);
    // The text lies after the target's head in the file.
    loff_t from = FHeadSize;
    while (from - FHeadSize < FFileSize) {
        const ssize_t copied = ::copy_file_range(FFile, &from, AFd, nullptr,
                                                 static_cast<std::size_t>(FHeadSize + FFileSize - from), 0);
        // The kernel has advanced both from and the position of AFd, so the loop goes on where the
        // copy stopped.
        if (copied > 0) continue;
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF)
            RaiseFileError("Cannot write file", APath, errno);
        // Between file systems the kernel may not copy: through memory then, a chunk at a time.
        const std::int64_t offset = from - FHeadSize;
        bool stop = false;
        std::int64_t at = 0;
        ForEachChunk([&](std::string_view AChunk) {
            const std::int64_t end = at + static_cast<std::int64_t>(AChunk.size());
            // Skips what the kernel already copied. With offset 300 and chunks of 256, the first
            // is passed over and the second is written from its byte 44.
            if (end > offset && at < FFileSize) {
                const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(offset - at, 0));
                const auto upTo = static_cast<std::size_t>(std::min<std::int64_t>(end, FFileSize) - at);
                WriteAll(AFd, AChunk.substr(skip, upTo - skip), APath);
            }
            at = end;
            // Stopping at the end of the file part keeps FPending out of this loop; it is written
            // once, after it.
            stop = at >= FFileSize;
            return !stop;
        });
        from = FHeadSize + FFileSize;
    }
    WriteAll(AFd, FPending, APath);
}

void TqnDataBlock::CompleteTargetFile() const {
    if (TargetFile() < 0) throw EqnException("The block has no target file");
    std::string_view rest = FPending;
    std::int64_t at = FHeadSize + FFileSize;
    while (!rest.empty()) {
        // pwrite leaves the file position alone, so a later Append overwrites these same bytes,
        // and calling this twice gives the same file.
        const ssize_t written = ::pwrite(FFile, rest.data(), rest.size(), at);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) RaiseFileError("Cannot write file", FTargetPlace, errno);
        rest.remove_prefix(static_cast<std::size_t>(written));
        at += written;
    }
}

std::string TqnDataBlock::Text() const {
    std::string text;
    text.reserve(static_cast<std::size_t>(Size()));
    ForEachChunk([&](std::string_view AChunk) {
        text += AChunk;
        return true;
    });
    return text;
}

std::vector<std::string> TqnDataBlock::Lines() const {
    std::vector<std::string> lines;
    std::string line;
    // Kept outside the callback, with line, so a CR LF split between two chunks still ends a line.
    // A lone CR or LF stays in the text: "a\rb\r\n" is one line, "a\rb".
    bool cr = false;
    ForEachChunk([&](std::string_view AChunk) {
        for (const char c : AChunk) {
            if (cr && c == '\n') {
                line.pop_back();
                lines.push_back(std::move(line));
                line.clear();
                cr = false;
                continue;
            }
            line += c;
            cr = c == '\r';
        }
        return true;
    });
    // Text after the last CR LF becomes a final line; a text ending in CR LF adds no empty one.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace qn
