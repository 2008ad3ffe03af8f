// The server control window on Qt's offscreen platform: its controls, Start and Stop with real
// clients, the log, errors in message boxes, the counter across runs, and a clean exit on a
// signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "BusyClients.h"
#include "ScriptRun.h"
#include "SessionLog.h"
#include "SmtpTestSupport.h"
#include "app/window/MainForm.h"

namespace qn::apptest {
namespace {

using smtptest::FilesWithExtension;
using smtptest::ReadFile;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

// The form under test; the support page is recorded instead of opened in a browser.
class TestForm : public TMainForm {
public:
    // Stays empty until the form asks for a page, then holds the last address asked for.
    QUrl Opened;

protected:
    void OpenUrl(const QUrl& AUrl) override { Opened = AUrl; }
};

// Each test gets a new fixture object and so a new home folder, while the one QApplication serves
// the whole suite. The helpers reach widgets by object name and run on the GUI thread, so what the
// server reports shows up in the window only while a test lets Qt process events, through
// PumpUntil or a modal box.
class MainFormTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // are static rather than locals of this function.
        static int argc = 1;
        static char name[] = "window_tests";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process; a second pass through this setup, as with
        // repeated test runs, keeps the first.
        if (!QApplication::instance()) {
            // The platform plugin is chosen when the application object is constructed, so this
            // has to come before it.
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // Created with new and not deleted, so no widget or static object can outlive it
            // during process exit.
            static QApplication* application = new QApplication(argc, argv);
            QApplication::setApplicationName("qnsmtp-sample");
            (void)application;
        }
    }

    // Defaults of the window live under the test's own home.
    void SetUp() override {
        // Has to be set before a form is created, because the default mailbox and relay folders
        // are built from it. Programs and scripts started by a test inherit it too.
        setenv("HOME", home.Path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home.Path() / ".local/share").c_str(), 1);
    }

    // Searches the whole widget tree and returns null when the name is unknown or the widget is
    // not a T. The failed expectation does not end the test, so a caller that wants to go on after
    // a miss has to check the pointer.
    template <typename T>
    static T* Child(QWidget& AForm, const char* AName) {
        T* child = AForm.findChild<T*>(AName);
        EXPECT_NE(child, nullptr) << AName;
        return child;
    }

    // Waits without blocking the window: it alternates between handling Qt events and a short
    // sleep until the condition holds. The condition is tested before the deadline, so one that is
    // already true succeeds at once. False means the time ran out.
    static bool PumpUntil(const std::function<bool()>& ACondition, int ASeconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
        while (!ACondition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One more round, so that events already queued when the condition came true are delivered
        // before the caller looks at the widgets.
        QCoreApplication::processEvents();
        return true;
    }

    static std::vector<std::string> MemoLines(QWidget& AForm) {
        return SplitLines(Child<QPlainTextEdit>(AForm, "memLog")->toPlainText().toStdString());
    }
    // Compares whole lines: "Stop Server" is not found in a longer line that merely contains it.
    static bool MemoHas(QWidget& AForm, const std::string& ALine) {
        const auto lines = MemoLines(AForm);
        return std::find(lines.begin(), lines.end(), ALine) != lines.end();
    }

    // Presses the button and returns the text of the message box it opens ("" when none).
    static std::string PressForMessage(QWidget& AForm, const char* AButton) {
        // A modal message box runs its own event loop inside click(), which does not return until
        // the box is closed. The timer fires in that nested loop, reads the box and accepts it;
        // without it the test would hang here.
        auto text = std::make_shared<std::string>();
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [text] {
            // The timer repeats, so a tick that comes before the box is up finds no modal widget
            // and does nothing.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                *text = box->text().toStdString();
                EXPECT_EQ(box->icon(), QMessageBox::Critical);
                // Ends the nested loop of the box, which lets click() below return.
                box->accept();
            }
        });
        // Has to run before the click, since no statement after it executes while a box is open.
        closer.start(10);
        Child<QPushButton>(AForm, AButton)->click();
        return *text;
    }

    // ATlsIndex is the position in the combo box: 0 None, 1 Implicit, 2 Allow Explicit, 3 Require
    // Explicit.
    static void UsePort(QWidget& AForm, int APort, int ATlsIndex) {
        Child<QLineEdit>(AForm, "edtPort")->setText(QString::number(APort));
        Child<QComboBox>(AForm, "cbUseTls")->setCurrentIndex(ATlsIndex);
    }

    TempDir home;
};

