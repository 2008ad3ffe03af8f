#pragma once

#include <functional>
#include <string>

#include "app/web/EventHub.h"
#include "app/web/HttpRouter.h"
#include "app/web/MessageIndex.h"
#include "app/web/Metrics.h"

namespace qn::web {

// What the viewer needs of the server whose mail it shows.
struct TqnWebBackend {
    std::string MailBoxDir;
    std::string RelayDir;
    // True while the SMTP server takes connections.
    std::function<bool()> Listening;
    // Writes the server's own metric families.
    std::function<void(TqnMetricsText&)> ServerMetrics;
};

// The routes of the viewer: the page, the JSON API over the message index, the event stream,
// the health check and the metrics.
//
// Threads: the routes run on the HTTP server's threads, concurrently; the index and the hub
// guard themselves.
class TqnWebApi {
public:
    // Messages a list answers with when no limit is asked for, and at most.
    static constexpr std::size_t cDefaultLimit = 50;
    static constexpr std::size_t cMaxLimit = 10000;

    TqnWebApi(TqnMessageIndex& AIndex, TqnEventHub& AHub, const TqnWebBackend& ABackend);
    void AddRoutes(TqnHttpRouter& ARouter);

private:
    TqnHttpResponse List(const TqnHttpRequest& ARequest);
    TqnHttpResponse Detail(const std::string& AId);
    TqnHttpResponse Raw(const std::string& AId);
    TqnHttpResponse Html(const std::string& AId);
    TqnHttpResponse Part(const std::string& AId, const std::string& AIndex);
    TqnHttpResponse Delete(const std::string& AId);
    TqnHttpResponse DeleteAll();
    TqnHttpResponse Events();
    TqnHttpResponse Health();
    TqnHttpResponse Metrics();
    // The entry of a well-formed, known id; false with AError set otherwise (400 or 404).
    bool Lookup(const std::string& AId, TqnIndexEntry& AEntry, TqnHttpResponse& AError);

    TqnMessageIndex& FIndex;
    TqnEventHub& FHub;
    const TqnWebBackend& FBackend;
};

// Matches when every word of the case-folded query occurs in AText (case-folded too).
bool MatchesAllWords(const std::vector<std::string>& AFoldedWords, const std::string& AFoldedText);
std::vector<std::string> QueryWords(const std::string& AQuery);

}  // namespace qn::web
