// An SMTP server that requires STARTTLS before mail is accepted, with a self-signed certificate
// made at start, and AUTH (LOGIN, CRAM-MD5) against the program's own account source (here a
// table in memory; a database or a directory would be looked up the same way). Anyone may send
// to the local accounts; a client that has logged in may also relay to other domains.
//
//   starttls_auth_receiver [port] [mailbox folder]        (defaults: 2525, ./mailbox)
//
// Try it with: swaks --server 127.0.0.1:2525 --tls --to bob@example.com
//         and: swaks --server 127.0.0.1:2525 --tls --auth LOGIN --auth-user bob
//                    --auth-password 'correct horse' --to someone@example.org
// The certificate's key is kept in a file under $XDG_DATA_HOME/quarnsmtp/keys/.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "crypto/CertificateStore.h"
#include "platform/DateTime.h"
#include "smtp/SmtpFileHandler.h"
#include "smtp/SmtpServer.h"

namespace {

struct Account {
    std::string Password;
    std::string Email;
};

// The program's own accounts, by user name.
const std::map<std::string, Account> kAccounts = {
    {"bob", {"correct horse", "bob@example.com"}},
    {"carol", {"battery staple", "carol@example.com"}},
};

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 2525;
    const std::string mailbox = argc > 2 ? argv[2] : "mailbox";

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // A self-signed certificate valid for a year. Clients that check certificates must be told
    // to trust it; give the server a real one (TqnCertificate from a PEM file) in production.
    qn::TqnCertificateStore certificates;
    const qn::TqnDateTime now = qn::Now();
    qn::TqnDateTime nextYear = now;
    nextYear.Year += 1;
    certificates.SetValidFrom(now);
    certificates.SetValidTo(nextYear.Normalized());
    try {
        certificates.Items().Add(certificates.CreateSelfSigned("CN=localhost,O=Example", 0));
    } catch (const std::exception& E) {
        std::cerr << "starttls_auth_receiver: cannot make a certificate: " << E.what() << "\n";
        return 1;
    }
    qn::TqnCertificate* certificate = certificates.Items()[0];

    qn::TqnSmtpServer server;
    server.SetPort(port);
    // STARTTLS is offered and required before MAIL; stImplicit would start TLS at once instead.
    server.SetUseTLS(qn::TqnServerTlsMode::stExplicitRequire);
    // The first handshake of each connection asks for the certificate. The certificate stays
    // the program's; it must live as long as the server.
    server.OnGetCertificate = [certificate](qn::TqnTcpServerTls*, qn::TqnCertificate*& ACertificate,
                                            qn::TqnCertificateList*, bool& Handled) {
        ACertificate = certificate;
        Handled = true;
    };

    // AUTH is offered after STARTTLS. CRAM-MD5 needs the password itself, so a source that keeps
    // only password hashes would offer LOGIN alone.
    server.SetUseAuth(true);
    server.SetSaslFlags({qn::TqnServerSaslFlag::ssUseLogin, qn::TqnServerSaslFlag::ssUseCramMD5});

    // Accounts are looked up in the program's own source whenever the server needs one: for a
    // recipient address (AUserName empty) and for the user name of an AUTH exchange, whose
    // password the server then checks. Not found: leave Account empty.
    // Called on worker threads, concurrently; kAccounts is read-only, so no lock is needed.
    server.OnCreateUserAccount = [](qn::TqnSmtpServer*, qn::TqnSmtpCommandConnection*, const std::string& AUserName,
                                    const std::string& AEmail, std::unique_ptr<qn::TqnMailUserAccountItem>& Account) {
        for (const auto& [userName, entry] : kAccounts) {
            const bool match = AUserName.empty() ? qn::SameAccountText(AEmail, entry.Email, true) : AUserName == userName;
            if (!match) continue;
            Account = std::make_unique<qn::TqnMailUserAccountItem>();
            Account->SetUserName(userName);
            Account->SetPassword(entry.Password);
            Account->SetEmail(entry.Email);
            return;
        }
    };

    // Mail for the accounts goes to <mailbox>/<user name>/, relayed mail to <mailbox>/RelayQueue/
    // (a .MSG file with an .ENV envelope each), from where a delivery agent would send it on.
    qn::TqnSmtpFileHandler files;
    files.SetServer(&server);
    files.SetMailBoxDir(mailbox);
    files.SetRelayDir(mailbox + "/RelayQueue");

    try {
        server.Start();
    } catch (const std::exception& E) {
        std::cerr << "starttls_auth_receiver: " << E.what() << "\n";
        return 1;
    }
    std::cout << "starttls_auth_receiver: listening on port " << port << " (STARTTLS required, AUTH offered)"
              << std::endl;

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();
    return 0;
}
