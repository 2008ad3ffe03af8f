/*
 * Turns bytes into base64, quoted-printable or UUencode text and back, stream to stream, or copies
 * them unchanged. Encode and Decode measure what is left of the source and pick the codec by
 * FEncodeMethod; the string functions wrap their text in memory streams, converted through
 * FCharSet, and go through the same two calls. The codecs pull bytes from a buffered reader and
 * push them into a buffered writer, which has to be flushed at the end of each run; base64
 * decoding works in a batch buffer of its own instead. Progress is reported in source bytes.
 */
#include "mail/Encoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "mail/Translator.h"

namespace qn {

namespace {

constexpr std::int64_t kPieceSize = 65536;
constexpr const char* kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kCR = 13;
constexpr int kLF = 10;

// The table has an entry for each byte value, so input can index it unchecked. Entries must be
// signed, since -1 marks a byte outside the alphabet; '=' is one of those, so the decoder has to
// filter it out before the lookup.
constexpr std::array<std::int8_t, 256> MakeBase64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kBase64Values = MakeBase64Table();

int HexValue(int ACh) {
    if (ACh >= '0' && ACh <= '9') return ACh - '0';
    if (ACh >= 'A' && ACh <= 'F') return ACh - 'A' + 10;
    if (ACh >= 'a' && ACh <= 'f') return ACh - 'a' + 10;
    return -1;
}

// The rest of a stream, read in pieces; Peek and Next give -1 at the end.
class TqnPieceReader {
public:
    explicit TqnPieceReader(TqnStream& AStream) : FStream(AStream), FBuffer(kPieceSize) {}

    // Looks at the next byte without using it up, refilling the buffer only when its last byte has
    // been taken. Bytes come back as 0 to 255, so a 0xFF byte can't be mistaken for the end marker
    // -1.
    int Peek() {
        if (FIndex == FLength && !Fill()) return -1;
        return FBuffer[static_cast<std::size_t>(FIndex)];
    }
    int Next() {
        const int ch = Peek();
        if (ch >= 0) {
            ++FIndex;
            ++FConsumed;
        }
        return ch;
    }
    // Counts the bytes handed out by Next, which is what progress needs: the stream's own position
    // runs ahead by whatever is still buffered.
    std::int64_t Consumed() const { return FConsumed; }

private:
    bool Fill() {
        FIndex = 0;
        // A negative result from Read is treated like the end of the data.
        FLength = std::max<std::int64_t>(FStream.Read(FBuffer.data(), kPieceSize), 0);
        return FLength > 0;
    }

    TqnStream& FStream;
    std::vector<std::uint8_t> FBuffer;
    std::int64_t FIndex = 0;
    std::int64_t FLength = 0;
    std::int64_t FConsumed = 0;
};

// Output collected in pieces; Flush writes what is left.
class TqnPieceWriter {
public:
    explicit TqnPieceWriter(TqnStream& AStream) : FStream(AStream) { FBuffer.reserve(kPieceSize + 8); }

