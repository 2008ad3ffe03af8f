#include "InProcessServer.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "SmtpTestSupport.h"
#include "crypto/CertificateStore.h"

namespace qn::smtptest {

namespace {

// One certificate for every TLS test of the process; its key container lives in a folder of
// the test run, not in the user's data folder.
TqnCertificate* TestCertificate() {
    static TempDir keyFolder;
    static TqnCertificateStore store;
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("XDG_DATA_HOME", keyFolder.Path().c_str(), 1);
        TqnDateTime from = Now();
        TqnDateTime to = from;
        to.Day += 30;
        store.SetValidFrom(from);
        store.SetValidTo(to.Normalized());
        store.Items().Add(store.CreateSelfSigned("CN=mx.test,O=Tests", 0));
    });
    return store.Items()[0];
}

}  // namespace

InProcessServer::InProcessServer() : FServer(std::make_unique<TqnSmtpServer>()) {
    FServer->SetHostName("mx.test");
    auto* account = FServer->UserAccounts().Add();
    account->SetUserName("alice");
    account->SetPassword("secret");
    account->SetDisplayName("Alice");
    account->SetEmail("alice@mx.test");
    // Shown in the test output, so that a failing conversation tells what the server saw.
    FServer->OnServerError = [](auto*, const auto&, const std::exception& E) {
        std::fprintf(stderr, "[server error] %s\n", E.what());
    };
    FServer->OnGetCertificate = [](auto*, TqnCertificate*& ACertificate, auto&&, bool& Handled) {
        ACertificate = TestCertificate();
        Handled = true;
    };
}

InProcessServer::~InProcessServer() { FServer->Stop(); }

bool InProcessServer::Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        FPort = FindFreePort();
        FServer->SetPort(FPort);
        try {
            FServer->Start();
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace qn::smtptest
