#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// An index over the header block of a message held as text lines. The lines are not copied:
// the list records where each field begins, answers value and parameter questions, and edits
// the lines in place. Never raises: invalid indexes and missing names give empty values, -1
// or no change. Edits other than InsertField and AddFieldItem leave the index stale until
// Parse runs again.
class TqnHeaderFieldList {
public:
    struct TqnFieldEntry {
        std::string Name;  // lower case
        int Line = 0;      // first line of the field in Source
    };

    TqnHeaderFieldList() = default;
    virtual ~TqnHeaderFieldList() = default;
    TqnHeaderFieldList(const TqnHeaderFieldList&) = delete;
    TqnHeaderFieldList& operator=(const TqnHeaderFieldList&) = delete;

    // Character sets (each returned as the characters it holds).
    virtual std::string GetQuoteChars() const;
    virtual std::string GetItemSeparators() const;
    virtual std::string GetSpecialChars() const;
    virtual std::string GetWhiteSpaceChars() const;

    virtual std::string GetUnfoldedValue(int AFieldIndex) const;
    // Finds the parameter AItemName ("name=value") inside a header value. AStart is 1-based and
    // ALength spans the name part and the value; both 0 when it is not there. An empty
    // AItemName stands for the leading value, up to the first separator.
    virtual void FindFieldItem(std::string_view AText, std::string_view AItemName, std::string& AValue, int& AStart,
                               int& ALength) const;
    // Inserts a field line (folded to LineLength when AFold) and parses again; returns HeaderEnd.
    virtual int InsertField(int AIndex, const std::string& ALine, bool AFold);
    virtual void AddFieldItem(int AFieldIndex, const std::string& AItemName, const std::string& AItemValue,
                              bool ANewLine);
    virtual std::string RemoveFieldItem(std::string_view AText, std::string_view AItemName) const;
    virtual std::string ClearFieldItemValue(std::string_view AText, std::string_view AItemName) const;
    virtual void InsertLines(int AIndex, const std::vector<std::string>& ALines);
    virtual void DeleteField(int AFieldIndex);
    // Indexes the fields from line AStartIndex up to the first empty line; returns HeaderEnd.
    virtual int Parse(int AStartIndex, std::vector<std::string>& ALines);
    // Unfolded value trimmed of characters at or below space.
    virtual std::string GetFieldValue(int AFieldIndex) const;
    virtual std::string GetFieldValueItem(std::string_view AText, std::string_view AItemName) const;

    std::string GetFieldValue(std::string_view AName) const { return GetFieldValue(GetFieldIndex(AName)); }
    std::string GetFieldValue(const char* AName) const { return GetFieldValue(std::string_view(AName)); }
    std::string GetFieldValue(const std::string& AName) const { return GetFieldValue(std::string_view(AName)); }
    // Position in FieldList of the (first) field called AName in any letter case, or -1.
    int GetFieldIndex(std::string_view AName) const;
    // First and last line of a field (continuation lines included), or -1.
    int GetFieldStart(int AFieldIndex) const;
    int GetFieldEnd(int AFieldIndex) const;

    const std::vector<TqnFieldEntry>& FieldList() const { return FFieldList; }
    std::vector<std::string>* Source() const { return FSource; }
    int HeaderEnd() const { return FHeaderEnd; }
    void SetHeaderEnd(int AValue) { FHeaderEnd = AValue; }
    int StartIndex() const { return FStartIndex; }
    // Folding width of inserted fields; 0 means no folding.
    int LineLength() const { return FLineLength; }
    void SetLineLength(int AValue) { FLineLength = AValue; }
    char ItemDelimiter() const { return FItemDelimiter; }
    void SetItemDelimiter(char AValue) { FItemDelimiter = AValue; }

protected:
    // Cuts AText into pieces of equal length and inserts them from line AIndex on (AIndex moves
    // past them). A lone special character is appended to the line above instead.
    void FoldValue(int& AIndex, const std::string& AText, const std::string& AFirstPrefix,
                   const std::string& ANextPrefix);
    bool ValidFieldIndex(int AFieldIndex) const {
        return FSource != nullptr && AFieldIndex >= 0 && AFieldIndex < static_cast<int>(FFieldList.size()) &&
               FFieldList[static_cast<size_t>(AFieldIndex)].Line < static_cast<int>(FSource->size());
    }
    // The field's first line with its name and ":" (and one following blank) removed.
    std::string FirstLineValue(int AFieldIndex) const;

private:
    std::vector<TqnFieldEntry> FFieldList;
    std::vector<std::string>* FSource = nullptr;
    int FHeaderEnd = 0;
    int FStartIndex = 0;
    int FLineLength = 0;
    char FItemDelimiter = ';';
};

// A line of a header that belongs to the field above it: not empty and starting with TAB or space.
bool IsContinuationLine(std::string_view ALine);

// AName, "=" (unless AName is empty or already ends with it), AValue.
std::string BuildItem(std::string_view AName, std::string_view AValue);
// Trims AText and removes a pair of enclosing quote characters (double quote or "'").
std::string UnquoteItem(std::string_view AText);

}  // namespace qn
