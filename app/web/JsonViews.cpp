#include "app/web/JsonViews.h"

#include <ctime>

namespace qn::web {

std::string IsoTime(std::int64_t ASeconds) {
    const std::time_t seconds = static_cast<std::time_t>(ASeconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

nlohmann::json SummaryJson(const TqnIndexEntry& AEntry, const TqnMessageSummary& ASummary) {
    nlohmann::json item;
    const TqnMessageKey key = AEntry.Key();
    item["id"] = FormatMessageId(key);
    item["mailbox"] = key.Relay ? BoxToken(key) : key.Mailbox;
    item["relay"] = key.Relay;
    item["from"] = ASummary.From;
    item["to"] = ASummary.To;
    item["subject"] = ASummary.Subject;
    item["date"] = ASummary.Date.empty() ? nlohmann::json(nullptr) : nlohmann::json(ASummary.Date);
    item["size"] = AEntry.Size;
    item["received"] = IsoTime(AEntry.ReceivedSeconds);
    item["attachments"] = ASummary.Attachments;
    item["readable"] = ASummary.Readable;
    return item;
}

nlohmann::json DetailJson(const TqnIndexEntry& AEntry, const TqnMessageDetail& ADetail,
                          const std::vector<std::string>& AEnvelope) {
    nlohmann::json item = SummaryJson(AEntry, ADetail.Summary);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : ADetail.Headers) headers.push_back({name, value});
    item["headers"] = std::move(headers);
    item["text"] = ADetail.Text;
    if (ADetail.Html) item["html"] = *ADetail.Html;
    nlohmann::json attachments = nlohmann::json::array();
    for (std::size_t i = 0; i < ADetail.Attachments.size(); ++i) {
        const auto& attachment = ADetail.Attachments[i];
        attachments.push_back(
            {{"part", i}, {"filename", attachment.FileName}, {"type", attachment.Type}, {"size", attachment.Size}});
    }
    item["attachments"] = std::move(attachments);
    if (!AEnvelope.empty()) {
        item["envelope"] = {{"from", AEnvelope.front()},
                            {"to", std::vector<std::string>(AEnvelope.begin() + 1, AEnvelope.end())}};
    }
    return item;
}

std::string JsonText(const nlohmann::json& AValue) {
    return AValue.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qn::web
