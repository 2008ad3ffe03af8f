// libFuzzer target for the command-line framing and the data-block end search.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/CommandFramingFuzz.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command/LineFraming.h"

namespace {

void Check(bool ACondition) {
    if (!ACondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 1) return 0;
    const std::size_t cut = AData[0];
    const std::string_view text(reinterpret_cast<const char*>(AData + 1), ASize - 1);

    // Lines taken one after the other: each ends at the first terminator behind its start,
    // holds none itself, and what is left holds no complete line.
    std::size_t start = 0;
    while (auto end = qn::framing::FindLineEnd(text.substr(start))) {
        const std::string_view line = text.substr(start, end->Stop);
        Check(line.find_first_of("\r\n") == std::string_view::npos);
        Check(end->Next > end->Stop && end->Next - end->Stop <= 2);
        const auto trimmed = qn::framing::TrimControls(line);
        Check(trimmed.empty() || (static_cast<unsigned char>(trimmed.front()) > 32 &&
                                  static_cast<unsigned char>(trimmed.back()) > 32));
        start += end->Next;
    }
    const std::string_view tail = text.substr(start);
    Check(tail.empty() || tail.find_first_of("\r\n") == std::string_view::npos ||
          tail.find_first_of("\r\n") == tail.size() - 1);

    // A search resumed after a first read finds the same end as one search over everything.
    const std::string_view first = text.substr(0, cut < text.size() ? cut : text.size());
    auto resumed = qn::framing::FindLineEnd(first);
    if (!resumed) resumed = qn::framing::FindLineEnd(text, qn::framing::LineScanResume(first));
    const auto whole = qn::framing::FindLineEnd(text);
    Check(resumed.has_value() == whole.has_value());
    if (whole) Check(resumed->Stop == whole->Stop && resumed->Next == whole->Next);

    // The block end is the first terminator, and resuming finds it too.
    for (bool atStart : {false, true}) {
        const std::size_t end = qn::framing::FindBlockEnd(text, 0, atStart);
        std::size_t expected = std::string_view::npos;
        if (atStart && text.substr(0, 3) == ".\r\n") {
            expected = 3;
        } else {
            for (std::size_t i = 0; i + 5 <= text.size(); ++i)
                if (text.substr(i, 5) == "\r\n.\r\n") {
                    expected = i + 5;
                    break;
                }
        }
        Check(end == expected);
        std::size_t again = qn::framing::FindBlockEnd(first, 0, atStart);
        if (again == std::string_view::npos)
            again = qn::framing::FindBlockEnd(text, qn::framing::BlockScanResume(first), atStart);
        Check(again == expected);
    }
    return 0;
}
