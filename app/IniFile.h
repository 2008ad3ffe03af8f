#pragma once

#include <string>
#include <vector>

namespace qn {

// A small INI file: "[section]" headers, "key=value" lines, ';' or '#' comments. Sections and
// keys keep their file order; names compare without regard to ASCII case, as profile files do.
class TqnIniFile {
public:
    struct TqnIniEntry {
        std::string Key;
        std::string Value;
    };
    struct TqnIniSection {
        std::string Name;
        std::vector<TqnIniEntry> Entries;
    };

    TqnIniFile() = default;
    explicit TqnIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

    const std::string& FileName() const { return FFileName; }

    // Reads FileName; false (and nothing loaded) when the file cannot be opened.
    bool Load();
    void LoadFromText(const std::string& AText);
    // Writes FileName in one piece; false when it cannot be written.
    bool Save() const;
    std::string ToText() const;

    const std::vector<TqnIniSection>& Sections() const { return FSections; }
    bool HasSection(const std::string& ASection) const;
    std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) const;
    // Decimal integer; ADefault when missing or not a number.
    long long ReadInteger(const std::string& ASection, const std::string& AKey, long long ADefault) const;
    void WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue);

private:
    const TqnIniSection* FindSection(const std::string& AName) const;

    std::string FFileName;
    std::vector<TqnIniSection> FSections;
};

}  // namespace qn
