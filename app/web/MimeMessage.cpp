/*
 * Opens a stored message with GMime and answers questions about it: a summary, the full detail,
 * the text to search and the decoded bytes of an attachment. Open parses the file once and sorts
 * the leaf parts into text body, HTML body, further texts and attachments; the other methods work
 * from that sorting and read part contents from the file when they need them. A file that names
 * too many containers is parsed for its header alone, which leaves the sorted parts empty. Text
 * leaves as UTF-8 whatever charset it came in.
 */
#include "app/web/MimeMessage.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string_view>

namespace qn::web {

namespace {

// Gives back one reference, so a TqnGObjectPtr must be handed a reference of its own. Pointers
// that GMime merely lends, such as a part of a message, must not be put in one.
struct TqnGObjectUnref {
    void operator()(gpointer AObject) const {
        if (AObject) g_object_unref(AObject);
    }
};
template <typename T>
using TqnGObjectPtr = std::unique_ptr<T, TqnGObjectUnref>;

// Memory that GLib allocated has to go back through g_free, not delete.
struct TqnGFree {
    void operator()(gpointer AMemory) const { g_free(AMemory); }
};
using TqnGString = std::unique_ptr<char, TqnGFree>;

// Takes ownership of AText and frees it after the copy; null becomes an empty string. Don't pass
// text that GMime still owns.
std::string Take(char* AText) {
    TqnGString owned(AText);
    return owned ? std::string(owned.get()) : std::string();
}

void InitGMime() {
    // Threads that open their first messages at the same time wait here until the one
    // initialisation is done.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Parser settings shared by every parse: lenient, with 8-bit header bytes read as UTF-8 when
// they are valid UTF-8 and as Windows-1252 otherwise.
GMimeParserOptions* ParserOptions() {
    // Built on the first call and kept for the life of the process. GMime must be initialised by
    // then, which Open sees to.
    static GMimeParserOptions* options = [] {
        GMimeParserOptions* created = g_mime_parser_options_new();
        // The order matters: Windows-1252 gives a meaning to nearly every byte, so it would hide
        // valid UTF-8 if it came first.
        const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(created, charsets);
        g_mime_parser_options_set_rfc2047_compliance_mode(created, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(created, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(created, GMIME_RFC_COMPLIANCE_LOOSE);
        return created;
    }();
    return options;
}

// GMime's parser recurses once per nested multipart or enclosed message. A crafted message can
// nest deeper than a thread's stack allows, so a file naming more containers than this is read
// for its header only.
constexpr int kMaxContainers = 256;

// Counts "multipart" and "message/" anywhere in the file, case-insensitively: never fewer than
// the containers GMime would descend into.
bool NamesTooManyContainers(int AFd) {
    constexpr std::array<std::string_view, 2> kWords = {"multipart", "message/"};
    // The progress in each word is kept across reads, so a word split between two blocks is still
    // counted.
    std::array<std::size_t, 2> matched{};
    int found = 0;
    std::array<char, 65536> buffer{};
    off_t offset = 0;
    for (;;) {
        // pread leaves the descriptor's own position alone, so the stream that Open makes from it
        // afterwards still starts at the beginning of the file.
        const ssize_t got = ::pread(AFd, buffer.data(), buffer.size(), offset);
        if (got <= 0) return false;
        offset += got;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)])));
            for (std::size_t w = 0; w < kWords.size(); ++w) {
                if (c == kWords[w][matched[w]]) {
                    if (++matched[w] == kWords[w].size()) {
                        matched[w] = 0;
                        // Both words share one count. 256 hits are accepted; the 257th ends the
                        // scan without reading the rest.
                        if (++found > kMaxContainers) return true;
                    }
                } else {
                    // Going back to 0 or 1 is enough because "m" occurs in each word just once, at
                    // its start. In "memessage/" the second "m" breaks the match of "me" and
                    // begins a new one, which then completes.
                    matched[w] = c == kWords[w][0] ? 1 : 0;
                }
            }
        }
    }
}