TEST_F(MainFormTest, ShowsTheDesignedControls) {
    TestForm form;
    EXPECT_EQ(form.windowTitle(), "Quarn SMTP Server - Sample");
    EXPECT_EQ(form.font().family(), "Tahoma");
    EXPECT_EQ(form.font().pixelSize(), 11);
    struct Control {
        const char* Name;
        QString Text;
        QRect Place;  // width 0: sized to its text
    };
    // This local hides the fixture member of the same name, hence the this-> on the right.
    const QString home = QString::fromStdString(this->home.Path().string());
    const Control controls[] = {
        {"Label2", "Port", {8, 112, 0, 0}},
        {"edtPort", "25", {72, 110, 49, 21}},
        {"Label7", "SSL / TLS Mode", {194, 113, 0, 0}},
        {"Label3", "Mailbox Dir", {8, 141, 0, 0}},
        {"edtMailboxDir", home + "/QuarnMailBox/", {71, 138, 543, 21}},
        {"Label6", "Relay Dir", {8, 166, 0, 0}},
        {"edtRelayDir", home + "/QuarnMailBox/RelayQueue/", {71, 165, 543, 21}},
        {"cbUseLogin", "Use Authentication - LOGIN / CRAM-MD5 / NTLM", {72, 266, 289, 17}},
        {"btnStart", "Start", {70, 289, 75, 25}},
        {"btnStop", "Stop", {158, 289, 75, 25}},
        {"Label1", "Log", {8, 313, 0, 0}},
        {"memLog", "", {0, 329, 623, 109}},
    };
    for (const auto& c : controls) {
        // Child only records a miss; the assertion after it ends the test before the null pointer
        // is used.
        QWidget* widget = Child<QWidget>(form, c.Name);
        ASSERT_NE(widget, nullptr);
        // At most one of the casts below fits a given widget. QAbstractButton covers the push
        // buttons as well as the check box cbUseLogin.
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) text = edit->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
        if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) text = memo->toPlainText();
        EXPECT_EQ(text, c.Text) << c.Name;
        EXPECT_EQ(widget->pos(), c.Place.topLeft()) << c.Name;
        if (c.Place.width()) {
            EXPECT_EQ(widget->size(), c.Place.size()) << c.Name;
        }
        // pos() is relative to the parent, so the expected coordinates mean something only if the
        // parent is pnlMain.
        EXPECT_EQ(widget->parentWidget()->objectName(), "pnlMain") << c.Name;
    }
    EXPECT_TRUE(Child<QLabel>(form, "Label4")->text().startsWith("This is a sample SMTP SSL / TLS server."));
    EXPECT_TRUE(Child<QLabel>(form, "Label8")->text().startsWith("This server uses self-signed server certificate"));
    const QString note = Child<QLabel>(form, "Label5")->text();
    for (const char* part : {"\"QuarnTester\"", "\"harborlights\"", "quarntester@example.com"})
        EXPECT_TRUE(note.contains(part)) << note.toStdString();

    auto* mode = Child<QComboBox>(form, "cbUseTls");
    EXPECT_FALSE(mode->isEditable());
    ASSERT_EQ(mode->count(), 4);
    EXPECT_EQ(mode->itemText(0), "None");
    EXPECT_EQ(mode->itemText(1), "Implicit");
    EXPECT_EQ(mode->itemText(2), "Allow Explicit");
    EXPECT_EQ(mode->itemText(3), "Require Explicit");
    EXPECT_EQ(mode->currentIndex(), 3);
    EXPECT_TRUE(Child<QCheckBox>(form, "cbUseLogin")->isChecked());
    auto* memo = Child<QPlainTextEdit>(form, "memLog");
    EXPECT_TRUE(memo->isReadOnly());
    // Beyond this number of blocks QPlainTextEdit drops the oldest lines, which bounds the memory
    // of a long run.
    EXPECT_EQ(memo->maximumBlockCount(), 10000);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // The logo band: three pictures of the designed widths; a click on any opens the support page.
    form.show();
    EXPECT_EQ(Child<QWidget>(form, "pnlLogo")->height(), 78);
    // Widening the window shows what stretches: the outer pictures keep 406 and 209 pixels, and
    // the middle one takes the remaining 185 of 800.
    form.resize(800, form.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(Child<QWidget>(form, "imLogoLeft")->width(), 406);
    EXPECT_EQ(Child<QWidget>(form, "imLogoRight")->width(), 209);
    EXPECT_EQ(Child<QWidget>(form, "imLogoMiggle")->width(), 800 - 406 - 209);
    // The memo keeps its height of 109 and stays at the bottom of the panel, but follows the
    // window's width, from 623 as designed to 800.
    EXPECT_EQ(memo->geometry(), QRect(0, Child<QWidget>(form, "pnlMain")->height() - 109, 800, 109));
    QWidget* middle = Child<QWidget>(form, "imLogoMiggle");
    EXPECT_EQ(middle->cursor().shape(), Qt::PointingHandCursor);
    // A click is a press followed by a release at the same spot. sendEvent delivers both before it
    // returns, so Opened can be checked without pumping events.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), middle->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), middle->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(middle, &press);
    QCoreApplication::sendEvent(middle, &release);
    EXPECT_EQ(form.Opened, QUrl(form.GetSupportUrl()));
    EXPECT_EQ(form.Opened.scheme(), "https");
}

