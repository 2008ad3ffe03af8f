#include "app/web/HttpRouter.h"

#include "app/web/JsonViews.h"

namespace qn::web {

std::vector<std::string> TqnHttpRouter::Segments(const std::string& APath) {
    std::vector<std::string> segments;
    std::size_t start = APath.starts_with("/") ? 1 : 0;
    while (start < APath.size()) {
        const std::size_t end = APath.find('/', start);
        segments.push_back(APath.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return segments;
}

void TqnHttpRouter::Add(const std::string& AMethod, const std::string& APattern, TqnRoute ARoute) {
    FEntries.push_back({AMethod, Segments(APattern), std::move(ARoute)});
}

bool TqnHttpRouter::Match(const std::vector<std::string>& APattern, const std::vector<std::string>& APath,
                          TqnParams& AParams) {
    if (APattern.size() != APath.size()) return false;
    AParams.clear();
    for (std::size_t i = 0; i < APattern.size(); ++i) {
        if (APattern[i].starts_with("{")) {
            if (APath[i].empty()) return false;
            AParams.push_back(APath[i]);
        } else if (APattern[i] != APath[i]) {
            return false;
        }
    }
    return true;
}

TqnHttpResponse TqnHttpRouter::Dispatch(const TqnHttpRequest& ARequest) const {
    const auto path = Segments(ARequest.Path);
    std::string allowed;
    TqnParams params;
    for (const auto& entry : FEntries) {
        if (!Match(entry.Pattern, path, params)) continue;
        if (entry.Method == ARequest.Method) return entry.Route(ARequest, params);
        if (allowed.find(entry.Method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + entry.Method;
    }
    if (allowed.empty()) return JsonError(404, "not found");
    if (allowed.find("GET") != std::string::npos) allowed += ", HEAD";
    TqnHttpResponse response = JsonError(405, "method not allowed");
    response.Headers.emplace_back("Allow", allowed);
    return response;
}

TqnHttpResponse JsonError(int AStatus, const std::string& AMessage) {
    return TqnHttpResponse::Text(AStatus, "application/json", JsonText({{"error", AMessage}}) + "\n");
}

}  // namespace qn::web