// The bytes of AText as UTF-8: converted from ACharset (invalid sequences replaced), or kept
// when they are valid UTF-8 already and no other charset is named, or read as Windows-1252.
std::string ToUtf8(const std::string& AText, const char* ACharset) {
    // A null charset counts as none named. The lower-case copy lets the comparisons below ignore
    // case.
    std::string charset = ACharset ? ACharset : "";
    std::transform(charset.begin(), charset.end(), charset.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The length is passed, so a NUL byte inside the text also makes it count as invalid.
    const bool valid = g_utf8_validate(AText.data(), static_cast<gssize>(AText.size()), nullptr);
    if (valid && (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii"))
        return AText;
    // Reached by text in a named charset and by invalid bytes labelled "us-ascii". UTF-8 is left
    // out because converting it to itself could not repair anything.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        gsize written = 0;
        TqnGString converted(g_convert_with_fallback(AText.data(), static_cast<gssize>(AText.size()), "UTF-8",
                                                     charset.c_str(), "?", nullptr, &written, nullptr));
        // The conversion gives null when the charset is unknown or the bytes don't fit it. The
        // text then goes on to the guesses below as if no charset had been named.
        if (converted) return std::string(converted.get(), written);
    }
    if (valid) return AText;
    // For example, the single byte E9 without a charset is not valid UTF-8 and becomes "é" here.
    gsize written = 0;
    TqnGString converted(g_convert_with_fallback(AText.data(), static_cast<gssize>(AText.size()), "UTF-8",
                                                 "windows-1252", "?", nullptr, &written, nullptr));
    if (converted) return std::string(converted.get(), written);
    // Last resort, for bytes that Windows-1252 leaves unassigned: what is not UTF-8 is replaced,
    // so the result is valid in any case.
    TqnGString repaired(g_utf8_make_valid(AText.data(), static_cast<gssize>(AText.size())));
    return repaired ? std::string(repaired.get()) : std::string();
}

// The whole list as one display text, with encoded words left decoded (the FALSE). A null or empty
// list gives an empty string.
std::string AddressList(InternetAddressList* AList) {
    return AList && internet_address_list_length(AList) > 0 ? Take(internet_address_list_to_string(AList, nullptr, FALSE))
                                                            : std::string();
}

// One string for each entry of the list, in header order; a named group is a single entry.
std::vector<std::string> Addresses(InternetAddressList* AList) {
    std::vector<std::string> result;
    if (!AList) return result;
    for (int i = 0; i < internet_address_list_length(AList); ++i)
        result.push_back(Take(internet_address_to_string(internet_address_list_get_address(AList, i), nullptr, FALSE)));
    return result;
}

std::string MimeType(GMimeObject* AObject) {
    GMimeContentType* type = g_mime_object_get_content_type(AObject);
    // A part without a content type is reported as plain bytes. Lower case lets callers compare
    // the result directly.
    std::string text = type ? Take(g_mime_content_type_get_mime_type(type)) : std::string("application/octet-stream");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsType(GMimeObject* AObject, const char* AType, const char* ASubtype) {
    GMimeContentType* type = g_mime_object_get_content_type(AObject);
    return type && g_mime_content_type_is_type(type, AType, ASubtype);
}

// The decoded content of a leaf part (an enclosed message as it was sent).
std::string Content(GMimeObject* AObject) {
    // Everything is collected in memory, so the cost is the decoded size of the part. Reading
    // large attachments in pieces is what ReadAttachment is for.
    TqnGObjectPtr<GMimeStream> memory(g_mime_stream_mem_new());
    if (GMIME_IS_PART(AObject)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(AObject));
        if (!content) return {};
        // Writing through the data wrapper undoes the transfer encoding, such as base64.
        g_mime_data_wrapper_write_to_stream(content, memory.get());
    } else if (GMIME_IS_MESSAGE_PART(AObject)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(AObject));
        if (!message) return {};
        g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, memory.get());
    } else {
        return {};
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    // The byte array belongs to the memory stream, so it is copied before that stream is released.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// Runs the same decoding as Content into a stream that counts bytes and drops them. The four
// base64 characters "QUJD" therefore count as 3. It needs no memory for the content but still
// reads the whole part.
std::int64_t ContentSize(GMimeObject* AObject) {
    TqnGObjectPtr<GMimeStream> counter(g_mime_stream_null_new());
    if (GMIME_IS_PART(AObject)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(AObject));
        if (content) g_mime_data_wrapper_write_to_stream(content, counter.get());
    } else if (GMIME_IS_MESSAGE_PART(AObject)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(AObject));
        if (message) g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, counter.get());
    }
    return static_cast<std::int64_t>(GMIME_STREAM_NULL(counter.get())->written);
}

// A text part as UTF-8 with LF line ends.
std::string TextOf(GMimeObject* AObject) {
    // The conversion comes before the line ends are touched, because in a charset such as UTF-16
    // CR and LF are not single bytes.
    std::string text = ToUtf8(Content(AObject), g_mime_object_get_content_type_parameter(AObject, "charset"));
    // Compacts the text in place; out never gets ahead of in, so no unread byte is overwritten.
    // "a\r\nb" shrinks from 4 bytes to 3, and a CR without a following LF stays.
    std::string::size_type out = 0;
    for (std::string::size_type in = 0; in < text.size(); ++in) {
        if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
        text[out++] = text[in];
    }
    text.resize(out);
    return text;
}

