#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "app/web/MessageIndex.h"
#include "app/web/MimeMessage.h"

namespace qn::web {

// The list item of a message: id, mailbox, from, to, subject, date, size, received, attachments.
nlohmann::json SummaryJson(const TqnIndexEntry& AEntry, const TqnMessageSummary& ASummary);
// The list item plus headers, text, html (when there is one) and the attachments' list;
// AEnvelope: the relay envelope's lines (sender, then recipients), empty for a mailbox message.
nlohmann::json DetailJson(const TqnIndexEntry& AEntry, const TqnMessageDetail& ADetail,
                          const std::vector<std::string>& AEnvelope);
// Compact text; bytes that are not UTF-8 (there should be none) become U+FFFD.
std::string JsonText(const nlohmann::json& AValue);
// "2027-01-02T03:04:05Z" for seconds since 1970.
std::string IsoTime(std::int64_t ASeconds);

}  // namespace qn::web
