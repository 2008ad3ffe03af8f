// The shortest working SMTP server: it accepts mail for one local account and stores each
// message as a file under <mailbox>/alice/MAILnnnnnnnn.MSG.
//
//   file_receiver [port] [mailbox folder]        (defaults: 2525, ./mailbox)
//
// Try it with: swaks --server 127.0.0.1:2525 --to alice@example.com
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "smtp/SmtpFileHandler.h"
#include "smtp/SmtpServer.h"

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 2525;
    const std::string mailbox = argc > 2 ? argv[2] : "mailbox";

    // The server runs on threads of its own. Block Ctrl-C and SIGTERM before it starts them, so
    // that the signal reaches sigwait below and not one of those threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qn::TqnSmtpServer server;
    server.SetPort(port);
    server.SetUseTLS(qn::TqnServerTlsMode::stNone);  // plain SMTP; starttls_auth_receiver.cpp adds STARTTLS and AUTH

    // Mail to a local account's address is accepted; mail to any other address would be relayed,
    // which only clients that have logged in may do.
    qn::TqnMailUserAccountItem* alice = server.UserAccounts().Add();
    alice->SetUserName("alice");
    alice->SetEmail("alice@example.com");

    // The file handler takes over the server's delivery events and writes every message to disk
    // before the client hears "250 Ok". Folders are created as needed.
    qn::TqnSmtpFileHandler files;
    files.SetServer(&server);
    files.SetMailBoxDir(mailbox);
    files.SetRelayDir(mailbox + "/RelayQueue");

    try {
        server.Start();  // raises when the port cannot be opened
    } catch (const std::exception& E) {
        std::cerr << "file_receiver: " << E.what() << "\n";
        return 1;
    }
    std::cout << "file_receiver: listening on port " << port << ", mail for alice@example.com goes to "
              << mailbox << "/alice/" << std::endl;

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();  // closes every connection; the stored files stay
    return 0;
}
