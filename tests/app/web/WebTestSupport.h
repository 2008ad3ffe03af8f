#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SmtpTestSupport.h"
#include "app/web/WebViewer.h"

namespace qn::webtest {

struct HttpReply {
    int Status = 0;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string Body;
    std::string Header(const std::string& ALowerName) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 request over a fresh connection ("Connection: close"), with ATarget sent as
// it is: no client normalises the dots or escapes of a path here. Status 0 when it failed.
HttpReply Http(int APort, const std::string& AMethod, const std::string& ATarget, const HttpHeaders& AHeaders = {},
               bool ATls = false);
inline HttpReply Get(int APort, const std::string& ATarget, const HttpHeaders& AHeaders = {}) {
    return Http(APort, "GET", ATarget, AHeaders);
}
// "Authorization: Basic ..." for AUser and APassword.
std::pair<std::string, std::string> BasicAuth(const std::string& AUser, const std::string& APassword);

// An open /api/v1/events stream.
class EventStream {
public:
    explicit EventStream(int APort, const HttpHeaders& AHeaders = {});
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    // Reads until the stream holds AText (true) or the time is up or the stream ends (false).
    bool WaitFor(const std::string& AText, int ATimeoutMs = 10000);
    const std::string& Received() const { return FReceived; }

private:
    int FSocket = -1;
    std::string FReceived;
};

// Message files laid out as the store writes them: <root>/mailbox/<account>/MAIL<n>.MSG and
// <root>/mailbox/RelayQueue/MAIL<n>.MSG with its .ENV.
class StoreFixture {
public:
    explicit StoreFixture(const smtptest::TempDir& ADir);
    std::string MailBoxDir() const { return FMailBoxDir; }
    std::string RelayDir() const { return FRelayDir; }
    // AText is written as it is; the id the viewer gives the file.
    std::string AddMessage(const std::string& AAccount, int ANumber, const std::string& AText);
    std::string AddRelayed(int ANumber, const std::string& AText, const std::string& AEnvelope);
    std::string PathOf(const std::string& AAccount, int ANumber) const;

private:
    std::string FMailBoxDir;
    std::string FRelayDir;
};

// A viewer on 127.0.0.1 and a free port, over a fixture's folders.
class ViewerUnderTest {
public:
    explicit ViewerUnderTest(const StoreFixture& AStore, TqnWebSettings ASettings = {});
    ~ViewerUnderTest();
    int Port() const { return FViewer->Port(); }
    web::TqnWebViewer& Viewer() { return *FViewer; }
    std::atomic<bool> Listening{true};

private:
    std::unique_ptr<web::TqnWebViewer> FViewer;
};

}  // namespace qn::webtest