    void Put(char ACh) {
        FBuffer.push_back(ACh);
        if (static_cast<std::int64_t>(FBuffer.size()) >= kPieceSize) Flush();
    }
    // Takes the int values that the reader returns and keeps their low eight bits.
    void Put(int ACh) { Put(static_cast<char>(ACh)); }
    void Put(std::string_view AText) {
        for (char ch : AText) Put(ch);
    }
    // The class has no destructor that does this, so a codec that returns without calling it loses
    // the output still buffered. With an empty buffer it does nothing.
    void Flush() {
        if (!FBuffer.empty()) FStream.Write(FBuffer);
        FBuffer.clear();
    }

private:
    TqnStream& FStream;
    std::string FBuffer;
};

// H + (H * c) div 1000 + 1 without overflow for any stream size.
std::int64_t Base64ProgressStep(std::int64_t AHalf, std::int64_t AStep) {
    // Splitting the half into thousands and a remainder keeps the product small. With a half of
    // 2500 and step 3 this is 2500 + 2 * 3 + 1500 / 1000 + 1 = 2508, the same as computing 2500 *
    // 3 / 1000 directly.
    return AHalf + (AHalf / 1000) * AStep + ((AHalf % 1000) * AStep) / 1000 + 1;
}

}  // namespace

std::int64_t TqnEncoder::GetLineLength() const {
    switch (FEncodeMethod) {
        case TqnEncodeMethod::cmQuotedPrintable:
            return std::clamp(FCharsPerLine, 4, 132);
        case TqnEncodeMethod::cmBase64: {
            // The result must stay a multiple of four, because EncodeBase64 takes three quarters
            // of it as the bytes per line and relies on whole groups.
            if (FCharsPerLine < 64) return 64;
            // CharsPerLine / 4 + 0.25 to the nearest integer, a half to the even neighbour. Near
            // the top of CharsPerLine's range the result passes 2^31, hence the wide type.
            const std::int64_t quarters = std::int64_t{FCharsPerLine} + 1;
            // For 76 there are 77 quarters, so 19 groups with rest 1, and the length stays 76. For
            // 78 the rest is 3 and the length becomes 80. A rest of 2 is the half: 73 goes down to
            // 72 (18 groups is even), 77 goes up to 80 (19 is odd).
            std::int64_t groups = quarters / 4;
            const std::int64_t rest = quarters % 4;
            if (rest > 2 || (rest == 2 && (groups & 1) != 0)) ++groups;
            return groups * 4;
        }
        case TqnEncodeMethod::cmUUEncode:
            return std::clamp(FCharsPerLine, 3, 132);
        default:
            return FCharsPerLine < 1 ? 76 : FCharsPerLine;
    }
}

void TqnEncoder::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

// Works from the current position to the end, not from the start of the source. With nothing left
// it returns before any output or progress report, so the codecs can count on ACount being at
// least 1.
void TqnEncoder::Encode(TqnStream& ASource, TqnStream& ADestination) {
    const std::int64_t count = ASource.Size() - ASource.Position();
    if (count <= 0) return;
    switch (FEncodeMethod) {
        case TqnEncodeMethod::cmQuotedPrintable:
            return EncodeQuotedPrintable(ASource, ADestination, count);
        case TqnEncodeMethod::cmBase64:
            return EncodeBase64(ASource, ADestination, count);
        case TqnEncodeMethod::cmUUEncode:
            return EncodeUU(ASource, ADestination, count);
        case TqnEncodeMethod::cmNone:
        case TqnEncodeMethod::cm8Bit:
            return Copy(ASource, ADestination, count);
    }
    // Reached only when FEncodeMethod holds a value that none of the cases names.
    throw EqnEncoderError("Unsupported format.", -1);
}

void TqnEncoder::Decode(TqnStream& ASource, TqnStream& ADestination) {
    const std::int64_t count = ASource.Size() - ASource.Position();
    if (count <= 0) return;
    switch (FEncodeMethod) {
        case TqnEncodeMethod::cmQuotedPrintable:
            return DecodeQuotedPrintable(ASource, ADestination, count);
        case TqnEncodeMethod::cmBase64:
            return DecodeBase64(ASource, ADestination, count);
        case TqnEncodeMethod::cmUUEncode:
            return DecodeUU(ASource, ADestination, count);
        case TqnEncodeMethod::cmNone:
        case TqnEncodeMethod::cm8Bit:
            return Copy(ASource, ADestination, count);
    }
    throw EqnEncoderError("Unsupported format.", -1);
}

void TqnEncoder::Copy(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    ADestination.CopyFrom(ASource, ACount);
    DoProgress(ACount, ACount);
}

// --- Base64 ------------------------------------------------------------------------------------

void TqnEncoder::EncodeBase64(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    // Without line breaks the whole input counts as one line. Otherwise a length of 76 characters
    // holds 57 bytes.
    const std::int64_t lineBytes = FSuppressCrlf ? ACount : GetLineLength() * 3 / 4;
    const std::int64_t lines = (ACount + lineBytes - 1) / lineBytes;
    // The exact output length, with breaks between lines but none after the last. For 100 bytes at
    // 57 a line there are 2 lines, so 4 * 34 + 2 = 138 characters.
    const std::int64_t total = 4 * ((ACount + 2) / 3) + (FSuppressCrlf ? 0 : 2 * (lines - 1));
    // Zero for outputs under 1000 characters, which switches the intermediate reports off.
    const std::int64_t stepSize = total / 1000;
    const std::int64_t half = ACount / 2;
    std::int64_t steps = 0;
    std::int64_t index = 0;

    TqnPieceReader reader(ASource);
    TqnPieceWriter writer(ADestination);
    auto put = [&](char ACh) {
        // Up to a thousand progress reports while the characters are produced.
        if (stepSize > 0 && index > steps * stepSize) {
            // The reported value is an estimate from the characters produced, starting just above
            // half of ACount. Values that reach ACount are held back, so that the closing call
            // alone reports completion.
            const std::int64_t done = Base64ProgressStep(half, steps);
            if (done < ACount) DoProgress(done, ACount);
            ++steps;
        }
        writer.Put(ACh);
        ++index;
    };

    std::uint8_t group[3];
    int inGroup = 0;
    std::int64_t inLine = 0;
    for (int ch = reader.Next(); ch >= 0; ch = reader.Next()) {
        // The break is written only once another byte has arrived, so the output never ends with
        // one.
        if (inLine == lineBytes) {
            // Line lengths are multiples of three, so a line never ends inside a group.
            if (!FSuppressCrlf) {
                put('\r');
                put('\n');
            }
            inLine = 0;
        }
        group[inGroup++] = static_cast<std::uint8_t>(ch);
        ++inLine;
        if (inGroup == 3) {
            // Three bytes of 8 bits become four values of 6 bits. "Man" is 77, 97, 110 and gives
            // 19, 22, 5, 46, which is "TWFu".
            put(kBase64Alphabet[group[0] >> 2]);
            put(kBase64Alphabet[((group[0] & 3) << 4) | (group[1] >> 4)]);
            put(kBase64Alphabet[((group[1] & 15) << 2) | (group[2] >> 6)]);
            put(kBase64Alphabet[group[2] & 63]);
            inGroup = 0;
        }
    }
    // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
    // gives "TQ==" and "Ma" gives "TWE=". A complete last group needs nothing more.
    if (inGroup == 1) {
        put(kBase64Alphabet[group[0] >> 2]);
        put(kBase64Alphabet[(group[0] & 3) << 4]);
        put('=');
        put('=');
    } else if (inGroup == 2) {
        put(kBase64Alphabet[group[0] >> 2]);
        put(kBase64Alphabet[((group[0] & 3) << 4) | (group[1] >> 4)]);
        put(kBase64Alphabet[(group[1] & 15) << 2]);
        put('=');
    }
    writer.Flush();
    DoProgress(ACount, ACount);
}

void TqnEncoder::DecodeBase64(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    const std::int64_t batchSize = std::min<std::int64_t>(FBatchSize, ACount);
    // Cleared on each run and tested before each read, so setting it ends the loop only after the
    // current batch has been written and reported.
    FStopped = false;
    if (batchSize <= 0) return;

    std::vector<std::uint8_t> batch(static_cast<std::size_t>(batchSize));
    // The state is the number of characters seen in the current group, and the accumulator holds
    // the bits not yet written. Both live outside the read loop because a group may be split
    // between two batches.
    int state = 0;
    std::uint8_t accumulator = 0;
    std::int64_t read = 0;
    while (!FStopped) {
        const std::int64_t n = ASource.Read(batch.data(), batchSize);
        if (n <= 0) break;
        read += n;
        // Decoded bytes go into the front of the batch: they never overtake the input.
        std::size_t written = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint8_t ch = batch[static_cast<std::size_t>(i)];
            // Padding is skipped like white space wherever it stands and doesn't reset the state.
            // An incomplete last group simply leaves its spare bits unwritten.
            if (ch == kCR || ch == kLF || ch == ' ' || ch == '=') continue;
            const int value = kBase64Values[ch];
            if (value < 0) {
                // With epStop the bytes decoded from this batch are lost, while earlier batches
                // are already in the destination. Otherwise decoding ends here without an error,
                // and what came before the bad symbol is still written below.
                if (FErrorProcessing == TqnEncodeErrorProcessing::epStop)
                    throw EqnEncoderError("Wrong symbols in source stream.", -2);
                FStopped = true;
                break;
            }
            // The casts to a byte cut off bits already used, and the additions only fill bits that
            // are zero. For "TWFu" the values 19, 22, 5, 46 give 76 + 1 = 77, then 96 + 1 = 97,
            // then 64 + 46 = 110.
            switch (state) {
                case 0:
                    accumulator = static_cast<std::uint8_t>(value << 2);
                    state = 1;
                    break;
                case 1:
                    batch[written++] = static_cast<std::uint8_t>(accumulator + (value >> 4));
                    accumulator = static_cast<std::uint8_t>(value << 4);
                    state = 2;
                    break;
                case 2:
                    batch[written++] = static_cast<std::uint8_t>(accumulator + (value >> 2));
                    accumulator = static_cast<std::uint8_t>(value << 6);
                    state = 3;
                    break;
                default:
                    batch[written++] = static_cast<std::uint8_t>(accumulator + value);
                    state = 0;
                    break;
            }
        }
        if (written > 0) ADestination.Write(batch.data(), static_cast<std::int64_t>(written));
        DoProgress(read, ACount);
    }
}

