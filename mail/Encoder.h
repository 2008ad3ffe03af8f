#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

enum class TqnEncodeMethod : std::int32_t {
    cmNone = 0,
    cmQuotedPrintable = 1,
    cmBase64 = 2,
    cmUUEncode = 3,
    cm8Bit = 4
};

// What the Base64 decoder does with a byte outside its alphabet.
enum class TqnEncodeErrorProcessing : std::int32_t { epStop = 0, epContinue = 1 };

// -1: "Unsupported format."; -2: "Wrong symbols in source stream."
class EqnEncoderError : public EqnException {
public:
    using EqnException::EqnException;
};

// Transfer encodings of Internet mail (Base64, Quoted-Printable, UUencode) stream to stream.
// Every operation streams in pieces of at most 64 KiB, so large inputs need bounded memory.
// One thread at a time per instance; the class-level text functions use a private instance
// per call and may run on many threads at once.
class TqnEncoder {
public:
    TqnEncoder() = default;
    virtual ~TqnEncoder() = default;
    TqnEncoder(const TqnEncoder&) = delete;
    TqnEncoder& operator=(const TqnEncoder&) = delete;

    // Properties.
    TqnEncodeMethod EncodeMethod() const { return FEncodeMethod; }
    void SetEncodeMethod(TqnEncodeMethod AValue) { FEncodeMethod = AValue; }
    std::int32_t CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(std::int32_t AValue) { FCharsPerLine = AValue; }
    bool SuppressCrlf() const { return FSuppressCrlf; }
    void SetSuppressCrlf(bool AValue) { FSuppressCrlf = AValue; }
    // Bytes read per batch by the Base64 decoder; 0 or below decodes nothing.
    std::int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(std::int32_t AValue) { FBatchSize = AValue; }
    bool AllowESC() const { return FAllowESC; }
    void SetAllowESC(bool AValue) { FAllowESC = AValue; }
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
    TqnEncodeErrorProcessing ErrorProcessing() const { return FErrorProcessing; }
    void SetErrorProcessing(TqnEncodeErrorProcessing AValue) { FErrorProcessing = AValue; }

    TqnProgressEvent OnProgress;

    // The output line length the current method uses for CharsPerLine.
    std::int64_t GetLineLength() const;

    // Read ASource from its position to its end and append to ADestination; nothing at all
    // (no progress either) when no byte is left. Raise EqnEncoderError.
    void Encode(TqnStream& ASource, TqnStream& ADestination);
    void Decode(TqnStream& ASource, TqnStream& ADestination);

    // Text forms: text becomes bytes and back through the translator with CharSet.
    std::string EncodeString(std::string_view ASource);
    std::string EncodeStream(TqnStream& ASource);
    std::string DecodeString(std::string_view ASource);
    void DecodeToStream(std::string_view ASource, TqnStream& ADestination);

    // With a temporary encoder of the defaults and AMethod; the encoders write one line.
    static std::string EncodeText(std::string_view AText, TqnEncodeMethod AMethod);
    static std::string EncodeStreamText(TqnStream& ASource, TqnEncodeMethod AMethod);
    static std::string DecodeText(std::string_view AText, TqnEncodeMethod AMethod);
    static void DecodeTextToStream(std::string_view AText, TqnStream& ADestination, TqnEncodeMethod AMethod);

protected:
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

private:
    void Copy(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void EncodeBase64(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void DecodeBase64(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void EncodeQuotedPrintable(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void DecodeQuotedPrintable(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void EncodeUU(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);
    void DecodeUU(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount);

    TqnEncodeMethod FEncodeMethod = TqnEncodeMethod::cmBase64;
    std::int32_t FCharsPerLine = 76;
    bool FSuppressCrlf = false;
    std::int32_t FBatchSize = 8192;
    bool FAllowESC = false;
    std::string FCharSet;
    TqnEncodeErrorProcessing FErrorProcessing = TqnEncodeErrorProcessing::epStop;
    bool FStopped = false;  // set when epContinue ends Base64 decoding early
};

}  // namespace qn
