// An SMTP server that hands each message to the program instead of storing it: here it prints
// sender, recipients and subject. Put your own processing in OnMessageReceived.
//
//   callback_receiver [port]        (default 2525)
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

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
                                   const qn::TqnStringList& ARecipients, qn::TqnSmtpMessage& AMessage,
                                   qn::TqnSmtpMailDataAction& Action) {
        // AMessage holds the trace lines the server added (HeadLines) and the text the client
        // sent, each line ended by CR LF; a large text is read in chunks, never held whole.
        std::string header;
        AMessage.Body().ForEachChunk([&](std::string_view AChunk) {
            header += AChunk;
            return header.find("\r\n\r\n") == std::string::npos && header.size() < 65536;
        });
        std::string subject;
        for (std::size_t at = 0; at < header.size();) {
            const std::size_t end = std::min(header.find("\r\n", at), header.size());
            const std::string_view line = std::string_view(header).substr(at, end - at);
            if (line.empty()) break;  // end of the header
            if (line.substr(0, 8) == "Subject:") subject = std::string(line.substr(8));
            at = end + 2;
        }
        std::lock_guard lock(outputLock);
        std::cout << "message from <" << AMailFrom << "> to";
        for (const std::string& recipient : ARecipients) std::cout << " <" << recipient << ">";
        std::cout << ", " << AMessage.Size() << " bytes, subject:" << subject << std::endl;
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