// --- Quoted-Printable ------------------------------------------------------------------------

void TqnEncoder::EncodeQuotedPrintable(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    const int width = static_cast<int>(GetLineLength());  // at most 132
    TqnPieceReader reader(ASource);
    TqnPieceWriter writer(ADestination);
    auto putEscape = [&writer](int AByte) {
        char text[4];
        std::snprintf(text, sizeof text, "=%2.2X", static_cast<unsigned>(AByte));
        writer.Put(std::string_view(text, 3));
    };

    int column = 0;
    while (reader.Peek() >= 0) {
        // Checked before each byte, leaving room for an escape of three characters and the "=" of
        // the soft break. At width 76 a break comes once the column passes 70, so a line holds at
        // most 73 characters plus the "=".
        if (!FSuppressCrlf && column > width - 6) {
            writer.Put("=\r\n");
            column = 0;
            DoProgress(reader.Consumed(), ACount);
        }
        const int ch = reader.Next();
        // Only a CR LF pair passes as a real line break. A lone CR is escaped here as =0D, and a
        // lone LF falls through to the last branch as =0A.
        if (ch == kCR) {
            if (reader.Peek() == kLF) {
                reader.Next();
                writer.Put("\r\n");
                column = 0;
                DoProgress(reader.Consumed(), ACount);
            } else {
                // The byte after a lone CR is read again as a byte of its own.
                putEscape(kCR);
                column += 3;
            }
        } else if ((ch >= 32 && ch <= 60) || (ch >= 62 && ch <= 126)) {
            writer.Put(ch);
            ++column;
        } else {
            putEscape(ch);
            column += 3;
        }
    }
    writer.Flush();
    DoProgress(reader.Consumed(), ACount);
}

