// libFuzzer target for the address and header-field parsers: the input is split into lines, the
// first bytes choose the operations, and every call must return without raising or crashing.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/MailParsersFuzz.cpp \
//     build-dir/mail/libqn_mail.a build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/EmailAddress.h"
#include "mail/HeaderFieldList.h"
#include "mail/MailHeader.h"
#include "mail/Utils.h"
#include "platform/Exception.h"

namespace {

// Cuts at each line feed and drops one carriage return before it. A text that ends in a line feed
// yields a last empty line, and an empty text yields one empty line, so the result always has an
// element: "a\r\nb\n" gives "a", "b" and "". A carriage return at the end of an unterminated last
// line stays in.
std::vector<std::string> SplitLines(std::string_view AText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes the size itself, so that a line feed at the very end still adds its empty
    // last line.
    while (start <= AText.size()) {
        const std::size_t end = AText.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(AText.substr(start));
            break;
        }
        std::string_view line = AText.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

void ExerciseAddresses(const std::vector<std::string>& ALines) {
    for (const std::string& line : ALines) {
        std::string name;
        std::string email;
        qn::GetEmailAddressParts(line, name, email);
        qn::TqnEmailAddressItem item;
        item.SetFullAddress(line);
        (void)item.FullAddress();
        (void)item.GetDisplayName();
        // The item's own output goes back in as input, so the parser also meets text in the form
        // FullAddress writes.
        qn::TqnEmailAddressItem copy;
        copy.Assign(item);
        copy.SetFullAddress(copy.FullAddress());
        (void)qn::TqnEmailAddressItem::ExtractEmail(line);
        (void)qn::TqnEmailAddressItem::ExtractName(line, email);
        (void)qn::TqnEmailAddressItem::UnescapeName(line);
        (void)qn::TqnEmailAddressItem::QuoteName(line);
        (void)qn::UnquoteItem(line);
        (void)qn::IsContinuationLine(line);

        // The text helpers the parsers are built on, with word numbers and positions around the ends.
        (void)qn::GetQuotedString(line);
        (void)qn::ExtractQuotedString(line, '"');
        (void)qn::ExtractQuotedString(line, '<', '>');
        std::vector<std::string> words;
        qn::SplitText(line, words);
        const qn::TqnCharSet delimiters(" ,;<>");
        const int count = qn::WordCount(line, delimiters);
        // Runs past both ends of the word numbers: with two words n goes from -1 to 3.
        for (int n = -1; n <= count + 1; ++n) {
            (void)qn::WordPosition(n, line, delimiters);
            (void)qn::ExtractWord(n, line, delimiters);
        }
        const int size = static_cast<int>(line.size());
        // The searched text is the first 0 to 3 bytes of the line, empty when the length is a
        // multiple of 4. A 10-byte line looks for its first 2 bytes from -2, -1, 0, 1, 5, 10 and
        // 11.
        for (int at : {-2, -1, 0, 1, size / 2, size, size + 1})
            (void)qn::RTextPos(line.substr(0, line.size() % 4), line, at);
        // The one call here that may raise; an exception from any other call escapes and ends the
        // run as a crash.
        try {
            (void)qn::HexToBytes(line);
        } catch (const qn::EqnException&) {
            // Its documented answer to a pair that is not hexadecimal.
        }
    }
}

// Reads every field first, then applies the edits chosen by the bits of AOps, then reads what is
// left. The lines are taken by value, so nothing done to them here reaches the caller's second
// run.
void ExerciseFields(qn::TqnHeaderFieldList& AList, std::vector<std::string> ALines, std::uint8_t AOps,
                    std::uint8_t AStart) {
    // May equal the number of lines, one past the last: three lines give 0 to 3.
    const int start = ALines.empty() ? 0 : AStart % static_cast<int>(ALines.size() + 1);
    AList.Parse(start, ALines);
    const int count = static_cast<int>(AList.FieldList().size());
    // Can be empty, since the first line can be.
    const std::string item = ALines.empty() ? std::string("x") : ALines.front().substr(0, 16);
    // Includes the invalid indexes -1 and count.
    for (int i = -1; i <= count; ++i) {
        (void)AList.GetFieldValue(i);
        (void)AList.GetUnfoldedValue(i);
        (void)AList.GetFieldStart(i);
        (void)AList.GetFieldEnd(i);
        const std::string value = AList.GetFieldValue(i);
        (void)AList.GetFieldValueItem(value, item);
        (void)AList.RemoveFieldItem(value, item);
        (void)AList.ClearFieldItemValue(value, item);
        std::string found;
        int itemStart = 0;
        int itemLength = 0;
        AList.FindFieldItem(value, item, found, itemStart, itemLength);
    }
    // A line without a colon is looked up whole, because substr takes npos as "to the end".
    for (const std::string& line : ALines) (void)AList.GetFieldIndex(line.substr(0, line.find(':')));
    // These edits use the count from before any of them. With two fields the insert index is 0 to
    // 3 and the add and delete index -1 to 2, so both ends are overrun.
    if (AOps & 1) AList.InsertField(AStart % (count + 2), item + ": " + item, (AOps & 2) != 0);
    if (AOps & 4) AList.AddFieldItem(AStart % (count + 2) - 1, item, item, (AOps & 8) != 0);
    if (AOps & 16) AList.DeleteField(AStart % (count + 2) - 1);
    // AStart is not reduced here, so the position can lie far beyond the last line.
    if (AOps & 32) AList.InsertLines(AStart, {item, " " + item});
    if (AOps & 64) AList.Parse(0, *AList.Source());
    // Counted anew because the edits above can change the number of fields.
    const int after = static_cast<int>(AList.FieldList().size());
    for (int i = 0; i < after; ++i) (void)AList.GetUnfoldedValue(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 3) return 0;
    const std::uint8_t ops = AData[0];
    const std::uint8_t start = AData[1];
    const std::uint8_t lineLength = AData[2];
    const std::string_view text(reinterpret_cast<const char*>(AData + 3), ASize - 3);
    const std::vector<std::string> lines = SplitLines(text);

    ExerciseAddresses(lines);

    qn::TqnHeaderFieldList plain;
    // A limit of 0 to 99, zero included.
    plain.SetLineLength(lineLength % 100);
    plain.SetItemDelimiter((ops & 128) ? ',' : ';');
    ExerciseFields(plain, lines, ops, start);

    // The same bytes serve again: bit 128 now picks the character set, and start, besides placing
    // the edits, gives a value from 0 to 2.
    qn::TqnMailHeaderFieldList mail((ops & 128) ? "utf-8" : "", static_cast<std::uint8_t>(start % 3), lineLength % 100);
    mail.SetDoubleQuotesOnly((ops & 2) != 0);
    ExerciseFields(mail, lines, ops, start);
    return 0;
}
