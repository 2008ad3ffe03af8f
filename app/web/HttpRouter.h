#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/web/HttpServer.h"

namespace qn::web {

// Maps a method and a path to a handler. A pattern is a path whose "{...}" segments match any
// one non-empty segment; the matched segments reach the handler in order.
//
// Threads: Add before the server starts; Dispatch from any number of threads.
class TqnHttpRouter {
public:
    using TqnParams = std::vector<std::string>;
    using TqnRoute = std::function<TqnHttpResponse(const TqnHttpRequest& ARequest, const TqnParams& AParams)>;

    void Add(const std::string& AMethod, const std::string& APattern, TqnRoute ARoute);
    // 404 when no pattern matches the path, 405 (with Allow) when none of them takes the method.
    TqnHttpResponse Dispatch(const TqnHttpRequest& ARequest) const;

    static std::vector<std::string> Segments(const std::string& APath);

private:
    struct TqnEntry {
        std::string Method;
        std::vector<std::string> Pattern;
        TqnRoute Route;
    };
    static bool Match(const std::vector<std::string>& APattern, const std::vector<std::string>& APath,
                      TqnParams& AParams);

    std::vector<TqnEntry> FEntries;
};

// A JSON body {"error": AMessage} with the status.
TqnHttpResponse JsonError(int AStatus, const std::string& AMessage);

}  // namespace qn::web
