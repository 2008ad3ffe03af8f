/*
 * Maps header lines to fields and their "name=value" parameters, and folds or removes text in
 * place. Parse has to run first: it stores the pointer to the caller's lines and records where
 * fields start, and until then index checks fail and edits change nothing. Field methods turn an
 * index into a line range through GetFieldStart and GetFieldEnd and read or edit those lines.
 * Parameter methods work on value text instead: they get a span from FindFieldItem and return a
 * new string, leaving the lines alone. The character sets are virtual, so a subclass can change
 * how that scan sees quotes and separators.
 */
#include "mail/HeaderFieldList.h"

#include <algorithm>

namespace qn {

namespace {

// The unsigned cast keeps bytes from 128 up out of the range; as a signed char they would be
// negative and get trimmed like blanks.
bool AtOrBelowSpace(char ACh) { return static_cast<unsigned char>(ACh) <= ' '; }

std::string Trim(std::string_view AText) {
    size_t first = 0;
    size_t last = AText.size();
    while (first < last && AtOrBelowSpace(AText[first])) ++first;
    while (last > first && AtOrBelowSpace(AText[last - 1])) --last;
    return std::string(AText.substr(first, last - first));
}

// Changes A to Z and nothing else, byte for byte, so the result has the length of the input and
// offsets found in it also fit the original text.
std::string LowerAscii(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool InSet(char ACh, std::string_view ASet) { return ASet.find(ACh) != std::string_view::npos; }

}  // namespace

bool IsContinuationLine(std::string_view ALine) { return !ALine.empty() && (ALine[0] == '\t' || ALine[0] == ' '); }

std::string BuildItem(std::string_view AName, std::string_view AValue) {
    std::string result(AName);
    if (!AName.empty() && AName.back() != '=') result += '=';
    result += AValue;
    return result;
}

std::string UnquoteItem(std::string_view AText) {
    std::string result = Trim(AText);
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    // A text that is one lone quote character counts as both ends and gives an empty string.
    if (!result.empty() && isQuote(result.front()) && isQuote(result.back()))
        result = result.size() >= 2 ? result.substr(1, result.size() - 2) : std::string();
    return result;
}

std::string TqnHeaderFieldList::GetQuoteChars() const { return "\"'"; }
std::string TqnHeaderFieldList::GetItemSeparators() const { return ",;"; }
std::string TqnHeaderFieldList::GetSpecialChars() const { return "\"'(),;<>"; }
std::string TqnHeaderFieldList::GetWhiteSpaceChars() const { return "\t\n\r "; }

// Keeps a pointer to ALines, so the vector must outlive the use of this list. A negative start is
// read as 0, and without an empty line HeaderEnd becomes the line count.
int TqnHeaderFieldList::Parse(int AStartIndex, std::vector<std::string>& ALines) {
    FStartIndex = AStartIndex;
    FSource = &ALines;
    FFieldList.clear();
    const int count = static_cast<int>(ALines.size());
    int i = std::max(AStartIndex, 0);
    for (; i < count && !ALines[static_cast<size_t>(i)].empty(); ++i) {
        const std::string& line = ALines[static_cast<size_t>(i)];
        if (IsContinuationLine(line)) continue;
        const size_t colon = line.find(':');
        // A line without a colon gets no entry, yet it still ends the field above it, because
        // GetFieldEnd stops at the first line that is not a continuation.
        if (colon == std::string::npos) continue;
        FFieldList.push_back({LowerAscii(std::string_view(line).substr(0, colon)), i});
    }
    FHeaderEnd = i;
    return FHeaderEnd;
}

// The -1 for a missing name can go straight into the index methods, where ValidFieldIndex turns it
// into an empty value or no change.
int TqnHeaderFieldList::GetFieldIndex(std::string_view AName) const {
    const std::string name = LowerAscii(AName);
    for (size_t i = 0; i < FFieldList.size(); ++i) {
        if (FFieldList[i].Name == name) return static_cast<int>(i);
    }
    return -1;
}

int TqnHeaderFieldList::GetFieldStart(int AFieldIndex) const {
    if (!ValidFieldIndex(AFieldIndex)) return -1;
    return FFieldList[static_cast<size_t>(AFieldIndex)].Line;
}

int TqnHeaderFieldList::GetFieldEnd(int AFieldIndex) const {
    if (!ValidFieldIndex(AFieldIndex)) return -1;
    const int start = FFieldList[static_cast<size_t>(AFieldIndex)].Line;
    const int count = static_cast<int>(FSource->size());
    // Looks at the current lines rather than at stored ends, so a continuation line added below
    // the field counts without another Parse.
    for (int j = start + 1; j < count; ++j) {
        if (!IsContinuationLine((*FSource)[static_cast<size_t>(j)])) return j - 1;
    }
    // The field runs to the end of the lines; keep the answer inside them even when
    // HeaderEnd was set by hand.
    return std::clamp(FHeaderEnd - 1, start, count - 1);
}

std::string TqnHeaderFieldList::FirstLineValue(int AFieldIndex) const {
    const TqnFieldEntry& entry = FFieldList[static_cast<size_t>(AFieldIndex)];
    const std::string& line = (*FSource)[static_cast<size_t>(entry.Line)];
    // Name was cut at the colon and lowercasing kept its length, so its size is the colon's
    // position and one more skips the colon itself.
    const size_t skip = entry.Name.size() + 1;
    std::string value = skip < line.size() ? line.substr(skip) : std::string();
    if (!value.empty() && (value[0] == '\t' || value[0] == ' ')) value.erase(0, 1);
    return value;
}

std::string TqnHeaderFieldList::GetUnfoldedValue(int AFieldIndex) const {
    if (!ValidFieldIndex(AFieldIndex)) return {};
    std::string value = FirstLineValue(AFieldIndex);
    const int end = GetFieldEnd(AFieldIndex);
    for (int j = GetFieldStart(AFieldIndex) + 1; j <= end; ++j) {
        const std::string& line = (*FSource)[static_cast<size_t>(j)];
        // The range holds continuation lines, which are not empty, so line[0] exists. A leading
        // tab is dropped as a folding mark, while a leading space stays as part of the value.
        value += line[0] == '\t' ? std::string_view(line).substr(1) : std::string_view(line);
    }
    return value;
}

std::string TqnHeaderFieldList::GetFieldValue(int AFieldIndex) const { return Trim(GetUnfoldedValue(AFieldIndex)); }

// Locates the name, then scans the value to a closing quote or an unquoted separator. In
// 'text/plain; charset="utf-8"; x=1' the item charset gives AStart 13 and ALength 15: 8 for
// 'charset=' and 7 for the value, whose quotes are kept.
void TqnHeaderFieldList::FindFieldItem(std::string_view AText, std::string_view AItemName, std::string& AValue,
                                       int& AStart, int& ALength) const {
    AValue.clear();
    AStart = 0;
    ALength = 0;
    size_t start = std::string_view::npos;  // 0-based start of the name part
    size_t nameLength = 0;                  // length of the name part, "=" included
    if (AItemName.empty()) {
        if (AText.empty()) return;
        start = 0;
    } else {
        // The search runs on lowercase copies, but the value is cut from AText, so its letter case
        // survives.
        const std::string text = LowerAscii(AText);
        const std::string name = LowerAscii(AItemName);
        const std::string white = GetWhiteSpaceChars();
        for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
            size_t after = pos + name.size();
            while (after < text.size() && InSet(text[after], white)) ++after;
            if (after < text.size() && text[after] == '=') {
                start = pos;
                nameLength = after + 1 - pos;
                break;
            }
        }
        if (start == std::string_view::npos) return;
    }

