// An SMTP server that hands each message to the program instead of storing it: here it prints
// sender, recipients and subject. Put your own processing in OnMessageReceived.
//
//   callback_receiver [port]        (default 2525)
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "smtp/SmtpServer.h"

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 2525;

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qn::TqnSmtpServer server;
    server.SetPort(port);
    server.SetUseTLS(qn::TqnServerTlsMode::stNone);
    // Without AUTH every recipient address is accepted; the program decides what to do with it.
    server.SetUseAuth(false);

    // Events run on the server's worker threads, several connections at a time: whatever they
    // share needs a lock (here: standard output).
    std::mutex outputLock;
    server.OnMessageReceived = [&](qn::TqnSmtpServer*, qn::TqnSmtpCommandConnection*, const std::string& AMailFrom,
                                   const qn::TqnStringList& ARecipients, qn::TqnStringList& AMessage,
                                   qn::TqnSmtpMailDataAction& Action) {
        // AMessage holds the lines of the message, trace headers first, without line ends.
        std::string subject;
        for (const std::string& line : AMessage) {
            if (line.empty()) break;  // end of the header
            if (line.rfind("Subject:", 0) == 0) subject = line.substr(8);
        }
        std::lock_guard lock(outputLock);
        std::cout << "message from <" << AMailFrom << "> to";
        for (const std::string& recipient : ARecipients) std::cout << " <" << recipient << ">";
        std::cout << ", " << AMessage.size() << " lines, subject:" << subject << std::endl;
        // The answer the client gets: mdOk is "250 Ok"; mdProcessingError, mdSystemFull, ...
        // refuse the message, and the client keeps it and tries again later.
        Action = qn::TqnSmtpMailDataAction::mdOk;
    };

    try {
        server.Start();
    } catch (const std::exception& E) {
        std::cerr << "callback_receiver: " << E.what() << "\n";
        return 1;
    }
    std::cout << "callback_receiver: listening on port " << port << std::endl;

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.Stop();
    return 0;
}
