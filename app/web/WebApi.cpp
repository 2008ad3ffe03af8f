/*
 * Answers the viewer's HTTP requests by turning a path and its parameters into work on the message
 * index, a message file or the event hub, and the outcome into a response. AddRoutes binds the
 * handlers to a router; those that take a message id pass through Lookup first, so a file is
 * opened only by way of an index entry. Raw messages and attachments leave as a descriptor or a
 * reader instead of a string, while the other answers are built in memory. The object keeps only
 * references to the index, the hub and the backend, so all three must outlive it.
 */
#include "app/web/WebApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include "app/web/JsonViews.h"
#include "app/web/WebAssets.h"

namespace qn::web {

namespace {

// The HTML of a message runs in a sandbox: no script, no form, no plugin, an origin of its
// own, and nothing fetched from the network (a remote image would tell the sender that the
// mail was read).
constexpr const char* kHtmlPolicy = "sandbox; default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'";
// The page: its own scripts and styles only; message HTML only through the sandboxed frame.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; worker-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Empty text succeeds and leaves AValue alone, so the caller sets its default beforehand.
// Otherwise the whole text must be one decimal number that fits: "25" gives 25, while "-1", "25x"
// and an overflowing number fail.
bool ParseCount(const std::string& AText, std::size_t& AValue) {
    if (AText.empty()) return true;
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
    return error == std::errc() && end == AText.data() + AText.size();
}

// An absent parameter and an empty one look the same to the caller: both give an empty string.
std::string QueryValue(const TqnHttpRequest& ARequest, const std::string& AName) {
    const auto found = ARequest.Query.find(AName);
    return found == ARequest.Query.end() ? std::string() : found->second;
}

TqnHttpResponse Json(int AStatus, const nlohmann::json& AValue) {
    return TqnHttpResponse::Text(AStatus, "application/json", JsonText(AValue) + "\n");
}

// A media type as a header may carry it, or application/octet-stream.
std::string SafeMediaType(const std::string& AType) {
    // Splits at the first slash and checks both halves. A second slash, a space or a semicolon is
    // not a token character, so "text/html; charset=x" falls back as a whole instead of being
    // trimmed. Line breaks fail too, which keeps a type taken from a message from adding header
    // lines.
    const auto slash = AType.find('/');
    const auto token = [](const std::string& APart) {
        return !APart.empty() && APart.size() < 128 && std::all_of(APart.begin(), APart.end(), [](unsigned char c) {
            return std::isalnum(c) || std::string_view("!#$&^_.+-").find(static_cast<char>(c)) != std::string_view::npos;
        });
    };
    if (slash == std::string::npos || !token(AType.substr(0, slash)) || !token(AType.substr(slash + 1)))
        return "application/octet-stream";
    return AType;
}

// attachment; filename="<ASCII stand-in>"; filename*=UTF-8''<percent-encoded name>
std::string AttachmentDisposition(const std::string& AFileName) {
    // Builds both forms of the name in one pass. "Zoë 1.pdf" gives "Zo_ 1.pdf" as the plain form
    // and "Zo%C3%AB%201.pdf" as the encoded one. Quotes, backslashes and line breaks reach neither
    // form as they are, so the name cannot end the quoted string or the header early.
    const std::string name = AFileName.empty() ? "attachment" : AFileName;
    std::string plain;
    std::string encoded;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The char must be unsigned here: isalnum is undefined for negative values, and the shift
    // below needs an index from 0 to 15.
    for (const unsigned char c : name) {
        const bool safe = std::isalnum(c) || c == '.' || c == '-' || c == '_';
        // One stand-in per character: the bytes that continue a UTF-8 sequence add none.
        if (safe || c == ' ') plain += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) plain += '_';
        if (safe) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// The lines of the envelope file without their line ends, CRLF or LF. No path, or a file that
// cannot be opened, gives an empty list and no error.
std::vector<std::string> ReadEnvelope(const std::string& APath) {
    std::vector<std::string> lines;
    if (APath.empty()) return lines;
    std::ifstream in(APath, std::ios::binary);
    std::string line;
    std::size_t total = 0;
    // The total is tested before a line is added: the line that crosses 1 MiB is still kept, and
    // reading ends with the next one.
    while (std::getline(in, line) && total < 1024 * 1024) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        total += line.size();
        lines.push_back(line);
    }
    return lines;
}

// An attachment's content as a response body, read on the HTTP server's thread; it never waits.
class TqnPartBody : public TqnHttpStream {
public:
    explicit TqnPartBody(std::unique_ptr<TqnPartReader> AReader) : FReader(std::move(AReader)) {}
    // The reader's end (0) and its failure (-1) both come out as -1, so this never returns 0. The
    // callback is ignored because the data comes from a file and there is nothing to wait for.
    long Read(char* ABuffer, std::size_t ASize, const std::function<void()>&) override {
        const long got = FReader->Read(ABuffer, ASize);
        return got > 0 ? got : -1;
    }
    // No wake-up function is kept, since Read never leaves the server waiting for data that comes
    // later.
    void Attach(std::function<void()>) override {}
    void Detach() override {}

private:
    // Owns the reader, which in turn keeps the message, so the file stays usable until the
    // response drops this body.
    std::unique_ptr<TqnPartReader> FReader;
};

// An empty folder setting is the current folder, as for the store.
bool Writable(const std::string& AFolder) { return ::access(AFolder.empty() ? "." : AFolder.c_str(), W_OK | X_OK) == 0; }

}  // namespace

// Folds first and splits afterwards, so the words are ready for MatchesAllWords. A run of blanks
// yields no empty words: in "Foo  bar" the second blank is found at start itself and skipped,
// which leaves "foo" and "bar". A blank query gives an empty list.
std::vector<std::string> QueryWords(const std::string& AQuery) {
    std::vector<std::string> words;
    const std::string folded = FoldCase(AQuery);
    std::size_t start = 0;
    while (start < folded.size()) {
        const auto end = folded.find_first_of(" \t\r\n", start);
        if (end != start) words.push_back(folded.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
}

// Plain substring search, in any order: "port" matches "report". An empty word list matches
// everything.
bool MatchesAllWords(const std::vector<std::string>& AFoldedWords, const std::string& AFoldedText) {
    return std::all_of(AFoldedWords.begin(), AFoldedWords.end(),
                       [&](const std::string& AWord) { return AFoldedText.find(AWord) != std::string::npos; });
}

TqnWebApi::TqnWebApi(TqnMessageIndex& AIndex, TqnEventHub& AHub, const TqnWebBackend& ABackend)
    : FIndex(AIndex), FHub(AHub), FBackend(ABackend) {}

// The handlers capture this, so the router must not dispatch once this object is gone. AParams
// holds the values of the braces in a pattern by position: for /parts/{n} the id is at 0 and the
// part number at 1.
void TqnWebApi::AddRoutes(TqnHttpRouter& ARouter) {
    using TqnParams = TqnHttpRouter::TqnParams;
    for (const char* path : {"/", "/app.js", "/app.css", "/events.js"}) {
        // Capturing the bare pointer is enough: it points to a string literal, which lives as long
        // as the program.
        ARouter.Add("GET", path, [path](const TqnHttpRequest&, const TqnParams&) {
            // The result is used without a null check, so each path in the list above must be one
            // that FindWebAsset knows. Add the asset together with the path.
            const TqnWebAsset* asset = FindWebAsset(path);
            TqnHttpResponse response = TqnHttpResponse::Text(200, asset->ContentType, asset->Body);
            // The page may not be framed at all, unlike the message HTML, which the page itself
            // shows in a frame.
            response.Headers.emplace_back("Content-Security-Policy", kPagePolicy);
            response.Headers.emplace_back("X-Frame-Options", "DENY");
            return response;
        });
    }
    ARouter.Add("GET", "/healthz", [this](const TqnHttpRequest&, const TqnParams&) { return Health(); });
    ARouter.Add("GET", "/metrics", [this](const TqnHttpRequest&, const TqnParams&) { return Metrics(); });
    ARouter.Add("GET", "/api/v1/messages", [this](const TqnHttpRequest& ARequest, const TqnParams&) { return List(ARequest); });
    ARouter.Add("DELETE", "/api/v1/messages", [this](const TqnHttpRequest&, const TqnParams&) { return DeleteAll(); });
    ARouter.Add("GET", "/api/v1/messages/{id}",
                [this](const TqnHttpRequest&, const TqnParams& AParams) { return Detail(AParams[0]); });
    ARouter.Add("DELETE", "/api/v1/messages/{id}",
                [this](const TqnHttpRequest&, const TqnParams& AParams) { return Delete(AParams[0]); });
    ARouter.Add("GET", "/api/v1/messages/{id}/raw",
                [this](const TqnHttpRequest&, const TqnParams& AParams) { return Raw(AParams[0]); });
    ARouter.Add("GET", "/api/v1/messages/{id}/html",
                [this](const TqnHttpRequest&, const TqnParams& AParams) { return Html(AParams[0]); });
    ARouter.Add("GET", "/api/v1/messages/{id}/parts/{n}",
                [this](const TqnHttpRequest&, const TqnParams& AParams) { return Part(AParams[0], AParams[1]); });
    ARouter.Add("GET", "/api/v1/events", [this](const TqnHttpRequest&, const TqnParams&) { return Events(); });
}

// Checks the form of the id before asking the index, so a malformed id gives 400 and a well-formed
// but unknown one 404. AError is written only on failure; callers return it as it is.
bool TqnWebApi::Lookup(const std::string& AId, TqnIndexEntry& AEntry, TqnHttpResponse& AError) {
    if (!ParseMessageId(AId)) {
        AError = JsonError(400, "not a message id");
        return false;
    }
    if (FIndex.Find(AId, AEntry)) return true;
    AError = JsonError(404, "no such message");
    return false;
}

// Lists one page of messages, with or without a search. In both cases total counts all that
// qualify, not just the page, so a client can work out how many pages there are.
TqnHttpResponse TqnWebApi::List(const TqnHttpRequest& ARequest) {
    std::size_t start = 0;
    std::size_t limit = cDefaultLimit;
    // Both keep their defaults when the parameter is absent. A limit above the maximum is lowered
    // silently, while text that is no number is refused.
    if (!ParseCount(QueryValue(ARequest, "start"), start) || !ParseCount(QueryValue(ARequest, "limit"), limit))
        return JsonError(400, "start and limit are numbers");
    limit = std::min(limit, cMaxLimit);
    const std::vector<std::string> words = QueryWords(QueryValue(ARequest, "query"));
    // Brings the index up to date with the stored files before anything is counted or listed.
    FIndex.Refresh();
    nlohmann::json messages = nlohmann::json::array();
    std::size_t total = 0;
    if (words.empty()) {
        total = FIndex.Count();
        for (const auto& entry : FIndex.Page(start, limit)) messages.push_back(SummaryJson(entry, FIndex.Summary(entry)));
    } else {
        // One message at a time: the summary (cached for most), and the text only when the
        // summary does not match.
        for (const auto& entry : FIndex.All()) {
            // Summary may hand back the message it had to open. The text search below then uses
            // that one instead of opening the file a second time.
            std::unique_ptr<TqnMimeMessage> opened;
            const TqnMessageSummary summary = FIndex.Summary(entry, opened);
            // The line breaks keep fields apart: query words contain none, so no word can match
            // across the end of one field and the start of the next.
            std::string fields = summary.Subject + "\n" + summary.From + "\n";
            for (const auto& to : summary.To) fields += to + "\n";
            bool match = MatchesAllWords(words, FoldCase(fields));
            // The summary must hold all the words to match. When one is in the subject and another
            // only in the body, it takes SearchText, which covers subject, addresses and text
            // together.
            if (!match && summary.Readable) {
                if (!opened) opened = TqnMimeMessage::Open(entry.Path());
                match = opened && MatchesAllWords(words, opened->SearchText());
            }
            if (!match) continue;
            // Matches outside the page are still counted. With start 2, limit 2 and five matches,
            // the third and fourth are listed and total ends at 5.
            if (total >= start && messages.size() < limit) messages.push_back(SummaryJson(entry, summary));
            ++total;
        }
    }
    // A braced list is evaluated from left to right, so the size is read before messages is moved
    // away. Keep count ahead of messages.
    return Json(200, {{"total", total}, {"start", start}, {"count", messages.size()}, {"messages", std::move(messages)}});
}

TqnHttpResponse TqnWebApi::Detail(const std::string& AId) {
    TqnHttpResponse error;
    TqnIndexEntry entry;
    if (!Lookup(AId, entry, error)) return error;
    TqnMessageDetail detail;
    // A file that cannot be opened as a message still answers 200, with the placeholder summary
    // and whatever its envelope file holds.
    if (const auto message = TqnMimeMessage::Open(entry.Path())) detail = message->Detail();
    else detail.Summary = TqnMimeMessage::UnreadableSummary();
    return Json(200, DetailJson(entry, detail, ReadEnvelope(entry.EnvelopePath())));
}

TqnHttpResponse TqnWebApi::Raw(const std::string& AId) {
    TqnHttpResponse error;
    TqnIndexEntry entry;
    if (!Lookup(AId, entry, error)) return error;
    // O_NOFOLLOW refuses a symbolic link in place of the message file. The shared pointer keeps
    // the descriptor with the response, since the content is sent after this method has returned.
    auto file = std::make_shared<TqnOwnedFd>(::open(entry.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat fileStat{};
    // Type and size are taken from the open descriptor, not from the path, so they describe the
    // very file that is sent even if the path changes meanwhile.
    if (file->Get() < 0 || ::fstat(file->Get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode))
        return JsonError(404, "no such message");
    TqnHttpResponse response;
    response.Headers.emplace_back("Content-Type", "message/rfc822");
    response.Headers.emplace_back("Content-Disposition", "attachment; filename=\"" + entry.Id() + ".eml\"");
    response.File = std::move(file);
    response.FileSize = static_cast<std::uint64_t>(fileStat.st_size);
    return response;
}

TqnHttpResponse TqnWebApi::Html(const std::string& AId) {
    TqnHttpResponse error;
    TqnIndexEntry entry;
    if (!Lookup(AId, entry, error)) return error;
    const auto message = TqnMimeMessage::Open(entry.Path());
    // An unreadable message and one without an HTML body end in the same 404.
    const auto html = message ? message->Html() : std::nullopt;
    if (!html) return JsonError(404, "the message has no HTML part");
    TqnHttpResponse response = TqnHttpResponse::Text(200, "text/html; charset=utf-8", *html);
    response.Headers.emplace_back("Content-Security-Policy", kHtmlPolicy);
    // The page shows this answer in a frame, so DENY would leave that frame blank.
    response.Headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
    return response;
}

TqnHttpResponse TqnWebApi::Part(const std::string& AId, const std::string& AIndex) {
    TqnHttpResponse error;
    TqnIndexEntry entry;
    if (!Lookup(AId, entry, error)) return error;
    std::size_t index = 0;
    // ParseCount accepts empty text as "keep the default", which would select part 0 here, so
    // emptiness is ruled out first.
    if (AIndex.empty() || !ParseCount(AIndex, index)) return JsonError(400, "a part is a number");
    TqnMessagePart part;
    auto reader = TqnMimeMessage::ReadAttachment(TqnMimeMessage::Open(entry.Path()), index, part);
    if (!reader) return JsonError(404, "no such part");
    // Decoded as it is sent: a large attachment never sits in memory whole.
    TqnHttpResponse response;
    // The type comes from the message and is therefore checked before it goes into a header.
    response.Headers.emplace_back("Content-Type", SafeMediaType(part.Type));
    response.Stream = std::make_shared<TqnPartBody>(std::move(reader));
    // Always a download, and sandboxed all the same: an attached HTML file must not run as
    // this site.
    response.Headers.emplace_back("Content-Disposition", AttachmentDisposition(part.FileName));
    response.Headers.emplace_back("Content-Security-Policy", "sandbox");
    return response;
}

TqnHttpResponse TqnWebApi::Delete(const std::string& AId) {
    TqnHttpResponse error;
    TqnIndexEntry entry;
    if (!Lookup(AId, entry, error)) return error;
    // The event is published only after the removal has succeeded, so a client that reloads its
    // list on the event no longer finds the message.
    if (!FIndex.Remove(AId)) return JsonError(500, "the message file could not be removed");
    FHub.Publish(FormatServerSentEvent("deleted", "", JsonText({{"id", AId}})));
    return Json(200, {{"deleted", 1}});
}

TqnHttpResponse TqnWebApi::DeleteAll() {
    const std::size_t removed = FIndex.RemoveAll();
    // One event stands for the whole removal, and it goes out even when nothing was removed.
    FHub.Publish(FormatServerSentEvent("cleared", "", JsonText({{"deleted", removed}})));
    return Json(200, {{"deleted", removed}});
}

TqnHttpResponse TqnWebApi::Events() {
    TqnHttpResponse response;
    response.Headers.emplace_back("Content-Type", "text/event-stream");
    // Tells an nginx proxy in front not to buffer the answer; otherwise events would be held back
    // until its buffer fills.
    response.Headers.emplace_back("X-Accel-Buffering", "no");
    // The body is the subscription itself, so the response has no set length and stays open while
    // the hub feeds it.
    response.Stream = FHub.Subscribe();
    return response;
}

TqnHttpResponse TqnWebApi::Health() {
    // Calling an empty std::function throws, so a backend without this callback counts as not
    // listening.
    const bool listening = FBackend.Listening && FBackend.Listening();
    // Creating a file in a folder takes both write and search permission, and both folders must
    // grant them.
    const bool writable = Writable(FBackend.MailBoxDir) && Writable(FBackend.RelayDir);
    nlohmann::json state = {{"listening", listening}, {"store_writable", writable}};
    state["status"] = listening && writable ? "ok" : "unavailable";
    // The status code repeats the verdict of the body, so a probe can go by 200 or 503 without
    // parsing JSON.
    return Json(listening && writable ? 200 : 503, state);
}

TqnHttpResponse TqnWebApi::Metrics() {
    TqnMetricsText text;
    // The server's part is optional; the store's metrics are written in any case, with the counts
    // taken at the time of the request.
    if (FBackend.ServerMetrics) FBackend.ServerMetrics(text);
    WriteStoreMetrics(text, FIndex.CountsByBox());
    return TqnHttpResponse::Text(200, "text/plain; version=0.0.4; charset=utf-8", text.Text());
}

}  // namespace qn::web
