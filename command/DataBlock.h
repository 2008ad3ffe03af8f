#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Where a block that outgrows its memory writes the rest of its text instead of the spool
// folder: a file of its maker's, for example the unnamed file the text is going to be stored
// as, which then needs no copy. Head is written at the start of the file, before the text.
struct TqnSpillTarget {
    int Fd = -1;        // an open, readable and writable file; the block owns it once handed over
    std::string Head;   // what the file starts with
    std::string Place;  // the maker's own note of where the file lies
};
// Asked once, when the block first outgrows its memory, with its first bytes (as many as the
// memory part holds); a target without a file leaves the block to the spool folder.
using TqnSpillTargetEvent = std::function<TqnSpillTarget(std::string_view AFirstBytes)>;

// The text of a received data block in the form it is stored in: every line followed by CR LF.
// Up to MemoryLimit bytes it stays in memory; a longer text goes to an unnamed temporary file in
// the spool folder (or its maker's file, see TqnSpillTarget), written in chunks of MemoryLimit
// bytes, and only the part not written yet stays in memory. So a block holds at most
// MemoryLimit bytes of memory whatever its size or the shape of its lines, and a short one
// never touches the disk. A maker's file, which is flushed once the block is whole, is sent to
// the disk a megabyte at a time as it grows; a spool file is left to the page cache.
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

    // Where the text goes once it outgrows memory (none: the spool folder). Called on the
    // reader's thread during Append; cleared once asked, and by SetOnSpill(nullptr).
    void SetOnSpill(TqnSpillTargetEvent AEvent) { FOnSpill = std::move(AEvent); }
    // The maker's file the text went to (-1: none, the text is in memory or the spool folder),
    // with what it starts with and the maker's note of where it lies.
    int TargetFile() const { return FTargetPlace.empty() ? -1 : FFile; }
    const std::string& TargetHead() const { return FTargetHead; }
    const std::string& TargetPlace() const { return FTargetPlace; }
    // True the first time only: the target file may become one stored copy, and no second.
    bool TakeTargetFile() const { return TargetFile() >= 0 && !std::exchange(FTargetTaken, true); }
    // Writes the text still in memory at the end of the target file, so that it holds the head
    // and the whole text; the block stays as it is. Raises EqnException when it cannot.
    void CompleteTargetFile() const;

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
    // AMore, AReplaceNuls: the text being appended, which the spill target's maker sees after
    // what is in memory.
    void OpenSpool(std::string_view AMore, bool AReplaceNuls);
    // Writes FPending and then AMore to the spool file; FPending is empty afterwards.
    void WritePending(std::string_view AMore);
    // Has the disk take what a target file holds so far, without waiting for it.
    void StartWriteBack();

    std::string FSpoolFolder;
    std::size_t FMemoryLimit;
    std::string FPending;  // the text after the spooled part (all of it while there is no file)
    int FFile = -1;
    std::int64_t FFileSize = 0;   // bytes of the text in the file
    std::int64_t FHeadSize = 0;   // bytes before the text in the file (a target's head)
    std::int64_t FWrittenBack = 0;  // bytes at the start of a target file sent to the disk
    TqnSpillTargetEvent FOnSpill;
    std::string FTargetHead;
    std::string FTargetPlace;     // empty: the file, if any, is a spool file
    mutable bool FTargetTaken = false;
};

}  // namespace qn
