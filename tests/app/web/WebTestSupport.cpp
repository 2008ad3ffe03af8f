/*
 * Plays the client and the fixture in tests of the web viewer: it speaks HTTP/1.1 over raw
 * loopback sockets, writes mailbox and relay files to disk and starts a viewer over those folders.
 * Http and EventStream share the same connect and request helpers, but Http reads to the end of
 * the connection and parses the whole text, while EventStream keeps its socket open and gathers
 * text as WaitFor asks for it. A StoreFixture has to exist first, since ViewerUnderTest takes its
 * folders, and tests then ask the viewer for its port.
 */
#include "WebTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace qn::webtest {

namespace fs = std::filesystem;

namespace {

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(int APort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten seconds for each single send or receive, not for the whole exchange: a silent server
    // makes recv fail instead of hanging the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fields go out in the given order, duplicates included and nothing escaped. A Host from the
// caller, in whatever letter case, replaces the default one.
std::string RequestText(int APort, const std::string& AMethod, const std::string& ATarget, const HttpHeaders& AHeaders) {
    std::string text = AMethod + " " + ATarget + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [name, value] : AHeaders) {
        text += name + ": " + value + "\r\n";
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        host = host || lower == "host";
    }
    if (!host) text += "Host: 127.0.0.1:" + std::to_string(APort) + "\r\n";
    // Asking for the close lets Http take the end of the stream as the end of the reply, without
    // reading Content-Length.
    return text + "Connection: close\r\n\r\n";
}

// Expects the complete text of a reply. Without a blank line or an HTTP/1.x start the result stays
// empty with Status 0.
HttpReply ParseReply(const std::string& AText) {
    HttpReply reply;
    const auto headerEnd = AText.find("\r\n\r\n");
    if (headerEnd == std::string::npos || !AText.starts_with("HTTP/1.")) return reply;
    // atoi stops at the first non-digit, so "HTTP/1.1 404 Not Found" gives 404.
    reply.Status = std::atoi(AText.c_str() + AText.find(' ') + 1);
    std::size_t line = AText.find("\r\n") + 2;
    // The last field ends at headerEnd itself, which moves line two past it and ends the loop; a
    // reply without fields starts there already. A repeated name keeps its last value.
    while (line < headerEnd) {
        const auto end = AText.find("\r\n", line);
        const std::string field = AText.substr(line, end - line);
        const auto colon = field.find(':');
        if (colon != std::string::npos) {
            std::string name = field.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = field.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.Headers[name] = value;
        }
        line = end + 2;
    }
    std::string body = AText.substr(headerEnd + 4);
    if (reply.Header("transfer-encoding") == "chunked") {
        std::string decoded;
        std::size_t at = 0;
        // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and the next
        // size line at 1 + 2 + 5 + 2 = 10, where size 0 stops the loop. A body cut short keeps
        // what arrived.
        while (at < body.size()) {
            const auto end = body.find("\r\n", at);
            if (end == std::string::npos) break;
            const std::size_t size = std::stoul(body.substr(at, end - at), nullptr, 16);
            if (size == 0) break;
            decoded += body.substr(end + 2, size);
            at = end + 2 + size + 2;
        }
        body = decoded;
    }
    reply.Body = body;
    return reply;
}

}  // namespace

// The lookup is exact, so the name must be in lower case; a missing header and an empty one both
// give "".
std::string HttpReply::Header(const std::string& ALowerName) const {
    const auto found = Headers.find(ALowerName);
    return found == Headers.end() ? std::string() : found->second;
}

