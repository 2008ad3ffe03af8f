/*
 * Builds the text of a metrics answer by appending to one string. A family's two header lines go
 * in first with Family, then its samples with Sample, so callers must finish one family before
 * they begin the next. The two Write functions keep that order while they turn the server's
 * counters and the store's counts into families, and they leave number formatting and label
 * escaping to the helpers here.
 */
#include "app/web/Metrics.h"

#include <cmath>
#include <cstdio>

namespace qn::web {

namespace {

// Whole values print without exponent or fraction: 3.0 gives "3". Others get 17 significant
// digits, enough to read the same double back, so 0.1 gives "0.10000000000000001".
std::string Number(double AValue) {
    // Tested first, since NaN equals nothing and would otherwise reach snprintf, which spells it
    // its own way.
    if (std::isnan(AValue)) return "NaN";
    // The limit of 1e15 also keeps the cast within the range of long long.
    if (AValue == std::floor(AValue) && std::fabs(AValue) < 1e15) return std::to_string(static_cast<long long>(AValue));
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", AValue);
    return text;
}

// The relay folder is "~relay", as in the viewer's ids (no account name starts with "~" there).
std::string MailboxLabel(const std::string& AMailbox) { return AMailbox.empty() ? "~relay" : AMailbox; }

}  // namespace

std::string TqnMetricsText::EscapeLabel(const std::string& AValue) {
    std::string escaped;
    // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
    // a\"b.
    for (const char c : AValue) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

// The help text is copied as it stands, so it must hold no line feed.
void TqnMetricsText::Family(const std::string& AName, const std::string& AType, const std::string& AHelp) {
    FText += "# HELP " + AName + " " + AHelp + "\n# TYPE " + AName + " " + AType + "\n";
}

// Without labels the braces are left out; with one, a line reads name{mailbox="bob"} 3. Label
// values are escaped, names are not.
void TqnMetricsText::Sample(const std::string& AName, const TqnLabels& ALabels, double AValue) {
    FText += AName;
    if (!ALabels.empty()) {
        FText += "{";
        for (std::size_t i = 0; i < ALabels.size(); ++i) {
            if (i) FText += ",";
            FText += ALabels[i].first + "=\"" + EscapeLabel(ALabels[i].second) + "\"";
        }
        FText += "}";
    }
    FText += " " + Number(AValue) + "\n";
}

void WriteServerMetrics(TqnMetricsText& AOut, const TqnServerCounters& ACounters, int AOpenConnections) {
    const auto counter = [&AOut](const std::string& AName, const std::string& AHelp, std::uint64_t AValue) {
        AOut.Family(AName, "counter", AHelp);
        AOut.Sample(AName, static_cast<double>(AValue));
    };
    counter("qnsmtpd_messages_stored_total", "Message files stored (one per local recipient, one per relayed message).",
            ACounters.MessagesStored());
    counter("qnsmtpd_message_bytes_stored_total", "Bytes of the message files stored.", ACounters.BytesStored());
    // One copy serves both loops below, so the two families list the same mailboxes. They need
    // separate loops because the samples of a family must stay together.
    const auto mailboxes = ACounters.Mailboxes();
    AOut.Family("qnsmtpd_mailbox_messages_stored_total", "counter", "Message files stored, per mailbox.");
    for (const auto& [name, counts] : mailboxes)
        AOut.Sample("qnsmtpd_mailbox_messages_stored_total", {{"mailbox", MailboxLabel(name)}},
                    static_cast<double>(counts.Messages));
    AOut.Family("qnsmtpd_mailbox_message_bytes_stored_total", "counter", "Bytes of the message files stored, per mailbox.");
    for (const auto& [name, counts] : mailboxes)
        AOut.Sample("qnsmtpd_mailbox_message_bytes_stored_total", {{"mailbox", MailboxLabel(name)}},
                    static_cast<double>(counts.Bytes));
    counter("qnsmtpd_store_errors_total", "Messages that could not be stored (answered 451), and folder recovery errors.",
            ACounters.StoreErrors());
    AOut.Family("qnsmtpd_connections_open", "gauge", "SMTP clients connected now.");
    AOut.Sample("qnsmtpd_connections_open", AOpenConnections);
    counter("qnsmtpd_connections_refused_total", "SMTP clients refused by the connection limits or the guard.",
            ACounters.ConnectionsRefused());
    counter("qnsmtpd_auth_successes_total", "AUTH exchanges that logged a client in.", ACounters.AuthSuccesses());
    counter("qnsmtpd_auth_failures_total", "AUTH exchanges refused for wrong credentials.", ACounters.AuthFailures());
    counter("qnsmtpd_tls_handshakes_total", "TLS handshakes completed (implicit TLS and STARTTLS).",
            ACounters.TlsHandshakes());
    counter("qnsmtpd_tls_failures_total", "TLS handshakes or sessions that failed.", ACounters.TlsFailures());
}

// The box names are used as labels unchanged, so the relay folder must already carry its label
// here. An empty map still writes the family's header lines.
void WriteStoreMetrics(TqnMetricsText& AOut, const std::map<std::string, std::size_t>& ACountsByBox) {
    AOut.Family("qnsmtpd_store_messages", "gauge", "Message files in the store now, per mailbox.");
    for (const auto& [box, count] : ACountsByBox)
        AOut.Sample("qnsmtpd_store_messages", {{"mailbox", box}}, static_cast<double>(count));
}

}  // namespace qn::web