// Start, a client that sends a message and quits, one that stays, Stop: the lines in order,
// and none for the connection Stop closed. The window as shown then is the README's picture.
TEST_F(MainFormTest, LogsTheSessionAndNothingForConnectionsStopCloses) {
    TestForm form;
    form.show();
    const int port = smtptest::FindFreePort();
    UsePort(form, port, 3);
    // An empty result means that no message box opened, so the start went through without an
    // error.
    EXPECT_EQ(PressForMessage(form, "btnStart"), "");
    ASSERT_TRUE(form.Application().Active());
    ScriptRun client("python3 " + ShellQuote(TestScript("session_client.py")) + " " + std::to_string(port));
    // Finished is part of the condition so that a script that dies early ends the wait at once;
    // its exit status is checked further down.
    ASSERT_TRUE(PumpUntil([&] { return client.Printed("READY") || client.Finished(); })) << client.Output();
    // The session that quits must have logged its close before Stop is pressed, otherwise the
    // order of the lines would depend on timing.
    ASSERT_TRUE(PumpUntil([&] { return MemoHas(form, "Close Connection. Host: 127.0.0.1"); }));
    EXPECT_EQ(PressForMessage(form, "btnStop"), "");
    // The stop line can reach the memo after the button's handler has returned, so it is awaited
    // rather than read right away.
    ASSERT_TRUE(PumpUntil([&] { return client.Finished() && MemoHas(form, "Stop Server"); }));
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_TRUE(client.Printed("CLOSED")) << client.Output();
    ExpectSessionLog(MemoLines(form));
    EXPECT_EQ(FilesWithExtension(home.Path() / "QuarnMailBox" / "QuarnTester", ".MSG").size(), 1u);

    // Rendered from the widget itself, so no screen is needed. By now the memo holds the complete
    // session.
    const std::string picture = std::string(QN_BINARY_DIR) + "/qnsmtp-sample.png";
    EXPECT_TRUE(form.grab().save(QString::fromStdString(picture))) << picture;
}