    AStart = static_cast<int>(start) + 1;
    std::string_view value = AText.substr(start + nameLength);
    ALength = static_cast<int>(AText.size() - start);

    const std::string quotes = GetQuoteChars();
    const std::string separators = GetItemSeparators();
    char openQuote = 0;
    for (size_t p = 0; p < value.size(); ++p) {
        const char c = value[p];
        // Inside quotes just the same quote character ends the value; separators and the other
        // kind of quote are ordinary text there.
        if (openQuote != 0) {
            if (c == openQuote) {
                value = value.substr(0, p + 1);
                ALength = static_cast<int>(nameLength + p + 1);
                break;
            }
        } else if (InSet(c, quotes)) {
            openQuote = c;
        } else if (InSet(c, separators)) {
            value = value.substr(0, p);
            ALength = static_cast<int>(nameLength + p);
            break;
        }
    }
    AValue = std::string(value);
}

std::string TqnHeaderFieldList::GetFieldValueItem(std::string_view AText, std::string_view AItemName) const {
    std::string value;
    int start = 0;
    int length = 0;
    FindFieldItem(AText, AItemName, value, start, length);
    return UnquoteItem(value);
}

// Piece length comes from the text alone; prefixes are not counted. With LineLength 76, a text of
// 100 characters gives total 101, 2 pieces and a piece length of 50, so two lines of 50 plus
// prefix are inserted.
void TqnHeaderFieldList::FoldValue(int& AIndex, const std::string& AText, const std::string& AFirstPrefix,
                                   const std::string& ANextPrefix) {
    if (FSource == nullptr || FLineLength <= 0) return;
    const int total = static_cast<int>(AText.size()) + 1;
    const int pieces = (total + FLineLength - 1) / FLineLength;
    const int pieceLength = std::max(total / pieces, 1);
    const std::string specials = GetSpecialChars();
    bool first = true;
    for (int pos = 0; pos + 1 < total; pos += pieceLength) {
        std::string piece = AText.substr(static_cast<size_t>(pos), static_cast<size_t>(pieceLength));
        AIndex = std::clamp(AIndex, 0, static_cast<int>(FSource->size()));
        // Rounding down can leave a remainder: 199 characters at width 76 give 3 pieces of 66 and
        // one character over. If that is a special such as ";", it joins the line above instead of
        // standing alone.
        if (piece.size() == 1 && InSet(piece[0], specials) && AIndex > 1) {
            (*FSource)[static_cast<size_t>(AIndex - 1)] += piece;
        } else {
            FSource->insert(FSource->begin() + AIndex, (first ? AFirstPrefix : ANextPrefix) + piece);
            ++AIndex;
            ++FHeaderEnd;
        }
        first = false;
    }
}

int TqnHeaderFieldList::InsertField(int AIndex, const std::string& ALine, bool AFold) {
    if (FSource == nullptr || ALine.empty()) return FHeaderEnd;
    // The upper limit is HeaderEnd, so a large index places the field last in the header, before
    // the empty line that ends it.
    int index = std::clamp(AIndex, 0, std::min(FHeaderEnd, static_cast<int>(FSource->size())));
    if (AFold && FLineLength > 0) {
        FoldValue(index, ALine, "", "\t");
    } else {
        FSource->insert(FSource->begin() + index, ALine);
    }
    return Parse(FStartIndex, *FSource);
}

void TqnHeaderFieldList::AddFieldItem(int AFieldIndex, const std::string& AItemName, const std::string& AItemValue,
                                      bool ANewLine) {
    if (!ValidFieldIndex(AFieldIndex)) return;
    const std::string item = BuildItem(AItemName, Trim(AItemValue));
    const int last = GetFieldEnd(AFieldIndex);
    std::string& line = (*FSource)[static_cast<size_t>(last)];
    const std::string trimmed = Trim(line);
    // No delimiter is added right after the field's colon, after an existing delimiter or on a
    // blank line, which avoids an empty item.
    if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter) line += FItemDelimiter;