void TqnEncoder::DecodeQuotedPrintable(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    TqnPieceReader reader(ASource);
    TqnPieceWriter writer(ADestination);
    bool inEscape = false;
    bool haveHigh = false;
    int high = 0;
    // Each pass handles the breaks in front of a line and then the line itself. They must wait
    // until the next pass, because only the end of the previous line tells whether the first of
    // them is a soft break.
    for (;;) {
        // The line breaks before the line: CR LF counts once, a lone CR or LF once each.
        int breaks = 0;
        for (int ch = reader.Peek(); ch == kCR || ch == kLF; ch = reader.Peek()) {
            reader.Next();
            if (ch == kCR && reader.Peek() == kLF) reader.Next();
            ++breaks;
        }
        if (inEscape) {
            // A line that ended inside an escape (the soft break "=") joins the next one.
            if (breaks > 0) --breaks;
            inEscape = false;
            haveHigh = false;
        }
        for (int i = 0; i < breaks; ++i) writer.Put("\r\n");

        for (int ch = reader.Peek(); ch >= 0 && ch != kCR && ch != kLF; ch = reader.Peek()) {
            reader.Next();
            if (inEscape) {
                const int value = HexValue(ch);
                if (value >= 0 && !haveHigh) {
                    high = value;
                    haveHigh = true;
                } else if (value >= 0) {
                    // For "=3D" the digits 3 and 13 give 61, the "=" character.
                    writer.Put(static_cast<char>((high << 4) | value));
                    inEscape = haveHigh = false;
                } else {
                    writer.Put('=');
                    writer.Put(ch);
                    inEscape = haveHigh = false;
                }
            } else if (ch == '=') {
                inEscape = true;
            } else {
                writer.Put(ch);
            }
        }
        DoProgress(reader.Consumed(), ACount);
        if (reader.Peek() < 0) break;
    }
    writer.Flush();
}