TEST_F(MainFormTest, StartFailuresShowAMessageBox) {
    const std::string d = ShellQuote(home.Path().string());
    std::string output;
    // a.key belongs to a.pem, while b.key is an unrelated RSA key that serves the mismatch case
    // below.
    ASSERT_EQ(RunCommand("cd " + d +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout a.key -out a.pem -days 1 "
                             "-subj /CN=a 2>/dev/null && openssl genpkey -algorithm RSA -out b.key 2>/dev/null",
                         output),
              0)
        << output;
    // Holds a port so that the server cannot bind it. The zeroed address asks for any interface
    // and port 0, which lets the kernel pick a free port; getsockname then tells which one.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);

    TestForm form;
    form.show();
    struct Case {
        QString Port;
        QString CertFile;
        QString KeyFile;
        std::string Message;
    };
    const QString dir = QString::fromStdString(home.Path().string());
    // Each case has one thing wrong. The certificate cases use a free port, so the port cannot be
    // what fails, and "25x" shows that digits followed by other characters are refused as a whole.
    // Message is a part of the expected text.
    const Case cases[] = {
        {"abc", "", "", "'abc' is not a valid integer value"},
        {"25x", "", "", "'25x' is not a valid integer value"},
        {"", "", "", "'' is not a valid integer value"},
        {QString::number(ntohs(address.sin_port)), "", "", "Address already in use"},
        {QString::number(smtptest::FindFreePort()), dir + "/a.pem", dir + "/b.key",
         "does not belong to the certificate"},
        {QString::number(smtptest::FindFreePort()), dir + "/none.pem", dir + "/a.key",
         "Cannot read the certificate file"},
    };
    // One form goes through all cases, and all three fields are set each time, so nothing is left
    // over from the case before.
    for (const auto& c : cases) {
        Child<QLineEdit>(form, "edtPort")->setText(c.Port);
        Child<QLineEdit>(form, "edtCertFile")->setText(c.CertFile);
        Child<QLineEdit>(form, "edtKeyFile")->setText(c.KeyFile);
        // If no box opens the text is empty, the search finds nothing and the case fails.
        EXPECT_NE(PressForMessage(form, "btnStart").find(c.Message), std::string::npos) << c.Message;
        EXPECT_FALSE(form.Application().Active()) << c.Message;
    }
    close(blocker);

    // The same form must still start after the failures. The certificate fields are cleared
    // because the last case left file names in them.
    UsePort(form, smtptest::FindFreePort(), 0);
    Child<QLineEdit>(form, "edtCertFile")->clear();
    Child<QLineEdit>(form, "edtKeyFile")->clear();
    EXPECT_EQ(PressForMessage(form, "btnStart"), "");
    EXPECT_TRUE(form.Application().Active());
    // A second Start is refused with a message and leaves the running server active.
    EXPECT_EQ(PressForMessage(form, "btnStart"), "The server is already started");
    EXPECT_TRUE(form.Application().Active());
}

// Two messages, close the window, open it again: the next file continues the count.
TEST_F(MainFormTest, CounterSurvivesARestart) {
    // The form is destroyed at the end of each pass, which stands for closing the window; the
    // second pass reads the counter from the same home folder.
    for (const int messages : {2, 1}) {
        TestForm form;
        const int port = smtptest::FindFreePort();
        UsePort(form, port, 0);
        ASSERT_EQ(PressForMessage(form, "btnStart"), "");
        ScriptRun send("python3 " + ShellQuote(TestScript("send_messages.py")) + " " + std::to_string(port) + " " +
                       std::to_string(messages));
        // Pumping while the script runs keeps the window handling events; Wait is called once the
        // script is done, to get its status.
        ASSERT_TRUE(PumpUntil([&] { return send.Finished(); }));
        ASSERT_EQ(send.Wait(), 0) << send.Output();
    }
    const auto files = FilesWithExtension(home.Path() / "QuarnMailBox" / "QuarnTester", ".MSG");
    ASSERT_EQ(files.size(), 3u);
    // A run without messages writes Counter=1, as the signal test below checks. Two messages and
    // then one more bring it to 4, and the newest file carries that number. A count that began
    // again would give a lower one.
    EXPECT_EQ(files.back().filename(), "MAIL00000004.MSG");
    EXPECT_NE(ReadFile(home.Path() / "QuarnMailBox" / "smtp.dat").find("Counter=4"), std::string::npos);
}