HttpReply Http(int APort, const std::string& AMethod, const std::string& ATarget, const HttpHeaders& AHeaders, bool ATls) {
    const int fd = ConnectLoopback(APort);
    if (fd < 0) return {};
    const std::string request = RequestText(APort, AMethod, ATarget, AHeaders);
    std::string received;
    char buffer[65536];
    if (!ATls) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(got));
    } else {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        // A client context verifies no certificate by default, so a self-signed one is accepted. A
        // failed handshake leaves received empty, which parses to Status 0.
        if (SSL_connect(ssl) == 1) {
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            int got = 0;
            while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // it and the close below serves both branches.
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    ::close(fd);
    return ParseReply(received);
}

std::pair<std::string, std::string> BasicAuth(const std::string& AUser, const std::string& APassword) {
    const std::string plain = AUser + ":" + APassword;
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 7 bytes need 4 * 3 + 1 = 13. The resize then drops the NUL.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return {"Authorization", "Basic " + encoded};
}

// Sends the request without reading anything; after a failed connect, FSocket stays -1 and WaitFor
// returns false.
EventStream::EventStream(int APort, const HttpHeaders& AHeaders) : FSocket(ConnectLoopback(APort)) {
    if (FSocket < 0) return;
    std::string request = RequestText(APort, "GET", "/api/v1/events", AHeaders);
    ::send(FSocket, request.data(), request.size(), MSG_NOSIGNAL);
}

EventStream::~EventStream() {
    if (FSocket >= 0) ::close(FSocket);
}

// Searches everything received so far, reply headers and earlier events included, so text that is
// already there returns true at once.
bool EventStream::WaitFor(const std::string& AText, int ATimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FReceived.find(AText) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout away from poll, which would wait without end.
        if (FSocket < 0 || left.count() <= 0) return false;
        pollfd waiting{FSocket, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(FSocket, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        FReceived.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

StoreFixture::StoreFixture(const smtptest::TempDir& ADir)
    : FMailBoxDir(ADir / "mailbox"), FRelayDir(ADir / "mailbox/RelayQueue") {
    fs::create_directories(FRelayDir);
}

// The number is padded to eight digits, so 42 gives MAIL00000042.MSG; an empty account selects the
// relay folder.
std::string StoreFixture::PathOf(const std::string& AAccount, int ANumber) const {
    char name[32];
    std::snprintf(name, sizeof name, "MAIL%.8d.MSG", ANumber);
    return (AAccount.empty() ? FRelayDir : FMailBoxDir + "/" + AAccount) + "/" + name;
}

std::string StoreFixture::AddMessage(const std::string& AAccount, int ANumber, const std::string& AText) {
    fs::create_directories(FMailBoxDir + "/" + AAccount);
    std::ofstream(PathOf(AAccount, ANumber), std::ios::binary) << AText;
    // Same padding as in PathOf, so that the id names the file just written.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.8d", ANumber);
    return web::FormatMessageId({false, AAccount, digits});
}

std::string StoreFixture::AddRelayed(int ANumber, const std::string& AText, const std::string& AEnvelope) {
    std::string path = PathOf("", ANumber);
    // The envelope is complete before the .MSG appears, so a running viewer that finds the message
    // finds its .ENV too.
    std::ofstream(path.substr(0, path.size() - 4) + ".ENV", std::ios::binary) << AEnvelope;
    std::ofstream(path, std::ios::binary) << AText;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.8d", ANumber);
    return web::FormatMessageId({true, "", digits});
}

// Overrides Enabled and Port whatever the caller set, and Address only when empty; other settings
// pass through.
ViewerUnderTest::ViewerUnderTest(const StoreFixture& AStore, TqnWebSettings ASettings) {
    ASettings.Enabled = true;
    if (ASettings.Address.empty()) ASettings.Address = "127.0.0.1";
    ASettings.Port = 0;
    web::TqnWebBackend backend;
    backend.MailBoxDir = AStore.MailBoxDir();
    backend.RelayDir = AStore.RelayDir();
    // Reads the flag at each call, so a test can flip Listening while the viewer runs.
    backend.Listening = [this] { return Listening.load(); };
    FViewer = std::make_unique<web::TqnWebViewer>(ASettings, std::move(backend));
    FViewer->Start();
}

ViewerUnderTest::~ViewerUnderTest() { FViewer->Stop(); }

}  // namespace qn::webtest