// --- UUencode ----------------------------------------------------------------------------------

namespace {

// Zero becomes a backquote instead of a space. The decoder subtracts 32 and masks with 63, so both
// characters read back as zero.
char UUChar(int AValue) {
    const int value = AValue & 63;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

}  // namespace

void TqnEncoder::EncodeUU(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    const std::int64_t lineBytes = FSuppressCrlf ? ACount : GetLineLength() * 3 / 4;
    // One line more than the full ones, for the remainder. An exact multiple gets a line with
    // count zero: 114 bytes at 57 a line give lines of 57, 57 and 0.
    const std::int64_t lines = ACount / lineBytes + 1;
    TqnPieceReader reader(ASource);
    TqnPieceWriter writer(ADestination);
    std::int64_t remaining = ACount;
    std::int64_t lastLine = 0;
    for (std::int64_t line = 0; line < lines; ++line) {
        const std::int64_t n = std::min(lineBytes, remaining);
        remaining -= n;
        lastLine = n;
        writer.Put(UUChar(static_cast<int>(n & 63)));
        for (std::int64_t done = 0; done < n;) {
            int group[3] = {0, 0, 0};
            const int take = static_cast<int>(std::min<std::int64_t>(3, n - done));
            // Next gives -1 if the source ends before the size measured at the start; zero is used
            // instead, since -1 would set all bits of the group.
            for (int i = 0; i < take; ++i) group[i] = std::max(reader.Next(), 0);
            done += take;
            writer.Put(UUChar(group[0] >> 2));
            writer.Put(UUChar(((group[0] & 3) << 4) | (group[1] >> 4)));
            // A short last group gets only the characters its bytes need, two for one byte and
            // three for two. The decoder relies on the line's count, not on padding.
            if (take > 1) writer.Put(UUChar(((group[1] & 15) << 2) | (group[2] >> 6)));
            if (take > 2) writer.Put(UUChar(group[2] & 63));
        }
        if (!FSuppressCrlf && n == lineBytes) writer.Put("\r\n");
        DoProgress(reader.Consumed(), ACount);
    }
    if (!FSuppressCrlf) {
        // The loop ends only full lines with a break, so the shorter last line gets its break
        // here, ahead of the closing zero-count line.
        if (lastLine < lineBytes) writer.Put("\r\n");
        writer.Put("`\r\n");
    }
    writer.Flush();
}

void TqnEncoder::DecodeUU(TqnStream& ASource, TqnStream& ADestination, std::int64_t ACount) {
    DoProgress(0, ACount);
    // Only the count and at most 85 values of a line matter; the rest of a long line is skipped.
    constexpr std::size_t kKeep = 90;
    TqnPieceReader reader(ASource);
    TqnPieceWriter writer(ADestination);
    std::string line;
    std::int64_t lineStart = 0;
    bool firstContent = true;

    // Decodes the line kept so far; false once a zero count ends the data.
    auto decodeLine = [&](std::int64_t AEndOffset) {
        // A "begin" header is recognized only as the first line that isn't empty; later lines are
        // taken as data.
        const bool skip = firstContent && line.compare(0, 5, "begin") == 0;
        firstContent = false;
        if (!skip) {
            // The first character holds the byte count of the line: "M" is 77 - 32 = 45, and a
            // backquote gives 0.
            const int n = (static_cast<unsigned char>(line[0]) - 32) & 63;
            const int expected = 4 * n / 3;
            if (expected == 0) return false;
            int values[88] = {};
            // One value more than expected is fetched because the division rounds down: one byte
            // needs two values, but 4 * 1 / 3 is 1. The largest count, 63, makes 85 values, which
            // fit in the array.
            const int available = std::min<int>(expected + 1, static_cast<int>(line.size()) - 1);
            for (int i = 0; i < available; ++i) {
                values[i] = (static_cast<unsigned char>(line[static_cast<std::size_t>(i) + 1]) - 32) & 63;
                DoProgress(lineStart + i + 1, ACount);
            }
            // Values the line lacks count as zero; the count alone decides the byte number.
            for (int j = 0; j < n; ++j) {
                // Four values make three bytes. In "#0V%T" the count is 3 and the values 16, 54,
                // 5, 52 give 67, 97, 116, which is "Cat".
                const int* v = values + 4 * (j / 3);
                switch (j % 3) {
                    case 0: writer.Put(static_cast<char>((v[0] << 2) | (v[1] >> 4))); break;
                    case 1: writer.Put(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2))); break;
                    default: writer.Put(static_cast<char>(((v[2] & 3) << 6) | v[3])); break;
                }
            }
        }
        DoProgress(AEndOffset, ACount);
        return true;
    };

    for (int ch = reader.Next(); ch >= 0; ch = reader.Next()) {
        const std::int64_t offset = reader.Consumed() - 1;
        const bool lineBreak = ch == kCR || ch == kLF;
        if (!lineBreak) {
            if (line.empty()) lineStart = offset;
            if (line.size() < kKeep) line.push_back(static_cast<char>(ch));
        }
        const bool last = reader.Peek() < 0;
        // Requiring some content skips blank lines and lets CR LF work as one break, as the LF
        // finds the line already cleared. Testing for the last byte decodes a final line that has
        // no break.
        if ((lineBreak || last) && !line.empty()) {
            // A zero count stops the reading, so whatever follows it, such as an "end" line, is
            // never looked at.
            if (!decodeLine(offset)) break;
            line.clear();
        }
    }
    writer.Flush();
}

