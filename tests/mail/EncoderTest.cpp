#include "mail/Encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qn {
namespace {

using M = TqnEncodeMethod;

// A caller's encoder keeps its line length, batch size and error settings, but its method is
// overwritten. Without one, a fresh encoder with default settings is used. If coding throws, the
// partial output is lost with the local stream, so tests that need it use streams of their own.
std::string Code(bool AEncode, M AMethod, const std::string& AInput, TqnEncoder* AEncoder = nullptr) {
    TqnEncoder local;
    TqnEncoder& encoder = AEncoder ? *AEncoder : local;
    encoder.SetEncodeMethod(AMethod);
    TqnMemoryStream source(AInput);
    TqnMemoryStream destination;
    if (AEncode)
        encoder.Encode(source, destination);
    else
        encoder.Decode(source, destination);
    return destination.ToString();
}

std::string Encode(M AMethod, const std::string& AInput) { return Code(true, AMethod, AInput); }
std::string Decode(M AMethod, const std::string& AInput) { return Code(false, AMethod, AInput); }

// The seed fixes the data: std::mt19937 gives the same sequence on every platform, so a failure
// can be repeated.
std::string Bytes(std::size_t ACount, unsigned ASeed) {
    std::mt19937 random(ASeed);
    std::string bytes(ACount, '\0');
    for (char& ch : bytes) ch = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(EncoderTest, LineLengthPerMethod) {
    struct Case {
        M Method;
        std::int32_t CharsPerLine;
        std::int64_t Length;
    } cases[] = {
        {M::cmBase64, 76, 76},  {M::cmBase64, 77, 80},  {M::cmBase64, 78, 80}, {M::cmBase64, 79, 80},
        {M::cmBase64, 80, 80},  {M::cmBase64, 81, 80},  {M::cmBase64, 82, 84}, {M::cmBase64, 85, 88},
        {M::cmBase64, 63, 64},  {M::cmBase64, -5, 64},  {M::cmBase64, 64, 64}, {M::cmQuotedPrintable, 1, 4},
        {M::cmQuotedPrintable, 200, 132},               {M::cmQuotedPrintable, 76, 76},
        {M::cmUUEncode, 0, 3},  {M::cmUUEncode, 500, 132},                     {M::cmNone, 0, 76},
        {M::cm8Bit, 10, 10},
        // The top of the range: Base64 rounds past 2^31.
        {M::cmBase64, INT32_MAX, 2147483648LL},  {M::cmBase64, INT32_MAX - 1, 2147483648LL},
        {M::cmBase64, INT32_MAX - 3, 2147483644LL}, {M::cmQuotedPrintable, INT32_MAX, 132},
        {M::cmUUEncode, INT32_MAX, 132},           {M::cmNone, INT32_MAX, INT32_MAX},
    };
    for (const auto& c : cases) {
        TqnEncoder encoder;
        encoder.SetEncodeMethod(c.Method);
        encoder.SetCharsPerLine(c.CharsPerLine);
        EXPECT_EQ(encoder.GetLineLength(), c.Length) << static_cast<int>(c.Method) << " " << c.CharsPerLine;
    }
}

TEST(EncoderTest, Base64Lines) {
    const std::string data = Bytes(200, 1);
    const std::string lines = Encode(M::cmBase64, data);
    // 57 input bytes per 76-character line, CR LF between lines and none after the last.
    ASSERT_EQ(lines.size(), 76u * 3 + 40 + 2 * 3);
    for (std::size_t line = 0; line < 3; ++line) EXPECT_EQ(lines.substr(78 * line + 76, 2), "\r\n");
    EXPECT_EQ(lines.find("\r\n", 78 * 3), std::string::npos);

    TqnEncoder wide;
    wide.SetCharsPerLine(77);
    EXPECT_EQ(Code(true, M::cmBase64, data, &wide).find("\r\n"), 80u);
    // Lines longer than any input: one line, the same as without line breaks.
    for (std::int32_t chars : {INT32_MAX, INT32_MAX - 2, 1 << 30}) {
        TqnEncoder widest;
        widest.SetCharsPerLine(chars);
        EXPECT_EQ(Code(true, M::cmBase64, data, &widest), TqnEncoder::EncodeText(data, M::cmBase64)) << chars;
    }

    EXPECT_EQ(TqnEncoder::EncodeText(data, M::cmBase64).find('\r'), std::string::npos);
    EXPECT_EQ(TqnEncoder::EncodeText("Username:", M::cmBase64), "VXNlcm5hbWU6");
    EXPECT_EQ(TqnEncoder::EncodeText("a", M::cmBase64), "YQ==");
    EXPECT_EQ(TqnEncoder::EncodeText("ab", M::cmBase64), "YWI=");
    EXPECT_EQ(TqnEncoder::DecodeText(lines, M::cmBase64), data);
}

TEST(EncoderTest, Base64DecodingSkipsBreaksSpacesAndPadding) {
    // Padding is skipped wherever it stands; the end of the text closes the last group. "YQ" holds
    // 12 bits, enough for one byte, while "Y" holds six and gives nothing.
    const struct {
        const char* Text;
        const char* Bytes;
    } cases[] = {
        {"UGFz\r\nc3dv\ncmQ6", "Password:"}, {"UG Fz=c3d=v cmQ6==", "Password:"}, {"YQ", "a"},
        {"YQ=\r\n=", "a"}, {"Y", ""}, {"", ""}, {"====", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TqnEncoder::DecodeText(c.Text, M::cmBase64), c.Bytes) << c.Text;

    // The state carries over from batch to batch, wherever their boundaries fall.
    const std::string data = Bytes(1000, 2);
    const std::string text = Encode(M::cmBase64, data);
    // Most of these sizes are no multiple of four, so groups are split between batches. 4096 is
    // more than the 1370 characters of text and takes them in one go.
    for (int batch : {1, 2, 3, 5, 77, 4096}) {
        TqnEncoder encoder;
        encoder.SetBatchSize(batch);
        EXPECT_EQ(Code(false, M::cmBase64, text, &encoder), data) << batch;
    }
}

TEST(EncoderTest, Base64WrongSymbol) {
    try {
        // Spaces and line breaks are skipped, but a tab counts as a wrong symbol.
        TqnEncoder::DecodeText("UGFz\tc3dvcmQ6", M::cmBase64);
        FAIL() << "no error";
    } catch (const EqnEncoderError& E) {
        EXPECT_STREQ(E.what(), "Wrong symbols in source stream.");
        EXPECT_EQ(E.ErrorNumber(), -2);
    }
    TqnEncoder lenient;
    lenient.SetErrorProcessing(TqnEncodeErrorProcessing::epContinue);
    // epContinue suppresses the exception, not the stop: "UGFz" gives "Pas" and everything after
    // the tab is dropped.
    EXPECT_EQ(Code(false, M::cmBase64, "UGFz\tc3dvcmQ6", &lenient), "Pas");
    EXPECT_EQ(Code(false, M::cmBase64, "UGFzc3dvcmQ6", &lenient), "Password:");  // the stop is cleared again

    // Under epStop the batches decoded before the bad one are already written.
    TqnEncoder batched;
    // Batches of four characters: "UGFz" and "c3dv" are decoded to "Passwo" and written before the
    // third batch throws.
    batched.SetBatchSize(4);
    TqnMemoryStream source(std::string("UGFzc3dv\x01mQ6"));
    TqnMemoryStream destination;
    EXPECT_THROW(batched.Decode(source, destination), EqnEncoderError);
    EXPECT_EQ(destination.ToString(), "Passwo");
}

TEST(EncoderTest, QuotedPrintableEncoding) {
    // A CR LF pair passes as a line break, but a lone CR or LF is data and is escaped: in
    // "a\r\r\nb" the first CR becomes =0D and the pair stays. Tabs are escaped although spaces are
    // not, even before a break.
    const struct {
        std::string Bytes;
        std::string Text;
    } cases[] = {
        {"a\tb", "a=09b"},
        {"1=2", "1=3D2"},
        {"x\ny", "x=0Ay"},
        {"\x7F\xE9\xFF", "=7F=E9=FF"},
        {"line \r\nnext", "line \r\nnext"},
        {"a\rb", "a=0Db"},
        {"a\r\r\nb", "a=0D\r\nb"},
        {"end\r", "end=0D"},
        {"~ <>", "~ <>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(M::cmQuotedPrintable, c.Bytes), c.Text) << c.Bytes;

    // Soft breaks keep every line within 74 characters, the "=" included, and decode away.
    const std::string data = Bytes(3000, 3);
    const std::string text = Encode(M::cmQuotedPrintable, data);
    std::size_t start = 0;
    int softBreaks = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        EXPECT_LE(end - start, 74u);
        // An equals sign in the data is written as =3D, so one right before a break can only be a
        // soft break.
        if (end > start && text[end - 1] == '=') ++softBreaks;
        start = end + 2;
    }
    EXPECT_GT(softBreaks, 10);
    EXPECT_EQ(Decode(M::cmQuotedPrintable, text), data);
    // Plain letters break after 71, so the "=" has index 71.
    EXPECT_EQ(Encode(M::cmQuotedPrintable, std::string(100, 'a')).substr(71, 3), "=\r\n");

    TqnEncoder oneLine;
    // Without line breaks the soft "=" goes too, and all 100 letters stay on one line.
    oneLine.SetSuppressCrlf(true);
    EXPECT_EQ(Code(true, M::cmQuotedPrintable, std::string(100, 'a'), &oneLine), std::string(100, 'a'));
}

TEST(EncoderTest, QuotedPrintableDecoding) {
    // A broken escape yields "=" and the character that broke it: "=4G" gives "=G" without the 4.
    // A line break after "=" or inside an escape joins the lines, and an escape cut off by the end
    // is dropped. A lone CR or LF becomes CR LF.
    const struct {
        std::string Text;
        std::string Bytes;
    } cases[] = {
        {"=3D", "="},
        {"a=3db=E9", "a=b\xE9"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak=\r\n\r\nnext", "softbreak\r\nnext"},
        {"=G", "=G"},
        {"=4G", "=G"},
        {"==41", "==41"},
        {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
        {"\r\n\r\nx", "\r\n\r\nx"},
        {"tail=", "tail"},
        {"tail=4", "tail"},
        {"x=4\r\ny", "xy"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(M::cmQuotedPrintable, c.Text), c.Bytes) << c.Text;
}

TEST(EncoderTest, UUEncoding) {
    // The first character is the byte count plus 32, here 35 for '#'. The data ends with a line of
    // count zero, written as a backtick rather than a space.
    EXPECT_EQ(Encode(M::cmUUEncode, "abc"), "#86)C\r\n`\r\n");
    // One byte takes two characters, and the group is not filled up to four.
    EXPECT_EQ(Encode(M::cmUUEncode, "a"), "!80\r\n`\r\n");
    EXPECT_EQ(Encode(M::cmUUEncode, std::string(3, '\0')), "#````\r\n`\r\n");

    const std::string full = Encode(M::cmUUEncode, Bytes(57, 4));
    // Count, 76 characters and break, then two zero-count lines of three characters. Data that
    // fills its last line exactly gets one more than "abc" does.
    ASSERT_EQ(full.size(), 1u + 76 + 2 + 3 + 3);
    EXPECT_EQ(full[0], 'Y');  // 57 + 32
    EXPECT_EQ(full.substr(77), "\r\n`\r\n`\r\n");

    TqnEncoder oneLine;
    oneLine.SetSuppressCrlf(true);
    EXPECT_EQ(Code(true, M::cmUUEncode, "abc", &oneLine), "#86)C`");
    // A count above 63 wraps.
    const std::string wrapped = Code(true, M::cmUUEncode, std::string(65, 'x'), &oneLine);
    // With breaks suppressed all 65 bytes share one line, and 65 modulo 64 is 1, written as '!'.
    EXPECT_EQ(wrapped.front(), '!');
    EXPECT_EQ(wrapped.back(), '`');
}

TEST(EncoderTest, UUDecoding) {
    // Each character stands for its code less 32, modulo 64. The second "begin" is therefore data:
    // 'b' is 98 - 32 = 66, a count of 2, and "egi" gives 5, 7 and 9, which make the bytes 0x14 and
    // 'r'. A count line of one space means zero, like the backtick.
    const struct {
        std::string Text;
        std::string Bytes;
    } cases[] = {
        {"#86)C\r\n`\r\n", "abc"},
        {"begin 644 f.txt\n#86)C\n`\nend\n", "abc"},
        {"\r\n\r\n#86)C", "abc"},
        {"#86)C\n \n#86)C\n", "abc"},            // a zero count ends the data
        {"#86)C\nbegin\n", "abc\x14r"},           // only the first line may be a begin line
        {"#86", std::string("a`\0", 3)},          // missing values count as zero
        {"!80XXXXXXXXXX\n", "a"},                 // characters beyond the count are ignored
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(M::cmUUEncode, c.Text), c.Bytes) << c.Text;
}

TEST(EncoderTest, EmptyInputUnsupportedFormatAndProgress) {
    for (M method : {M::cmNone, M::cmQuotedPrintable, M::cmBase64, M::cmUUEncode, M::cm8Bit}) {
        for (bool encode : {true, false}) {
            TqnEncoder encoder;
            int reports = 0;
            encoder.OnProgress = [&reports](void*, std::int64_t, std::int64_t) { ++reports; };
            // Empty input gives empty output for each method; even uuencode leaves out its closing
            // line, and no progress is reported.
            EXPECT_EQ(Code(encode, method, "", &encoder), "");
            EXPECT_EQ(reports, 0);
        }
    }

    TqnEncoder encoder;
    // The setter takes a value outside the methods used above; the error comes when coding starts,
    // in either direction.
    encoder.SetEncodeMethod(static_cast<M>(5));
    TqnMemoryStream source(std::string("x"));
    TqnMemoryStream destination;
    try {
        encoder.Encode(source, destination);
        FAIL() << "no error";
    } catch (const EqnEncoderError& E) {
        EXPECT_STREQ(E.what(), "Unsupported format.");
        EXPECT_EQ(E.ErrorNumber(), -1);
    }
    EXPECT_THROW(encoder.Decode(source, destination), EqnEncoderError);

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    TqnEncoder copier;
    // Holds a reference to the vector above, which must outlive the encoder; being declared first,
    // it is destroyed last.
    copier.OnProgress = [&reports](void* ASender, std::int64_t ADone, std::int64_t ATotal) {
        EXPECT_NE(ASender, nullptr);
        reports.emplace_back(ADone, ATotal);
    };
    EXPECT_EQ(Code(true, M::cm8Bit, "copy", &copier), "copy");
    // One report before the first byte and one after the last; four bytes fit in a single step.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {4, 4}}));

    // Base64 encoding reports in at most a thousand steps, never backwards, never past the end.
    reports.clear();
    const std::string data = Bytes(100000, 5);
    Code(true, M::cmBase64, data, &copier);
    ASSERT_GE(reports.size(), 3u);
    // A thousand steps plus the reports at the start and the end.
    EXPECT_LE(reports.size(), 1002u);
    // Values that never fall and end at 100000 cannot have gone past it.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
    EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>{100000, 100000}));
}

TEST(EncoderTest, StringFormsUseTheCharacterSet) {
    TqnEncoder encoder;
    encoder.SetCharSet("utf-8");
    encoder.SetEncodeMethod(M::cmBase64);
    // "\xE9" is e-acute in the default code page; its UTF-8 form is C3 A9.
    EXPECT_EQ(encoder.EncodeString("\xE9"), "w6k=");
    EXPECT_EQ(encoder.DecodeString("w6k="), "\xE9");
    TqnMemoryStream stream;
    // The stream forms work on bytes without conversion, so the two UTF-8 bytes come out as they
    // are.
    TqnEncoder::DecodeTextToStream("w6k=", stream, M::cmBase64);
    EXPECT_EQ(stream.ToString(), "\xC3\xA9");
    // Back to the start, so that the two bytes just written are the ones encoded.
    stream.SetPosition(0);
    EXPECT_EQ(TqnEncoder::EncodeStreamText(stream, M::cmBase64), "w6k=");
}

// --- against Python's codecs ------------------------------------------------------------------

std::string ReadAll(const std::filesystem::path& APath) {
    // Binary mode matters, as line breaks are part of what is compared. A file that cannot be
    // opened reads as empty.
    std::ifstream in(APath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& APath, const std::string& AData) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(APath, std::ios::binary) << AData;
}

// For each sample: Python decodes our three encodings and must get the bytes back; it writes
// its own encodings, which we must decode to the same bytes. Python's Quoted-Printable leaves
// CR and LF as they are, so its sample has them removed.
const char* const kPythonCheck = R"(
import base64, binascii, os, quopri, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.startswith('raw'): continue
    i = name[3:]
    raw = open(os.path.join(d, name), 'rb').read()
    ours = lambda kind: open(os.path.join(d, kind + i), 'rb').read()
    assert base64.b64decode(ours('b64')) == raw, 'base64 ' + i
    assert quopri.decodestring(ours('qp')) == raw, 'qp ' + i
    uu = b''
    for line in ours('uu').split(b'\r\n'):
        if line == b'`': break
        uu += binascii.a2b_uu(line)
    assert uu == raw, 'uu ' + i
    plain = raw.replace(b'\r', b'').replace(b'\n', b'')
    open(os.path.join(d, 'pyplain' + i), 'wb').write(plain)
    open(os.path.join(d, 'pyb64' + i), 'wb').write(base64.encodebytes(raw))
    open(os.path.join(d, 'pyqp' + i), 'wb').write(quopri.encodestring(plain))
    out = b''.join(binascii.b2a_uu(raw[k:k + 45], backtick=True) for k in range(0, len(raw), 45))
    open(os.path.join(d, 'pyuu' + i), 'wb').write(b'begin 644 x\n' + out + b'`\nend\n')
)";

// Runs in three steps that must keep their order: write the samples with our encodings, let Python
// check them and add its own files, then decode those. The number at the end of each file name
// ties the files of one sample together.
TEST(EncoderTest, RoundTripWithPython) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/qn-encoder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    // Sizes lie on both sides of the line limits, 45 bytes for Python's uuencode and 57 for ours,
    // and cover each remainder of a three-byte group.
    const std::vector<std::size_t> sizes = {1, 2, 3, 4, 44, 45, 46, 56, 57, 58, 100, 1000, 4097, 20000};
    std::vector<std::string> samples;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string data = Bytes(sizes[i], static_cast<unsigned>(100 + i));
        // Some samples are text-like, so CR LF pairs, lone breaks and spaces before them occur.
        if (i % 2 == 1)
            for (std::size_t k = 0; k < data.size(); ++k) {
                // As a signed char a high byte would be negative, and so would the index computed
                // from it.
                const unsigned char ch = static_cast<unsigned char>(data[k]);
                // Values below 40, about one in six, become a break, space, tab or equals sign;
                // the others map to the 95 printable characters from space to '~'.
                data[k] = ch < 40 ? "\r\n \t="[ch % 5] : static_cast<char>(' ' + ch % 95);
            }
        const std::string suffix = std::to_string(i);
        WriteAll(dir / ("raw" + suffix), data);
        WriteAll(dir / ("b64" + suffix), Encode(M::cmBase64, data));
        WriteAll(dir / ("qp" + suffix), Encode(M::cmQuotedPrintable, data));
        WriteAll(dir / ("uu" + suffix), Encode(M::cmUUEncode, data));
        samples.push_back(std::move(data));
    }
    WriteAll(dir / "check.py", kPythonCheck);
    const std::string command = "python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1";
    // A failed assert in the script makes Python exit with a nonzero status, and 2>&1 puts its
    // message into the test output. Failing here ends the test before the folder is removed.
    ASSERT_EQ(std::system(command.c_str()), 0) << "Python did not decode our output";

    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::string suffix = std::to_string(i);
        // Names the sample in the message of a failure in this round.
        SCOPED_TRACE("sample " + suffix);
        // Python ends its lines with a bare LF, which our encoder does not write, so the decoder
        // is tested on that form too.
        EXPECT_EQ(Decode(M::cmBase64, ReadAll(dir / ("pyb64" + suffix))), samples[i]);
        EXPECT_EQ(Decode(M::cmQuotedPrintable, ReadAll(dir / ("pyqp" + suffix))), ReadAll(dir / ("pyplain" + suffix)));
        // This input has a begin line, 45 bytes to a line and a closing end line, which must not
        // turn into data.
        EXPECT_EQ(Decode(M::cmUUEncode, ReadAll(dir / ("pyuu" + suffix))), samples[i]);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn
