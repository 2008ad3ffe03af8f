// libFuzzer target for the command-line framing and the data-block end test.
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
    const std::string_view text(reinterpret_cast<const char*>(AData), ASize);

    std::size_t covered = 0;
    const std::size_t kept = qn::framing::ForEachCompleteLine(text, [&](std::string_view ALine) {
        // Every line is a view inside the buffer, in order, without a terminator.
        Check(ALine.data() >= text.data() && ALine.data() + ALine.size() <= text.data() + text.size());
        Check(static_cast<std::size_t>(ALine.data() - text.data()) >= covered);
        Check(ALine.find_first_of("\r\n") == std::string_view::npos);
        covered = static_cast<std::size_t>(ALine.data() - text.data()) + ALine.size();
        const auto trimmed = qn::framing::TrimControls(ALine);
        Check(trimmed.empty() || (static_cast<unsigned char>(trimmed.front()) > 32 &&
                                  static_cast<unsigned char>(trimmed.back()) > 32));
    });
    Check(kept <= text.size());
    Check((kept == 0) == (text.empty() || qn::framing::EndsWithCompleteLine(text)));
    Check(covered <= text.size() - kept);

    // The kept tail holds no complete line of its own: the next read continues it.
    const std::string_view tail = text.substr(text.size() - kept);
    bool tailHadLine = false;
    Check(qn::framing::ForEachCompleteLine(tail, [&](std::string_view) { tailHadLine = true; }) == tail.size());
    Check(!tailHadLine);

    const bool complete = qn::framing::EndsWithBlockTerminator(text);
    const bool expected = text.size() == 3 ? text == ".\r\n"
                                           : text.size() >= 5 && text.substr(text.size() - 5) == "\r\n.\r\n";
    Check(complete == expected);
    return 0;
}
