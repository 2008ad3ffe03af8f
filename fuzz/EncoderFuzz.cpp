// libFuzzer target for the encoder's decoders: the input is decoded as Base64 (both error
// modes, a fuzzer-chosen batch size), Quoted-Printable and UUencode, and encoded and decoded
// again in each form, which must give the input back.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/EncoderFuzz.cpp \
//     build-dir/mail/libqn_mail.a build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/Encoder.h"
#include "platform/Stream.h"

namespace {

using qn::TqnEncodeMethod;

void Check(bool ACondition) {
    if (!ACondition) std::abort();
}

struct Settings {
    std::int32_t BatchSize;
    std::int32_t CharsPerLine;
    bool SuppressCrlf;
};

std::string Run(bool AEncode, TqnEncodeMethod AMethod, std::string_view AInput, const Settings& ASettings,
                qn::TqnEncodeErrorProcessing AErrors = qn::TqnEncodeErrorProcessing::epContinue) {
    qn::TqnEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    encoder.SetBatchSize(ASettings.BatchSize);
    encoder.SetCharsPerLine(ASettings.CharsPerLine);
    encoder.SetSuppressCrlf(ASettings.SuppressCrlf);
    encoder.SetErrorProcessing(AErrors);
    std::int64_t last = 0;
    encoder.OnProgress = [&last, &AInput](void*, std::int64_t ADone, std::int64_t ATotal) {
        Check(ATotal == static_cast<std::int64_t>(AInput.size()));
        Check(ADone >= 0 && ADone <= ATotal);
        last = ADone;
    };
    qn::TqnMemoryStream source(AInput);
    qn::TqnMemoryStream destination;
    if (AEncode)
        encoder.Encode(source, destination);
    else
        encoder.Decode(source, destination);
    return destination.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 3) return 0;
    const Settings settings{1 + AData[0] % 64, static_cast<std::int8_t>(AData[1]) + 64, (AData[2] & 1) != 0};
    const std::string_view input(reinterpret_cast<const char*>(AData + 3), ASize - 3);
    const Settings whole{8192, 76, false};

    // Base64: a fuzzer-chosen batch size decodes like the default one; epStop raises only
    // where epContinue stops early.
    const std::string lenient = Run(false, TqnEncodeMethod::cmBase64, input, settings);
    Check(lenient == Run(false, TqnEncodeMethod::cmBase64, input, whole));
    Check(lenient.size() <= input.size() * 3 / 4 + 1);
    try {
        const std::string strict =
            Run(false, TqnEncodeMethod::cmBase64, input, settings, qn::TqnEncodeErrorProcessing::epStop);
        Check(strict == lenient);
    } catch (const qn::EqnEncoderError& E) {
        Check(E.ErrorNumber() == -2);
    }
    (void)Run(false, TqnEncodeMethod::cmQuotedPrintable, input, settings);
    (void)Run(false, TqnEncodeMethod::cmUUEncode, input, settings);

    for (TqnEncodeMethod method : {TqnEncodeMethod::cmBase64, TqnEncodeMethod::cmQuotedPrintable,
                                   TqnEncodeMethod::cmUUEncode}) {
        // A UUencode line count wraps above 63 bytes (lines of CharsPerLine 85 and more, or one
        // line for everything); such lines cannot come back whole.
        const std::size_t lineBytes = settings.SuppressCrlf
                                          ? input.size()
                                          : static_cast<std::size_t>(std::clamp(settings.CharsPerLine, 3, 132) * 3 / 4);
        if (method == TqnEncodeMethod::cmUUEncode && std::min(lineBytes, input.size()) > 63) continue;
        const std::string encoded = Run(true, method, input, settings);
        Check(Run(false, method, encoded, settings) == input);
    }
    return 0;
}
