/*
 * Runs the web viewer: it loads the access settings, starts the HTTP server and passes each
 * request through an access check to the router. Newly stored messages take a second path:
 * MessageStored queues them, and the feed thread indexes them and publishes their events through
 * the hub to the open streams. FPassword is set in Start before the server runs and only read
 * afterwards, so the handlers need no lock for it. Stop ends the streams, the server and the feed
 * thread, in that order.
 */
#include "app/web/WebViewer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "app/web/JsonViews.h"
#include "platform/Exception.h"

namespace qn::web {

namespace {

// Only a file that cannot be opened raises; an empty one gives an empty string. AWhat names the
// file's role in the message.
std::string ReadTextFile(const std::string& APath, const std::string& AWhat) {
    std::ifstream in(APath, std::ios::binary);
    if (!in) throw EqnException("Cannot read the " + AWhat + " " + APath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Equal texts, in a time that does not depend on where they differ (or on their lengths).
bool SameSecret(const std::string& AGiven, const std::string& AExpected) {
    // CRYPTO_memcmp needs inputs of one length, and the digests provide that whatever the length
    // of the texts. If a digest fails, the answer is false and access is denied.
    unsigned char given[EVP_MAX_MD_SIZE];
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int givenSize = 0;
    unsigned int expectedSize = 0;
    if (EVP_Digest(AGiven.data(), AGiven.size(), given, &givenSize, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(AExpected.data(), AExpected.size(), expected, &expectedSize, EVP_sha256(), nullptr) != 1)
        return false;
    return givenSize == expectedSize && CRYPTO_memcmp(given, expected, givenSize) == 0;
}

// The host of a Host header: "[::1]:8025" gives "::1", "localhost:8025" gives "localhost".
std::string HostName(const std::string& AHost) {
    if (AHost.starts_with("[")) {
        const auto close = AHost.find(']');
        // For "[::1]:8025" the bracket closes at 4, so three characters from 1 on are taken.
        // Without a closing bracket the text is returned whole.
        return close == std::string::npos ? AHost : AHost.substr(1, close - 1);
    }
    const auto colon = AHost.find(':');
    return colon == std::string::npos ? AHost : AHost.substr(0, colon);
}

}  // namespace

// Members are built in the order of their declaration: the index and the API use FBackend, the
// member, because ABackend has been moved from by then. The routes are added in the body, where
// FRouter exists.
TqnWebViewer::TqnWebViewer(const TqnWebSettings& ASettings, TqnWebBackend ABackend)
    : FSettings(ASettings),
      FBackend(std::move(ABackend)),
      FIndex(FBackend.MailBoxDir, FBackend.RelayDir),
      FApi(FIndex, FHub, FBackend),
      FServer([this](const TqnHttpRequest& ARequest) { return Handle(ARequest); }) {
    FApi.AddRoutes(FRouter);
}

TqnWebViewer::~TqnWebViewer() { Stop(); }

void TqnWebViewer::Start() {
    FPassword = FSettings.Password;
    if (!FSettings.PasswordFile.empty()) {
        const std::string text = ReadTextFile(FSettings.PasswordFile, "password file");
        // Only the first line counts, so the line break an editor adds does not become part of the
        // password.
        FPassword = text.substr(0, text.find_first_of("\r\n"));
        // An empty FPassword means "no password" to Handle, so an empty file must stop the start
        // instead of switching the login off.
        if (FPassword.empty()) throw EqnException("The password file " + FSettings.PasswordFile + " has an empty first line");
    }
    TqnHttpServerConfig config;
    config.Address = FSettings.Address;
    config.Port = FSettings.Port;
    // Without a certificate file the key file is not read and both PEM texts stay empty.
    if (!FSettings.CertFile.empty()) {
        config.CertificatePem = ReadTextFile(FSettings.CertFile, "HTTPS certificate file");
        config.KeyPem = ReadTextFile(FSettings.KeyFile, "HTTPS key file");
    }
    FIndex.Refresh();
    {
        std::lock_guard lock(FFeedLock);
        FStopping = false;
    }
    FFeedThread = std::thread([this] { RunFeed(); });
    try {
        FServer.Start(config);
    } catch (...) {
        // The feed thread already runs here; destroying a std::thread that is still joinable would
        // terminate the program.
        Stop();
        throw;
    }
}

void TqnWebViewer::Stop() {
    // Streams first: a connection that waits for an event would hold the server's stop up.
    FHub.Close();
    FServer.Stop();
    {
        std::lock_guard lock(FFeedLock);
        // Set under the lock, so that the feed thread cannot miss it between testing its condition
        // and going to sleep.
        FStopping = true;
    }
    FFeedWake.notify_all();
    // Not joinable when Start failed before the thread was made, or when Stop has run before.
    if (FFeedThread.joinable()) FFeedThread.join();
}

std::string TqnWebViewer::Url() const {
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    const std::string host = FSettings.Address.find(':') != std::string::npos ? "[" + FSettings.Address + "]" : FSettings.Address;
    return std::string(FServer.Secure() ? "https" : "http") + "://" + host + ":" + std::to_string(Port()) + "/";
}

void TqnWebViewer::MessageStored(const TqnStoredMessage& AMessage) {
    {
        std::lock_guard lock(FFeedLock);
        // A full queue drops the message's event instead of making the store wait.
        if (FStopping || FFeed.size() >= cMaxFeed) return;
        FFeed.push_back(AMessage);
    }
    FFeedWake.notify_one();
}

void TqnWebViewer::RunFeed() {
    // The lock is held while the queue and FStopping are looked at and released around index and
    // hub work, so MessageStored is not held up by file access. Messages still queued at the stop
    // are left unpublished.
    std::unique_lock lock(FFeedLock);
    while (!FStopping) {
        if (FFeed.empty()) {
            // False means that 15 seconds passed with neither a message nor a stop; only then is a
            // ping due, as events keep the streams busy themselves.
            if (!FFeedWake.wait_for(lock, std::chrono::seconds(cPingSeconds), [this] { return FStopping || !FFeed.empty(); })) {
                lock.unlock();
                FHub.Ping();
                lock.lock();
            }
            continue;
        }
        const TqnStoredMessage stored = std::move(FFeed.front());
        FFeed.pop_front();
        lock.unlock();
        // No event goes out for a message the index does not take.
        if (TqnIndexEntry entry; FIndex.Add(stored.Path, stored.UserName, entry))
            FHub.Publish(FormatServerSentEvent("", entry.Id(), JsonText(SummaryJson(entry, FIndex.Summary(entry)))));
        lock.lock();
    }
}

bool TqnWebViewer::HostAllowed(const std::string& AHost) const {
    if (AHost.empty()) return true;  // HTTP/1.0 names none; the peer is on this machine
    // Judges the name as the client sent it, without resolving it: "mail.localhost:8025" passes,
    // "example.com" does not.
    const std::string name = HostName(AHost);
    return name == FSettings.Address || IsLoopbackAddress(name) || name.ends_with(".localhost");
}

bool TqnWebViewer::Authorized(const TqnHttpRequest& ARequest) const {
    // The user name is not looked at; only the password decides.
    return ARequest.BasicAuth && SameSecret(ARequest.BasicAuth->second, FPassword);
}

TqnHttpResponse TqnWebViewer::Handle(const TqnHttpRequest& ARequest) {
    TqnHttpResponse response;
    // Without a password both the peer's address and the host name must be local, even for
    // /healthz. With one, neither is checked.
    if (FPassword.empty()) {
        if (!ARequest.PeerIsLoopback) response = JsonError(403, "only clients on this machine are served");
        else if (!HostAllowed(ARequest.Header("host"))) response = JsonError(403, "the host name is not a local one");
        else response = FRouter.Dispatch(ARequest);
    } else if (ARequest.Path != "/healthz" && !Authorized(ARequest)) {
        response = JsonError(401, "authentication required");
        // This header makes a browser ask for the password.
        response.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"qnsmtpd\", charset=\"UTF-8\"");
    } else {
        response = FRouter.Dispatch(ARequest);
    }
    // Added after the branches, so refusals carry these headers too.
    response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.Headers.emplace_back("Referrer-Policy", "no-referrer");
    // Only /app.js and /app.css may be cached; mail, events and refusals on other paths are not
    // stored by the browser.
    if (!ARequest.Path.starts_with("/app.")) response.Headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace qn::web