// --- text forms --------------------------------------------------------------------------------

std::string TqnEncoder::EncodeString(std::string_view ASource) {
    // The characters become bytes of FCharSet before encoding, so the same text gives different
    // output under different character sets.
    TqnMemoryStream source(TqnTranslator::GetBytes(ASource, FCharSet));
    return EncodeStream(source);
}

std::string TqnEncoder::EncodeStream(TqnStream& ASource) {
    TqnMemoryStream destination;
    Encode(ASource, destination);
    if (destination.Size() == 0) return {};
    return TqnTranslator::GetString(destination.View(), FCharSet);
}

std::string TqnEncoder::DecodeString(std::string_view ASource) {
    TqnMemoryStream destination;
    DecodeToStream(ASource, destination);
    if (destination.Size() == 0) return {};
    return TqnTranslator::GetString(destination.View(), FCharSet);
}

// The decoded bytes go out as they are; unlike DecodeString, this doesn't translate them from
// FCharSet, which suits binary content.
void TqnEncoder::DecodeToStream(std::string_view ASource, TqnStream& ADestination) {
    TqnMemoryStream source(TqnTranslator::GetBytes(ASource, FCharSet));
    Decode(source, ADestination);
}

// Uses a temporary encoder with its default settings apart from the method and the suppressed line
// breaks, so the result isn't wrapped.
std::string TqnEncoder::EncodeText(std::string_view AText, TqnEncodeMethod AMethod) {
    TqnEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    encoder.SetSuppressCrlf(true);
    return encoder.EncodeString(AText);
}

std::string TqnEncoder::EncodeStreamText(TqnStream& ASource, TqnEncodeMethod AMethod) {
    TqnEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    encoder.SetSuppressCrlf(true);
    return encoder.EncodeStream(ASource);
}

// Line-break suppression isn't set here, since none of the decoders looks at it.
std::string TqnEncoder::DecodeText(std::string_view AText, TqnEncodeMethod AMethod) {
    TqnEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    return encoder.DecodeString(AText);
}

void TqnEncoder::DecodeTextToStream(std::string_view AText, TqnStream& ADestination, TqnEncodeMethod AMethod) {
    TqnEncoder encoder;
    encoder.SetEncodeMethod(AMethod);
    encoder.DecodeToStream(AText, ADestination);
}

}  // namespace qn
