#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The text of a received data block in the form it is stored in: every line followed by CR LF.
// Up to MemoryLimit bytes it stays in memory; a longer text goes to an unnamed temporary file in
// the spool folder, written in chunks of MemoryLimit bytes, and only the part not written yet
// stays in memory. So a block holds at most MemoryLimit bytes of memory whatever its size or
// the shape of its lines, and a short one never touches the disk.
//
// Not thread-safe: the connection's reader builds it, then the command that received it reads it.
class TqnDataBlock {
public:
    static constexpr std::size_t cDefaultMemoryLimit = 128 * 1024;

    // ASpoolFolder empty: $TMPDIR, or /tmp without it.
    explicit TqnDataBlock(std::string ASpoolFolder = std::string(), std::size_t AMemoryLimit = cDefaultMemoryLimit);
    ~TqnDataBlock();
    TqnDataBlock(TqnDataBlock&& AOther) noexcept;
    TqnDataBlock& operator=(TqnDataBlock&& AOther) noexcept;
    TqnDataBlock(const TqnDataBlock&) = delete;
    TqnDataBlock& operator=(const TqnDataBlock&) = delete;

    // The lines, each followed by CR LF.
    static TqnDataBlock FromLines(const std::vector<std::string>& ALines);

    // Appends AText; with AReplaceNuls its NUL bytes become spaces. Raises EqnException when
    // the spool file cannot be made or written.
    void Append(std::string_view AText, bool AReplaceNuls = false);
    std::int64_t Size() const { return FFileSize + static_cast<std::int64_t>(FPending.size()); }
    bool Empty() const { return Size() == 0; }
    // Part of the text is in the spool file.
    bool Spilled() const { return FFile >= 0; }

    // Calls AOnChunk with the text in order, in pieces of at most MemoryLimit bytes (a piece is
    // valid during its call only); stops early when AOnChunk returns false.
    void ForEachChunk(const std::function<bool(std::string_view AChunk)>& AOnChunk) const;
    // Writes AHead and then the text at the file position of AFd; the spooled part is copied by
    // the kernel where it can. APath names AFd in errors (EqnException).
    void WriteTo(int AFd, std::string_view AHead, const std::string& APath) const;
    // The whole text, or its lines without their CR LF: both hold all of it in memory.
    std::string Text() const;
    std::vector<std::string> Lines() const;

private:
    void OpenSpool();
    // Writes FPending and then AMore to the spool file; FPending is empty afterwards.
    void WritePending(std::string_view AMore);

    std::string FSpoolFolder;
    std::size_t FMemoryLimit;
    std::string FPending;  // the text after the spooled part (all of it while there is no file)
    int FFile = -1;
    std::int64_t FFileSize = 0;
};

}  // namespace qn
