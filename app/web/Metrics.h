#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/ServerCounters.h"

namespace qn::web {

// Metrics in the Prometheus text format (version 0.0.4), one family after the other. Made for
// one answer on one thread; no lock.
class TqnMetricsText {
public:
    using TqnLabels = std::vector<std::pair<std::string, std::string>>;

    // AType: "counter" or "gauge". Samples follow with Sample.
    void Family(const std::string& AName, const std::string& AType, const std::string& AHelp);
    void Sample(const std::string& AName, const TqnLabels& ALabels, double AValue);
    void Sample(const std::string& AName, double AValue) { Sample(AName, {}, AValue); }
    const std::string& Text() const { return FText; }

    // A label value with backslash, quote and line feed escaped.
    static std::string EscapeLabel(const std::string& AValue);

private:
    std::string FText;
};

// The server's families: messages and bytes stored (in all and per mailbox), connections open
// and refused, AUTH successes and failures, TLS handshakes and failures, store errors.
void WriteServerMetrics(TqnMetricsText& AOut, const TqnServerCounters& ACounters, int AOpenConnections);
// Messages in the store now, per mailbox (the relay folder is "~relay").
void WriteStoreMetrics(TqnMetricsText& AOut, const std::map<std::string, std::size_t>& ACountsByBox);

}  // namespace qn::web
