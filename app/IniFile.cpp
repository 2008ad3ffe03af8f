/*
 * Parses INI text into a list of sections with their entries, answers look-ups from that list and
 * writes it back as text. LoadFromText and WriteString both search for an existing name before
 * they append, so a section name occurs once, and so does a key within its section; look-ups can
 * stop at the first match. Comments and blank lines are not stored, so Load followed by Save drops
 * them.
 */
#include "app/IniFile.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace qn {

namespace {

// Strips blanks and control characters, including the '\r' of CRLF files read in binary mode. The
// casts matter: where char is signed, bytes from 128 up would be negative and be stripped as well.
// A text of blanks only gives an empty string.
std::string Trim(const std::string& AText) {
    std::size_t first = 0;
    std::size_t last = AText.size();
    while (first < last && static_cast<unsigned char>(AText[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(AText[last - 1]) <= 32) --last;
    return AText.substr(first, last - first);
}

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool SameName(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i) {
        char a = A[i];
        char b = B[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

bool TqnIniFile::Load() {
    std::ifstream in(FFileName, std::ios::binary);
    // Returns before LoadFromText clears anything, so sections loaded earlier survive a failed
    // open.
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    LoadFromText(text.str());
    return true;
}

void TqnIniFile::LoadFromText(const std::string& AText) {
    FSections.clear();
    TqnIniSection* current = nullptr;
    std::istringstream in(AText);
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            if (close == std::string::npos) continue;
            // "[ Admin ] x" gives "Admin": text after the bracket is ignored.
            const std::string name = Trim(line.substr(1, close - 1));
            current = nullptr;
            // A header seen before, in any case, reopens its section, so the entries of both parts
            // merge.
            for (auto& section : FSections)
                if (SameName(section.Name, name)) current = &section;
            if (!current) {
                FSections.push_back({name, {}});
                // push_back may move the sections in memory, so the pointer is taken only
                // afterwards.
                current = &FSections.back();
            }
            continue;
        }
        const auto equals = line.find('=');
        if (!current || equals == std::string::npos) continue;
        // The first '=' divides the line: "Password=a=b" has the value "a=b". A ';' after the
        // value belongs to the value.
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key.empty()) continue;
        bool replaced = false;
        for (auto& entry : current->Entries)
            if (SameName(entry.Key, key)) {
                entry.Value = value;
                replaced = true;
            }
        if (!replaced) current->Entries.push_back({key, value});
    }
}

std::string TqnIniFile::ToText() const {
    std::string text;
    for (const auto& section : FSections) {
        if (!text.empty()) text += "\n";
        text += "[" + section.Name + "]\n";
        for (const auto& entry : section.Entries) text += entry.Key + "=" + entry.Value + "\n";
    }
    return text;
}

bool TqnIniFile::Save() const {
    std::ofstream out(FFileName, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << ToText();
    // Flushing first lets a failed write of buffered data show in the stream state returned below.
    out.flush();
    return static_cast<bool>(out);
}

const TqnIniFile::TqnIniSection* TqnIniFile::FindSection(const std::string& AName) const {
    for (const auto& section : FSections)
        if (SameName(section.Name, AName)) return &section;
    return nullptr;
}

bool TqnIniFile::HasSection(const std::string& ASection) const { return FindSection(ASection) != nullptr; }

std::string TqnIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                   const std::string& ADefault) const {
    if (const auto* section = FindSection(ASection))
        for (const auto& entry : section->Entries)
            if (SameName(entry.Key, AKey)) return entry.Value;
    return ADefault;
}

long long TqnIniFile::ReadInteger(const std::string& ASection, const std::string& AKey, long long ADefault) const {
    const std::string text = ReadString(ASection, AKey, "");
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number in range: "12x", "+5" and an overflowing value all give
    // ADefault.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return ADefault;
    return value;
}

void TqnIniFile::WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue) {
    TqnIniSection* target = nullptr;
    for (auto& section : FSections)
        if (SameName(section.Name, ASection)) target = &section;
    // A new section goes to the end, so existing ones keep their order.
    if (!target) {
        FSections.push_back({ASection, {}});
        target = &FSections.back();
    }
    for (auto& entry : target->Entries)
        if (SameName(entry.Key, AKey)) {
            entry.Value = AValue;
            return;
        }
    target->Entries.push_back({AKey, AValue});
}

}  // namespace qn
