// qnsmtpd: the SMTP server as a command-line program.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/DaemonOptions.h"
#include "app/SmtpDaemon.h"

namespace {

// The settings file shipped beside the program.
std::string DefaultAccountsFile() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "qnsmtpd.ini";
    return (exe.parent_path() / "qnsmtpd.ini").string();
}

}  // namespace

int main(int argc, char** argv) {
    qn::TqnDaemonOptions options;
    std::string error;
    if (!qn::ParseDaemonOptions(argc, argv, options, error)) {
        std::cerr << "qnsmtpd: " << error << "\n" << "Try 'qnsmtpd --help'.\n";
        return 2;
    }
    if (options.Help) {
        std::cout << qn::DaemonUsage("qnsmtpd");
        return 0;
    }

    // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread exists, so that
    // no server thread receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        qn::TqnSmtpDaemon daemon(options);
        const std::string accounts = options.AccountsFile.empty() ? DefaultAccountsFile() : options.AccountsFile;
        try {
            daemon.LoadAccounts(accounts);
        } catch (const std::exception& E) {
            if (!options.AccountsFile.empty()) throw;
            std::cerr << "qnsmtpd: " << E.what() << "; no local accounts\n";
        }
        daemon.Start();
        std::cout << "qnsmtpd: listening on port " << options.Port << std::endl;

        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        std::cout << "qnsmtpd: " << strsignal(signalNumber) << ", stopping" << std::endl;
        daemon.Stop();
    } catch (const std::exception& E) {
        std::cerr << "qnsmtpd: " << E.what() << "\n";
        return 1;
    }
    return 0;
}
