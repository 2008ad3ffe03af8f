#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qn::web {

// What the message list shows of one message. All text is UTF-8: encoded words and 8-bit
// header bytes are decoded.
struct TqnMessageSummary {
    // False when the file could not be read or parsed: the subject says "(unreadable)".
    bool Readable = true;
    std::string From;
    std::vector<std::string> To;
    std::string Subject;
    // The Date header in ISO 8601 form, as sent when it cannot be read; empty when there is none.
    std::string Date;
    int Attachments = 0;
};

struct TqnMessageAttachment {
    std::string FileName;
    std::string Type;
    std::int64_t Size = 0;  // decoded bytes
};

// What the message view shows.
struct TqnMessageDetail {
    TqnMessageSummary Summary;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Text;
    std::optional<std::string> Html;
    std::vector<TqnMessageAttachment> Attachments;
};

// What an attachment is called and what it holds.
struct TqnMessagePart {
    std::string FileName;
    std::string Type;
};

// An attachment's decoded content, read piece by piece from the file. Made on one thread, it may
// be read on another, one call at a time.
class TqnPartReader {
public:
    virtual ~TqnPartReader() = default;
    // At most ASize bytes; 0 at the end, -1 when the file cannot be read.
    virtual long Read(char* ABuffer, std::size_t ASize) = 0;
};

// One stored message file read with GMime. The file is read as a stream: part contents stay on
// disk until asked for, so a large message costs little memory.
//
// Threads: an object belongs to the thread that opened it; any number may be open at once.
class TqnMimeMessage {
public:
    // nullptr when the file cannot be opened or is not a message.
    static std::unique_ptr<TqnMimeMessage> Open(const std::string& APath);
    ~TqnMimeMessage();
    TqnMimeMessage(const TqnMimeMessage&) = delete;
    TqnMimeMessage& operator=(const TqnMimeMessage&) = delete;

    // The summary of a file that cannot be read.
    static TqnMessageSummary UnreadableSummary();

    TqnMessageSummary Summary() const;
    TqnMessageDetail Detail() const;
    // The HTML body, when there is one.
    std::optional<std::string> Html() const;
    // The AIndex-th attachment of Detail().Attachments, without reading it into memory: its name
    // and type in APart, its content from the reader, which keeps AMessage. nullptr when there
    // is no such attachment.
    static std::unique_ptr<TqnPartReader> ReadAttachment(std::unique_ptr<TqnMimeMessage> AMessage, std::size_t AIndex,
                                                         TqnMessagePart& APart);
    // Subject, addresses and text, case-folded, for searching.
    std::string SearchText() const;

private:
    struct TqnParsed;
    explicit TqnMimeMessage(std::unique_ptr<TqnParsed> AParsed);

    std::unique_ptr<TqnParsed> FParsed;
};

// Case-folded UTF-8 of AText (invalid bytes are replaced first), for comparisons that ignore case.
std::string FoldCase(const std::string& AText);

}  // namespace qn::web
