// libFuzzer target for the character-set translation and the text-stream line splitter: every
// known character set is tried in both directions, and the stream is read with fuzzer-chosen
// batch and size limits.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/TranslatorFuzz.cpp \
//     build-dir/mail/libqn_mail.a build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mail/StringsUtils.h"
#include "mail/Translator.h"
#include "platform/Stream.h"

namespace {

void Check(bool ACondition) {
    if (!ACondition) std::abort();
}

void Translate(std::string_view AText, std::string_view ACharSet, int ABufferSize) {
    (void)qn::TqnTranslator::GetString(AText, ACharSet);
    const qn::TqnByteArray bytes = qn::TqnTranslator::GetBytes(AText, ACharSet);
    const int count = qn::TqnTranslator::GetByteCount(AText, ACharSet);
    Check(count == static_cast<int>(bytes.size()));
    (void)qn::TqnTranslator::GetString(bytes, 0, static_cast<int>(bytes.size()), ACharSet);
    if (!bytes.empty()) {
        const int index = ABufferSize % static_cast<int>(bytes.size());
        (void)qn::TqnTranslator::GetString(bytes, index, static_cast<int>(bytes.size()) - index, ACharSet);
    }
    std::vector<char> buffer(static_cast<std::size_t>(ABufferSize));
    const int written = qn::TqnTranslator::GetBytes(AText, buffer.data(), ACharSet, ABufferSize);
    Check(written >= 0 && written <= ABufferSize);
    (void)qn::TqnTranslator::GetString(buffer.data(), written, ACharSet);
    (void)qn::TqnTranslator::TranslateTo(ACharSet, AText);
    (void)qn::TqnTranslator::TranslateFrom(ACharSet, AText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 4) return 0;
    const int bufferSize = AData[0];
    std::int32_t batch = static_cast<std::int8_t>(AData[1]);
    const std::int64_t maxBytes = static_cast<std::int8_t>(AData[2]);
    const bool continueLast = (AData[3] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(AData + 4), ASize - 4);

    for (const qn::TqnCharSetRecord& record : qn::TqnTranslator::CharSets()) Translate(text, record.Name, bufferSize);
    Translate(text, "utf-8", bufferSize);
    Translate(text, "", bufferSize);
    Translate(text, text.substr(0, 12), bufferSize);

    const std::u16string wide = qn::TqnTranslator::FromUtf8(text);
    (void)qn::TqnTranslator::ToUtf8(wide);
    for (int codePage : {0, 1251, 1252, 20866, 28591, 65001}) {
        const std::u16string w = qn::TqnTranslator::StringToWide(text, codePage);
        (void)qn::TqnTranslator::WideToString(w, codePage);
    }

    for (std::string_view charSet : {std::string_view(), std::string_view("utf-8"), std::string_view("koi8-r")}) {
        std::vector<std::string> lines;
        if (AData[3] & 2) lines.emplace_back("seed");
        qn::TqnStringsUtils utils(&lines, std::string(charSet));
        utils.SetBatchSize(batch);
        qn::TqnMemoryStream stream(text);
        utils.AddTextStream(stream, continueLast, maxBytes);
        qn::TqnMemoryStream again(text);
        utils.AddTextStream(again);
        utils.AddTextStr(text, continueLast);
        qn::TqnMemoryStream out;
        utils.SaveToStream(out);
    }
    return 0;
}