    // Tab plus space is the prefix FoldValue gives to the later pieces of a folded item, so with a
    // line length set the new item starts on its own line.
    const bool tabSpace = line.size() >= 2 && line[0] == '\t' && line[1] == ' ';
    const bool sameLine =
        !ANewLine && (FLineLength == 0 ||
                      (static_cast<int>(line.size() + item.size()) + 2 <= FLineLength && !tabSpace));
    if (sameLine) {
        // No line moves here, so the recorded positions still hold and Parse is not needed.
        line += " " + item;
        return;
    }
    int index = last + 1;
    if (FLineLength > 0) {
        FoldValue(index, item, "\t", "\t ");
    } else {
        FSource->insert(FSource->begin() + index, "\t" + item);
        ++FHeaderEnd;
    }
    // New lines moved the fields below; keep the index true.
    Parse(FStartIndex, *FSource);
}

// Takes one delimiter along with the item so that the rest stays well separated. From "a; b=1;
// c=2", removing b also takes the ";" after it and the blank before it, giving "a; c=2". Removing
// c, with nothing behind it, takes the delimiter in front instead, giving "a; b=1".
std::string TqnHeaderFieldList::RemoveFieldItem(std::string_view AText, std::string_view AItemName) const {
    std::string value;
    int start = 0;
    int length = 0;
    FindFieldItem(AText, AItemName, value, start, length);
    std::string result(AText);
    if (start <= 0 || length <= 0) return result;

    size_t first = static_cast<size_t>(start - 1);
    size_t end = first + static_cast<size_t>(length);  // one past the span
    if (end < result.size() && result[end] == FItemDelimiter) ++end;

    const std::string white = GetWhiteSpaceChars();
    bool onlyWhiteAfter = true;
    for (size_t i = end; i < result.size() && onlyWhiteAfter; ++i) onlyWhiteAfter = InSet(result[i], white);
    while (first > 0 &&
           (InSet(result[first - 1], white) || (onlyWhiteAfter && result[first - 1] == FItemDelimiter)))
        --first;
    result.erase(first, end - first);
    return result;
}

std::string TqnHeaderFieldList::ClearFieldItemValue(std::string_view AText, std::string_view AItemName) const {
    std::string value;
    int start = 0;
    int length = 0;
    FindFieldItem(AText, AItemName, value, start, length);
    std::string result(AText);
    if (start <= 0 || length <= 0) return result;
    const size_t keep = AItemName.size() + 1;
    if (static_cast<size_t>(length) > keep)
        result.erase(static_cast<size_t>(start - 1) + keep, static_cast<size_t>(length) - keep);
    return result;
}

void TqnHeaderFieldList::InsertLines(int AIndex, const std::vector<std::string>& ALines) {
    if (FSource == nullptr) return;
    const int index = std::clamp(AIndex, 0, static_cast<int>(FSource->size()));
    FSource->insert(FSource->begin() + index, ALines.begin(), ALines.end());
    FHeaderEnd += static_cast<int>(ALines.size());
}

void TqnHeaderFieldList::DeleteField(int AFieldIndex) {
    if (!ValidFieldIndex(AFieldIndex)) return;
    const int start = GetFieldStart(AFieldIndex);
    int end = start + 1;
    while (end < static_cast<int>(FSource->size()) && IsContinuationLine((*FSource)[static_cast<size_t>(end)])) ++end;
    FSource->erase(FSource->begin() + start, FSource->begin() + end);
    FHeaderEnd = std::max(FHeaderEnd - (end - start), 0);
}

}  // namespace qn