void AppendHeaders(GMimeObject* AObject, std::vector<std::pair<std::string, std::string>>& AHeaders) {
    // A null object adds nothing, which covers a message without a top part. Fields that occur
    // several times stay separate entries in their order.
    GMimeHeaderList* headers = AObject ? g_mime_object_get_header_list(AObject) : nullptr;
    for (int i = 0; headers && i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        const char* value = g_mime_header_get_value(header);
        AHeaders.emplace_back(ToUtf8(name ? name : "", nullptr), ToUtf8(value ? value : "", nullptr));
    }
}

}  // namespace

std::string FoldCase(const std::string& AText) {
    // g_utf8_casefold requires valid UTF-8, so the text is repaired first. Both sides of a
    // comparison must be folded: "Straße" and "STRASSE" both become "strasse".
    TqnGString valid(g_utf8_make_valid(AText.data(), static_cast<gssize>(AText.size())));
    if (!valid) return {};
    return Take(g_utf8_casefold(valid.get(), -1));
}

// The parsed message and the roles of its leaf parts, in the order they appear.
struct TqnMimeMessage::TqnParsed {
    // The stream is declared before the message, so it is released after it.
    TqnGObjectPtr<GMimeStream> Stream;
    TqnGObjectPtr<GMimeMessage> Message;
    // This pointer and the ones in the lists below are borrowed from the tree that Message owns;
    // they are valid as long as Message is, and must not be unreferenced.
    GMimeObject* TextBody = nullptr;
    GMimeObject* HtmlBody = nullptr;
    std::vector<GMimeObject*> ExtraTexts;  // further inline text parts, shown after the text
    std::vector<GMimeObject*> Attachments;
    // When set, Classify has not run: both bodies are null and both lists are empty.
    bool HeaderOnly = false;

    void Classify(GMimeObject* ARoot) {
        // Depth-first, in order, without recursion: the structure was checked to be shallow,
        // but a stack of our own costs nothing.
        std::vector<GMimeObject*> pending{ARoot};
        while (!pending.empty()) {
            GMimeObject* object = pending.back();
            pending.pop_back();
            // The root is null when the message has no top part.
            if (!object) continue;
            if (GMIME_IS_MULTIPART(object)) {
                GMimeMultipart* multipart = GMIME_MULTIPART(object);
                // The children are pushed last to first, so the first is popped first. With parts
                // A and B the stack holds B, A, and whatever A contains is finished before B.
                for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                    pending.push_back(g_mime_multipart_get_part(multipart, i));
                continue;
            }
            // An enclosed message counts as one attachment and is not entered, so its own text and
            // files don't mix with those of the outer message.
            if (GMIME_IS_MESSAGE_PART(object)) {
                Attachments.push_back(object);
                continue;
            }
            if (!GMIME_IS_PART(object)) continue;
            GMimePart* part = GMIME_PART(object);
            // A file name alone makes a part an attachment, even when it is text marked as inline.
            const bool attached = g_mime_part_is_attachment(part) || g_mime_part_get_filename(part) != nullptr;
            // Parts that are not text land here too, so an inline image without a name is still
            // listed.
            if (attached || !IsType(object, "text", "*")) {
                Attachments.push_back(object);
            } else if (IsType(object, "text", "html")) {
                // A second inline HTML part (rare) is left out rather than shown as a file.
                if (!HtmlBody) HtmlBody = object;
            } else if (!TextBody && IsType(object, "text", "plain")) {
                TextBody = object;
            } else {
                ExtraTexts.push_back(object);
            }
        }
    }
};

TqnMimeMessage::TqnMimeMessage(std::unique_ptr<TqnParsed> AParsed) : FParsed(std::move(AParsed)) {}
TqnMimeMessage::~TqnMimeMessage() = default;

