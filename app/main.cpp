// qnsmtpd: the SMTP server as a command-line program.
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/DaemonOptions.h"
#include "app/LogWriter.h"
#include "app/SmtpApplication.h"
#include "app/StopSignals.h"
#include "app/web/WebViewer.h"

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
    if (options.Version) {
        std::cout << qn::DaemonVersion();
        return 0;
    }
    if (options.AccountsFile.empty()) {
        options.AccountsFile = qn::DefaultAccountsFile();
        if (!std::filesystem::exists(options.AccountsFile)) {
            std::cerr << "qnsmtpd: Cannot read the accounts file " << options.AccountsFile << "; no local accounts\n";
            options.AccountsFile.clear();
        }
    }

    // Before any thread exists, so that no server thread receives them. SIGHUP rereads the
    // accounts file and the certificate files (systemctl reload).
    sigset_t signals = qn::BlockStopSignals();
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Log lines go to standard output, where journald (or a container runtime) collects them.
        // The server's threads and this one log; the writer keeps the lines whole and in order,
        // and no session waits for the output. It outlives the application, which logs to the end.
        const qn::TqnLogFormat format = options.LogFormat;
        qn::TqnLogWriter logWriter(qn::TqnLogWriter::DescriptorSink(STDOUT_FILENO));
        auto write = [format, &logWriter](const qn::TqnLogEntry& AEntry) {
            // Plain lines go as they are, no copy needed; control characters from clients are
            // escaped.
            if (format == qn::TqnLogFormat::lfText && qn::LogTextIsPlain(AEntry.Text)) logWriter.WriteLine(AEntry.Text);
            else logWriter.WriteLine(qn::FormatLogEntry(format, AEntry));
        };
        // The program's own lines: about the server, none about a connection.
        auto log = [&write](const std::string& ALine, std::string_view AEvent = "info") {
            write(qn::TqnLogEntry{ALine, AEvent, 0, {}});
        };
        qn::TqnSmtpApplication application(write);
        application.ReadCounter(options.MailBoxDir);
        application.Start(options);
        for (const auto& address : application.Server().ListeningAddresses())
            log("qnsmtpd: listening on " + address, "start");
        std::unique_ptr<qn::web::TqnWebViewer> viewer;
        // Gone before the viewer: no stored message reaches it once it starts to go.
        struct TqnStoredSinkScope {
            qn::TqnSmtpApplication& Application;
            ~TqnStoredSinkScope() { Application.SetMessageStoredSink(nullptr); }
        } storedSink{application};
        if (options.Web.Enabled) {
            qn::web::TqnWebBackend backend;
            backend.MailBoxDir = application.FileHandler().MailBoxDir();
            backend.RelayDir = application.FileHandler().RelayDir();
            backend.Listening = [&application] { return application.Active(); };
            backend.ServerMetrics = [&application](qn::web::TqnMetricsText& AOut) {
                qn::web::WriteServerMetrics(AOut, application.Counters(), application.OpenConnections());
            };
            viewer = std::make_unique<qn::web::TqnWebViewer>(options.Web, std::move(backend));
            viewer->Start();
            application.SetMessageStoredSink(
                [web = viewer.get()](const qn::TqnStoredMessage& AMessage) { web->MessageStored(AMessage); });
            log("qnsmtpd: web viewer on " + viewer->Url(), "start");
            if (options.Web.Password.empty() && options.Web.PasswordFile.empty() &&
                !qn::IsLoopbackAddress(options.Web.Address))
                log("qnsmtpd: the web viewer answers clients on this machine only; --http-password-file opens it to others",
                    "start");
        }
        log("qnsmtpd: listening on port " + std::to_string(options.Port), "start");

        int signalNumber = 0;
        while (sigwait(&signals, &signalNumber) == 0 && signalNumber == SIGHUP) {
            if (options.AccountsFile.empty()) log("qnsmtpd: no accounts file to reread");
            else application.ReloadAccounts(options.AccountsFile);
            if (!options.CertFile.empty()) application.ReloadCertificates();
        }
        log(std::string("qnsmtpd: ") + strsignal(signalNumber) + ", stopping", "stop");
        application.Stop();
        if (!application.WriteCounter(options.MailBoxDir))
            std::cerr << "qnsmtpd: cannot write " << application.SettingsFileName(options.MailBoxDir) << "\n";
    } catch (const std::exception& E) {
        std::cerr << "qnsmtpd: " << E.what() << "\n";
        return 1;
    }
    return 0;
}
