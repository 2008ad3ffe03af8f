/*
 * Holds a mail message as head lines in front of a body block and gives it out as one text, in
 * chunks, as a string, as lines or into a file descriptor. A small state machine reads that text
 * from the front to learn whether the header has a Message-ID with a value, and stops once it
 * knows. Prepared deliveries gather on the message until CommitDeliveries carries them out as a
 * group.
 */
#include "smtp/SmtpMessage.h"

#include <cstring>
#include <utility>

#include "mail/StringsUtils.h"

namespace qn {

namespace {

// Reads a message header as the header field list does: fields up to the first empty line, a
// field's name is what precedes its first colon (any letter case), a line that begins with a
// space or tab continues the field before it, and a value is empty when it holds nothing above
// a space. Fed in chunks; the header may be as long as the message.
class TqnMessageIdScan {
public:
    // False once the answer is known.
    bool Feed(std::string_view AChunk) {
        // State, name and line length live in members, so a field name or a CR LF may be split
        // between chunks.
        for (std::size_t i = 0; i < AChunk.size() && !FDone; ++i) {
            const char c = AChunk[i];
            if (c == '\n') {
                EndLine();
                continue;
            }
            ++FLineBytes;
            FLastByte = c;
            switch (FState) {
                case TqnState::sStart:
                    if (c == ' ' || c == '\t') {
                        FState = FOpen ? TqnState::sValue : TqnState::sSkip;
                    } else if (FOpen) {
                        Decide(false);  // the Message-ID field ended without a value
                    } else {
                        FName.clear();
                        FState = TqnState::sName;
                        Name(c);
                    }
                    break;
                case TqnState::sName:
                    Name(c);
                    break;
                case TqnState::sValue:
                    if (static_cast<unsigned char>(c) > ' ') Decide(true);
                    break;
                case TqnState::sSkip: {
                    const void* lf = std::memchr(AChunk.data() + i, '\n', AChunk.size() - i);
                    const std::size_t next = lf ? static_cast<const char*>(lf) - AChunk.data() : AChunk.size();
                    FLineBytes += next - i;
                    FLastByte = AChunk[next - 1];
                    // Stops one byte short of the line feed, so the loop's increment lands on it
                    // and EndLine runs.
                    i = next - 1;
                    break;
                }
            }
        }
        return !FDone;
    }
    bool Found() const { return FFound; }

private:
    enum class TqnState { sStart, sName, sValue, sSkip };

    void Name(char AChar) {
        if (AChar == ':') {
            FOpen = FName == "message-id";
            FState = FOpen ? TqnState::sValue : TqnState::sSkip;
            return;
        }
        FName += AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar - 'A' + 'a') : AChar;
        // An 11th character rules out a match, so "Message-ID :" with a space before the colon is
        // skipped, and FName stays short on long lines.
        if (FName.size() > std::strlen("message-id")) FState = TqnState::sSkip;
    }
    void EndLine() {
        // A lone CR counts as empty, so the header may end with LF or CR LF; a line holding one
        // space does not end it.
        if (FLineBytes == 0 || (FLineBytes == 1 && FLastByte == '\r')) Decide(false);  // the header ends
        FLineBytes = 0;
        FState = TqnState::sStart;
    }
    void Decide(bool AFound) {
        FFound = AFound;
        FDone = true;
    }

    TqnState FState = TqnState::sStart;
    std::string FName;
    std::size_t FLineBytes = 0;
    char FLastByte = 0;
    bool FOpen = false;  // inside the first Message-ID field
    bool FDone = false;
    bool FFound = false;
};

}  // namespace

// ABody is not owned and must outlive the message; null gets an empty block, so the other methods
// use FBody unchecked.
TqnSmtpMessage::TqnSmtpMessage(const TqnDataBlock* ABody) : FBody(ABody) {
    if (!FBody) {
        FEmptyBody = std::make_unique<TqnDataBlock>();
        FBody = FEmptyBody.get();
    }
}

TqnSmtpMessage TqnSmtpMessage::FromLines(TqnStringList ALines) {
    TqnSmtpMessage message;
    message.HeadLines = std::move(ALines);
    return message;
}

TqnSmtpMessage::~TqnSmtpMessage() = default;

// Copying FBody also suits the empty block: moving FEmptyBody passes on ownership while the block
// keeps its address.
TqnSmtpMessage::TqnSmtpMessage(TqnSmtpMessage&& AOther) noexcept
    : HeadLines(std::move(AOther.HeadLines)),
      FBody(AOther.FBody),
      FEmptyBody(std::move(AOther.FEmptyBody)),
      FPending(std::move(AOther.FPending)) {}

std::string TqnSmtpMessage::HeadText() const { return JoinLines(HeadLines); }

std::int64_t TqnSmtpMessage::Size() const {
    std::int64_t size = FBody->Size();
    // The 2 stands for CR LF: a head line of 11 characters adds 13.
    for (const auto& line : HeadLines) size += static_cast<std::int64_t>(line.size()) + 2;
    return size;
}

void TqnSmtpMessage::ForEachChunk(const std::function<bool(std::string_view AChunk)>& AOnChunk) const {
    const std::string head = HeadText();
    if (!head.empty() && !AOnChunk(head)) return;
    FBody->ForEachChunk(AOnChunk);
}

void TqnSmtpMessage::WriteTo(int AFd, const std::string& APath) const { FBody->WriteTo(AFd, HeadText(), APath); }

std::string TqnSmtpMessage::Text() const { return HeadText() + FBody->Text(); }

TqnStringList TqnSmtpMessage::Lines() const {
    TqnStringList lines = HeadLines;
    TqnStringList body = FBody->Lines();
    lines.insert(lines.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    return lines;
}

bool TqnSmtpMessage::HasMessageId() const {
    TqnMessageIdScan scan;
    ForEachChunk([&](std::string_view AChunk) { return scan.Feed(AChunk); });
    return scan.Found();
}

std::optional<bool> TqnSmtpMessage::HeaderHasMessageId(std::string_view AHead, std::string_view ATextStart) {
    TqnMessageIdScan scan;
    // ATextStart continues the scan where AHead left it, even in mid-line; no value is returned if
    // both run out undecided.
    if (scan.Feed(AHead) && scan.Feed(ATextStart)) return std::nullopt;
    return scan.Found();
}

void TqnSmtpMessage::AddPendingDelivery(std::unique_ptr<TqnSmtpPendingDelivery> ADelivery) {
    if (ADelivery) FPending.push_back(std::move(ADelivery));
}

void TqnSmtpMessage::CommitDeliveries() {
    // Taken out first, so a second call finds nothing to commit, even after a failure.
    auto pending = std::move(FPending);
    FPending.clear();
    std::size_t done = 0;
    try {
        // If the third of three commits raises, done is 2 and entries 1 and 0 are reverted, in
        // that order. The one that raised is not reverted, so its Commit must clean up after
        // itself.
        for (; done < pending.size(); ++done) pending[done]->Commit();
    } catch (...) {
        while (done > 0) pending[--done]->Revert();
        throw;
    }
    // Reached only once every Commit has returned.
    for (auto& delivery : pending) delivery->Completed();
}

}  // namespace qn