// Gives nullptr when the file cannot be opened or GMime makes no message of it. The containers are
// counted before the parser starts, since the parser's recursion is what the limit guards.
std::unique_ptr<TqnMimeMessage> TqnMimeMessage::Open(const std::string& APath) {
    InitGMime();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    auto parsed = std::make_unique<TqnParsed>();
    parsed->HeaderOnly = NamesTooManyContainers(fd);
    parsed->Stream.reset(g_mime_stream_fs_new(fd));  // owns fd from here on
    if (!parsed->Stream) {
        ::close(fd);
        return nullptr;
    }
    GMimeStream* source = parsed->Stream.get();
    TqnGObjectPtr<GMimeStream> header;
    if (parsed->HeaderOnly) {
        // Up to the first empty line, and nothing of the body.
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        // The whole text is searched again after each read, so an empty line split between two
        // blocks is found. The size is tested before a read, so the text can pass 1 MiB by less
        // than one buffer.
        while (text.find("\n\r\n") == std::string::npos && text.find("\n\n") == std::string::npos &&
               text.size() < 1024 * 1024 && (got = g_mime_stream_read(source, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        auto end = text.find("\n\r\n");
        if (end == std::string::npos) end = text.find("\n\n");
        // Keeps the line feed that ends the last field; the line added next closes the header. In
        // "A: 1\r\n\r\nbody" the match is at 5, so 6 bytes stay and then "\r\n" follows.
        if (end != std::string::npos) text.resize(end + 1);
        text += "\r\n";
        // The memory stream copies the bytes, so text may go out of scope while the parser still
        // reads them.
        header.reset(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
        source = header.get();
    }
    TqnGObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(source));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    // Part contents refer to the file instead of being copied into memory.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    parsed->Message.reset(g_mime_parser_construct_message(parser.get(), ParserOptions()));
    if (!parsed->Message) return nullptr;
    if (!parsed->HeaderOnly) parsed->Classify(g_mime_message_get_mime_part(parsed->Message.get()));
    return std::unique_ptr<TqnMimeMessage>(new TqnMimeMessage(std::move(parsed)));
}

TqnMessageSummary TqnMimeMessage::UnreadableSummary() {
    TqnMessageSummary summary;
    summary.Readable = false;
    summary.Subject = "(unreadable)";
    return summary;
}

TqnMessageSummary TqnMimeMessage::Summary() const {
    GMimeMessage* message = FParsed->Message.get();
    TqnMessageSummary summary;
    summary.From = AddressList(g_mime_message_get_from(message));
    summary.To = Addresses(g_mime_message_get_to(message));
    const char* subject = g_mime_message_get_subject(message);
    summary.Subject = subject ? ToUtf8(subject, nullptr) : std::string();
    // The date keeps the sender's own offset, written like "+01:00", and is not converted to UTC.
    // A Date field that GMime can't interpret is passed on as it was written.
    if (GDateTime* date = g_mime_message_get_date(message)) {
        summary.Date = Take(g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z"));
    } else if (const char* raw = g_mime_object_get_header(GMIME_OBJECT(message), "Date")) {
        summary.Date = ToUtf8(raw, nullptr);
    }
    // 0 for a message parsed for its header alone, whatever it contains.
    summary.Attachments = static_cast<int>(FParsed->Attachments.size());
    return summary;
}

TqnMessageDetail TqnMimeMessage::Detail() const {
    TqnMessageDetail detail;
    detail.Summary = Summary();
    // GMime keeps the Content-... fields with the top part: they follow the message's own.
    AppendHeaders(GMIME_OBJECT(FParsed->Message.get()), detail.Headers);
    AppendHeaders(g_mime_message_get_mime_part(FParsed->Message.get()), detail.Headers);
    // The headers are filled in by now; the parts were never sorted, so a note takes the place of
    // the text.
    if (FParsed->HeaderOnly) {
        detail.Text = "(The structure of this message is nested too deeply to show; download the raw message.)";
        return detail;
    }
    if (FParsed->TextBody) detail.Text = TextOf(FParsed->TextBody);
    for (GMimeObject* extra : FParsed->ExtraTexts) {
        // The blank line goes between texts, not in front when there is no text body or it is
        // empty.
        if (!detail.Text.empty()) detail.Text += "\n\n";
        detail.Text += TextOf(extra);
    }
    if (FParsed->HtmlBody) detail.Html = TextOf(FParsed->HtmlBody);
    // The items keep the order of the Attachments list, so an item's position is the index that
    // ReadAttachment expects.
    for (GMimeObject* attachment : FParsed->Attachments) {
        TqnMessageAttachment item;
        // Enclosed messages have no file name here; theirs stays empty.
        if (GMIME_IS_PART(attachment)) {
            const char* name = g_mime_part_get_filename(GMIME_PART(attachment));
            item.FileName = name ? ToUtf8(name, nullptr) : std::string();
        }
        item.Type = MimeType(attachment);
        // Decodes the whole attachment to measure it, so Detail gets slower with large ones.
        item.Size = ContentSize(attachment);
        detail.Attachments.push_back(std::move(item));
    }
    return detail;
}

// No value means there is no HTML part or it was not looked for; an HTML part that is empty gives
// an empty string instead.
std::optional<std::string> TqnMimeMessage::Html() const {
    if (!FParsed->HtmlBody) return std::nullopt;
    return TextOf(FParsed->HtmlBody);
}

namespace {

// Keeps the message alive for as long as its part is being read, so the caller needs to hold
// nothing but the reader.
class TqnStreamPartReader : public TqnPartReader {
public:
    TqnStreamPartReader(std::unique_ptr<TqnMimeMessage> AMessage, TqnGObjectPtr<GMimeStream> AStream)
        : FMessage(std::move(AMessage)), FStream(std::move(AStream)) {}

    // Gives the number of bytes read, 0 at the end and -1 on an error. A short count is not the
    // end, so callers go on until 0 or -1.
    long Read(char* ABuffer, std::size_t ASize) override {
        const ssize_t got = g_mime_stream_read(FStream.get(), ABuffer, ASize);
        if (got > 0) return static_cast<long>(got);
        // A negative result with the stream at its end counts as the end, not as an error.
        return got == 0 || g_mime_stream_eos(FStream.get()) ? 0 : -1;
    }

private:
    // Declared first so that it is destroyed last, after the stream.
    std::unique_ptr<TqnMimeMessage> FMessage;  // owns the parts FStream reads from
    TqnGObjectPtr<GMimeStream> FStream;
};

}  // namespace

// Takes the message over and passes it on to the reader. When the result is nullptr the message is
// gone as well, and APart is left as it was.
std::unique_ptr<TqnPartReader> TqnMimeMessage::ReadAttachment(std::unique_ptr<TqnMimeMessage> AMessage,
                                                              std::size_t AIndex, TqnMessagePart& APart) {
    // With a header-only message the list is empty, so every index is refused.
    if (!AMessage || AIndex >= AMessage->FParsed->Attachments.size()) return nullptr;
    GMimeObject* object = AMessage->FParsed->Attachments[AIndex];
    APart.Type = MimeType(object);
    APart.FileName.clear();
    TqnGObjectPtr<GMimeStream> stream;
    // Stays null for an enclosed message, which sends it to the in-memory branch below.
    GMimeDataWrapper* content = GMIME_IS_PART(object) ? g_mime_part_get_content(GMIME_PART(object)) : nullptr;
    if (GMIME_IS_PART(object)) {
        const char* name = g_mime_part_get_filename(GMIME_PART(object));
        APart.FileName = name ? ToUtf8(name, nullptr) : std::string();
    }
    GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (raw) {
        // A view of its own on the part's bytes in the file, decoded on the way.
        TqnGObjectPtr<GMimeStream> view(g_mime_stream_substream(raw, raw->bound_start, raw->bound_end));
        // The substream has a position separate from the stream it shares with the other parts;
        // reading starts at its first byte.
        g_mime_stream_reset(view.get());
        // The filter stream holds its own reference to the view, so the local pointer can be
        // dropped.
        stream.reset(g_mime_stream_filter_new(view.get()));
        const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
        // The other encodings, such as 7bit, 8bit and binary, change no bytes and need no filter.
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
            encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
            TqnGObjectPtr<GMimeFilter> decode(g_mime_filter_basic_new(encoding, FALSE));
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(stream.get()), decode.get());
        }
    } else {
        // An enclosed message (or an empty part): its text, made in memory.
        const std::string text = Content(object);
        // The stream copies text, which ends with this block.
        stream.reset(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    }
    // The message is moved last because object and content above point into it.
    return std::make_unique<TqnStreamPartReader>(std::move(AMessage), std::move(stream));
}

std::string TqnMimeMessage::SearchText() const {
    const TqnMessageSummary summary = Summary();
    // The line feeds keep the fields apart, so a search term without one can't match across the
    // end of one field and the start of the next.
    std::string text = summary.Subject + "\n" + summary.From + "\n";
    for (const auto& to : summary.To) text += to + "\n";
    // Cc is fetched here because the summary doesn't carry it.
    text += AddressList(g_mime_message_get_cc(FParsed->Message.get())) + "\n";
    if (!FParsed->HeaderOnly) {
        if (FParsed->TextBody) text += TextOf(FParsed->TextBody) + "\n";
        for (GMimeObject* extra : FParsed->ExtraTexts) text += TextOf(extra) + "\n";
        // The HTML goes in with its markup, so tag names and attributes can match too. Attachments
        // are left out, names and contents alike.
        if (FParsed->HtmlBody) text += TextOf(FParsed->HtmlBody);
    }
    return FoldCase(text);
}

}  // namespace qn::web
