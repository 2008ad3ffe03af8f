/*
 * Converts text between numbered code pages and UTF-16 through iconv, with a shortcut that copies
 * pure ASCII unchanged. Other text goes through a converter cached per thread, code page and
 * direction. Conversion does not fail on bad input or a missing converter: each loop writes '?'
 * for what it cannot convert, steps over it and goes on.
 */
#include "platform/CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace qn {

namespace {

// Relaxed access is enough because the number stands alone and no other data is published with it.
std::atomic<int> GSystemCodePage{1252};

// Owns one iconv descriptor.
class TqnIconv {
public:
    TqnIconv(const std::string& ATo, const std::string& AFrom) : FHandle(iconv_open(ATo.c_str(), AFrom.c_str())) {}
    ~TqnIconv() {
        if (Valid()) iconv_close(FHandle);
    }
    TqnIconv(const TqnIconv&) = delete;
    TqnIconv& operator=(const TqnIconv&) = delete;

    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Handle() const { return FHandle; }
    // Null buffers put the descriptor back into its initial shift state without converting
    // anything.
    void ResetState() { iconv(FHandle, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t FHandle;
};

// iconv_open is costly and descriptors are not thread-safe: keep one per thread and direction.
TqnIconv& Converter(int ACodePage, bool AToWide) {
    thread_local std::map<std::pair<int, bool>, TqnIconv> cache;
    auto key = std::make_pair(ACodePage, AToWide);
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto name = CodePageName(ACodePage);
        // A failed open is cached as well, so an unknown code page is not looked up again on each
        // call. Map nodes do not move, so the returned reference stays valid when later entries
        // are added. Naming the byte order keeps iconv from writing a byte order mark.
        it = cache.try_emplace(key, AToWide ? std::string("UTF-16LE") : name, AToWide ? name : std::string("UTF-16LE"))
                 .first;
    }
    // An earlier conversion may have stopped in the middle of a sequence, and its state must not
    // leak into this text.
    it->second.ResetState();
    return it->second;
}

bool IsAscii(std::string_view AText) {
    for (unsigned char c : AText)
        if (c >= 0x80) return false;
    return true;
}

bool IsAscii(std::u16string_view AText) {
    for (char16_t c : AText)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

int GetSystemCodePage() { return GSystemCodePage.load(std::memory_order_relaxed); }
void SetSystemCodePage(int ACodePage) { GSystemCodePage.store(ACodePage, std::memory_order_relaxed); }

std::string CodePageName(int ACodePage) {
    if (ACodePage == CP_UTF8) return "UTF-8";
    if (ACodePage == 20127) return "ASCII";
    // The part number is the distance from 28590, so 28605 gives ISO-8859-15.
    if (ACodePage >= 28591 && ACodePage <= 28606) return "ISO-8859-" + std::to_string(ACodePage - 28590);
    if (ACodePage == 20866) return "KOI8-R";
    if (ACodePage == 21866) return "KOI8-U";
    return "CP" + std::to_string(ACodePage);
}

std::u16string CodePageToWide(std::string_view AText, int ACodePage) {
    std::u16string result;
    if (IsAscii(AText)) {
        result.assign(AText.begin(), AText.end());
        return result;
    }
    auto& conv = Converter(ACodePage, true);
    result.resize(AText.size() * 2 + 4);  // UTF-16 units: at most 2 per byte
    char* in = const_cast<char*>(AText.data());
    size_t inLeft = AText.size();
    char* out = reinterpret_cast<char*>(result.data());
    size_t outLeft = result.size() * sizeof(char16_t);
    while (inLeft > 0) {
        if (!conv.Valid()) {
            // No converter: keep ASCII, mark the rest unknown.
            unsigned char c = static_cast<unsigned char>(*in);
            char16_t u = c < 0x80 ? c : u'?';
            std::memcpy(out, &u, sizeof u);
            out += sizeof u, outLeft -= sizeof u, ++in, --inLeft;
            continue;
        }
        // Even when it fails, iconv moves the pointers past what it has converted, so in stands at
        // the offending byte and the code below replaces just that byte.
        if (iconv(conv.Handle(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;  // cannot happen with the size above
        // EILSEQ / EINVAL: an unmappable or cut-off byte becomes '?'.
        char16_t u = u'?';
        std::memcpy(out, &u, sizeof u);
        out += sizeof u, outLeft -= sizeof u, ++in, --inLeft;
        conv.ResetState();
    }
    // The buffer was sized for the worst case; out marks the real end, counted here in UTF-16
    // units.
    result.resize(static_cast<size_t>(reinterpret_cast<char16_t*>(out) - result.data()));
    return result;
}

std::string WideToCodePage(std::u16string_view AText, int ACodePage) {
    std::string result;
    if (IsAscii(AText)) {
        result.assign(AText.begin(), AText.end());
        return result;
    }
    auto& conv = Converter(ACodePage, false);
    result.resize(AText.size() * 4 + 8);  // UTF-8, the widest target: at most 3 bytes per unit
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(AText.data()));
    size_t inLeft = AText.size() * sizeof(char16_t);
    char* out = result.data();
    size_t outLeft = result.size();
    while (inLeft > 0) {
        if (conv.Valid() && iconv(conv.Handle(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
        if (conv.Valid() && errno == E2BIG) break;
        // Unmappable character, lone surrogate or no converter: one '?' per character.
        char16_t u;
        // Copied with memcpy because in is a byte pointer.
        std::memcpy(&u, in, sizeof u);
        size_t skip = sizeof u;
        if (!conv.Valid() && u < 0x80) {
            *out = static_cast<char>(u);
        } else {
            // Stays 0 at the end of the input, so a high surrogate there counts as lone and skips
            // 2 bytes. A full pair such as D83D DE00 skips 4 and gives one '?', not two.
            char16_t next = 0;
            if (inLeft >= 2 * sizeof u) std::memcpy(&next, in + sizeof u, sizeof next);
            if (u >= 0xD800 && u < 0xDC00 && next >= 0xDC00 && next < 0xE000) skip *= 2;
            *out = '?';
        }
        ++out, --outLeft;
        in += skip, inLeft -= skip;
        if (conv.Valid()) conv.ResetState();
    }
    result.resize(static_cast<size_t>(out - result.data()));
    return result;
}

}  // namespace qn