// 20 clients keep the log busy while the operator presses Stop: every line reaches the memo
// whole and in place, up to "Stop Server".
TEST_F(MainFormTest, TwentyClientsLoggingWhileStopping) {
    TestForm form;
    const int port = smtptest::FindFreePort();
    UsePort(form, port, 0);
    ASSERT_EQ(PressForMessage(form, "btnStart"), "");

    constexpr int kClients = 20;
    BusyClients clients(port, kClients);
    // Waits for 10 * 20 = 200 answers so that Stop falls into busy traffic. The result is not
    // checked here; the count taken after Join decides.
    PumpUntil([&] { return clients.Busy(10 * kClients); }, 60);
    EXPECT_EQ(PressForMessage(form, "btnStop"), "");
    // Joined before Answered is read, so the count is final when it is compared with the log.
    clients.Join();
    ASSERT_GE(clients.Answered(), 10 * kClients);
    ASSERT_TRUE(PumpUntil([&] { return MemoHas(form, "Stop Server"); }));
    ExpectBusyLog(MemoLines(form), kClients, clients.Answered());
}

// LOGIN and CRAM-MD5 log in (and say who), PLAIN is refused; no form of the password shows.
TEST_F(MainFormTest, MemoNamesTheUserButNeverShowsThePassword) {
    TestForm form;
    const int port = smtptest::FindFreePort();
    UsePort(form, port, 0);
    ASSERT_EQ(PressForMessage(form, "btnStart"), "");
    ScriptRun login("python3 " + ShellQuote(TestScript("login_client.py")) + " " + std::to_string(port));
    ASSERT_TRUE(PumpUntil([&] { return login.Finished(); }));
    EXPECT_EQ(login.Wait(), 0) << login.Output();
    // One close line per session, the last line each of them logs.
    ASSERT_TRUE(PumpUntil([&] {
        const auto lines = MemoLines(form);
        return std::count(lines.begin(), lines.end(), "Close Connection. Host: 127.0.0.1") == 3;
    }));
    const std::string memo = Child<QPlainTextEdit>(form, "memLog")->toPlainText().toStdString();
    // Shows that client commands do reach the memo; without this, finding no password below would
    // prove little.
    EXPECT_NE(memo.find("Command: EHLO client.test"), std::string::npos) << memo;
    const auto lines = MemoLines(form);
    // Two of the three sessions log in, one each for LOGIN and CRAM-MD5; the refused PLAIN attempt
    // must not add a line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Authenticate user: QuarnTester"), 2) << memo;
    for (const char* secret : {"harborlights", "aGCqUd5saXsujLIf", "AFT8LIGsAXZsbQYpELqatqYjngeuD2j6jj=="})
        EXPECT_EQ(memo.find(secret), std::string::npos) << secret << " in\n" << memo;
}

// The program itself: SIGTERM or SIGINT closes the window like the operator would, the
// running server stops and the counter file is written.
TEST_F(MainFormTest, SignalsCloseTheProgramCleanly) {
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        std::filesystem::create_directories(home.Path() / "QuarnMailBox");
        // Both passes share one home folder, so the file of the first signal must go, or it could
        // satisfy the check for the second.
        std::filesystem::remove(home.Path() / "QuarnMailBox" / "smtp.dat");
        const pid_t pid = fork();
        // The child only sets its environment and replaces itself with the program, which finds
        // its folders through the HOME set in SetUp.
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            const std::string program = std::string(QN_BINARY_DIR) + "/bin/qnsmtp-sample";
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffers copied from
            // the test process, and 127 makes the status check below fail.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Until the program has blocked the two signals and opened its signal descriptor, one
        // would kill it outright (a sanitizer runtime blocks signals for a moment too, so the
        // mask alone tells nothing).
        auto blocked = [pid] {
            // Descriptors can vanish between listing and reading. With an error code read_symlink
            // then returns an empty path, which does not match, instead of throwing.
            std::error_code error;
            // On Linux every open descriptor of a process is a link in this folder, and that of a
            // signal descriptor reads as the name compared below.
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
                if (std::filesystem::read_symlink(fd.path(), error) == "anon_inode:[signalfd]") return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // When the time runs out the signal is sent all the same, so the program is ended and the
        // outcome shows in its status.
        while (!blocked() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, signalNumber);
        int status = 0;
        // Blocks until the program has ended and collects it, so no zombie is left and the counter
        // file is read after its last write.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Death by the signal itself makes WIFEXITED false; only a regular exit with status 0
        // passes.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signalNumber << " status " << status;
        EXPECT_NE(ReadFile(home.Path() / "QuarnMailBox" / "smtp.dat").find("Counter=1"), std::string::npos);
    }
}

}  // namespace
}  // namespace qn::apptest
