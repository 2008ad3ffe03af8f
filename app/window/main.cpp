// qnsmtp-sample: the SMTP server with its control window.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/StopSignals.h"
#include "app/window/MainForm.h"

int main(int argc, char** argv) {
    // SIGINT and SIGTERM close the window like the operator would (the server stops, the
    // counter is written). Blocked before any thread exists, they are read from a descriptor
    // on the window's thread.
    const sigset_t stopSignals = qn::BlockStopSignals();
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    QApplication application(argc, argv);
    QApplication::setApplicationName("qnsmtp-sample");
    qn::TMainForm form;
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &form, [&] {
        signalfd_siginfo info{};
        while (read(signalFd, &info, sizeof info) == sizeof info) {
        }
        form.close();
    });
    form.show();
    const int result = QApplication::exec();
    close(signalFd);
    return result;
}
