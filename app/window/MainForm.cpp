#include "app/window/MainForm.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <charconv>
#include <filesystem>

#include "app/LogFormat.h"
#include "platform/Exception.h"
#include "platform/MessagePump.h"

namespace qn {

namespace {

// Designed size of the main panel. Three rows more than the sample's original layout (the
// accounts, certificate and key files) push everything below the relay folder down by kAdded.
constexpr int kAdded = 75;
constexpr int kMainWidth = 623;
constexpr int kMainHeight = 363 + kAdded;
// 254 + 75 = 329, and 329 + 109 = 438 = kMainHeight, so the memo ends exactly at the bottom of the
// panel.
constexpr int kLogTop = 254 + kAdded;
constexpr int kLogHeight = 109;

const QColor kNavy(0, 0, 128);

// The toolkit's integer conversion: optional blanks and sign, then decimal digits or a '$' /
// "0x" hexadecimal number, nothing after it, within 32 bits.
int StrToInt(const std::string& AText) {
    std::size_t at = 0;
    while (at < AText.size() && (AText[at] == ' ' || AText[at] == '\t')) ++at;
    bool negative = false;
    if (at < AText.size() && (AText[at] == '-' || AText[at] == '+')) negative = AText[at++] == '-';
    int base = 10;
    if (at < AText.size() && AText[at] == '$') {
        base = 16;
        ++at;
    } else if (AText.compare(at, 2, "0x") == 0 || AText.compare(at, 2, "0X") == 0) {
        // from_chars accepts no prefix, so it is skipped here: "0x19" leaves "19", which base 16
        // reads as 25.
        base = 16;
        at += 2;
    }
    // Wider than the result, so that the range can be checked after the sign is applied:
    // "-2147483648" is first read as 2147483648, which does not fit an int until it is negated.
    long long value = 0;
    const char* first = AText.data() + at;
    const char* last = AText.data() + AText.size();
    const auto [end, error] = std::from_chars(first, last, value, base);
    // Empty text or a lone "$" leaves first equal to last, "25 " stops at the blank so that end is
    // not last, and a number too long for 64 bits sets error. All of them raise the same
    // exception.
    if (first == last || error != std::errc() || end != last || (negative ? -value : value) < INT32_MIN ||
        (negative ? -value : value) > INT32_MAX)
        throw EqnException("'" + AText + "' is not a valid integer value");
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

TMainForm::TMainForm(QWidget* AParent) : TqnDemoBaseForm(AParent) {
    setObjectName("MainForm");
    setWindowTitle("Quarn SMTP Server - Sample");
    // Comes before PlaceOnScreen, whose resizing leads to eventFilter, and before the core, which
    // is set up from the edits.
    CreateControls();
    PlaceOnScreen(kMainWidth, kMainHeight);

    // Start waits for the listener on this thread; the window keeps painting meanwhile, but no
    // second click can get in.
    SetMessagePump([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    // The sink keeps a pointer to this window, so the core must not log after the window is gone;
    // the destructor sees to that.
    FApplication = std::make_unique<TqnSmtpApplication>([this](const std::string& ALine) { PutLogLine(ALine); });
    FApplication->ReadCounter(edtMailboxDir->text().toStdString());
    if (!edtAccountsFile->text().isEmpty()) {
        try {
            FApplication->LoadAccounts(edtAccountsFile->text().toStdString());
        } catch (const std::exception&) {
            // Start reports it, when the operator has had the chance to choose another file.
        }
    }
    UpdateAccountNote();
}

TMainForm::~TMainForm() {
    // Lines of the final stop are dropped: the memo is going away.
    FApplication->DropLog();
    // An exception that left the destructor would end the process. Held here, it also lets the
    // counter be written.
    try {
        FApplication->Stop();
    } catch (const std::exception&) {
        // Nobody is left to show it; the server is down either way.
    }
    FApplication->WriteCounter(edtMailboxDir->text().toStdString());
    // Reset by hand, so that the core is gone before the message pump is removed.
    FApplication.reset();
    SetMessagePump(nullptr);
}

QLabel* TMainForm::AddLabel(const char* AName, const QString& AText, int ALeft, int ATop) {
    auto* label = new QLabel(AText, pnlMain);
    label->setObjectName(AName);
    label->move(ALeft, ATop);
    // pnlMain has no layout, so nothing else would fit the label to its text.
    label->adjustSize();
    return label;
}

QLineEdit* TMainForm::AddEdit(const char* AName, const QString& AText, int ALeft, int ATop, int AWidth) {
    auto* edit = new QLineEdit(AText, pnlMain);
    edit->setObjectName(AName);
    edit->setGeometry(ALeft, ATop, AWidth, 21);
    return edit;
}

void TMainForm::CreateControls() {
    auto note = [this](const char* AName, const QString& AText, QRect AGeometry) {
        auto* label = new QLabel(AText, pnlMain);
        label->setObjectName(AName);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, kNavy);
        label->setPalette(colours);
        label->setGeometry(AGeometry);
        return label;
    };
    Label4 = note("Label4",
                  "This is a sample SMTP SSL / TLS server. You can use any SSL-enabled SMTP client (such as TqnSmtp "
                  "or MS Outlook client to connect to this server.",
                  QRect(23, 8, 586, 33));
    Label8 = note("Label8",
                  "This server uses self-signed server certificate to establish the SSL connection. In real "
                  "application you will need to request a certificate from trusted issuer or use your own "
                  "self-signed certificate.",
                  QRect(23, 42, 579, 26));
    // Stays empty until UpdateAccountNote fills it, which needs the core.
    Label5 = note("Label5", QString(), QRect(23, 77, 456, 26));

    Label2 = AddLabel("Label2", "Port", 8, 112);
    edtPort = AddEdit("edtPort", "25", 72, 110, 49);
    Label7 = AddLabel("Label7", "SSL / TLS Mode", 194, 113);
    cbUseTls = new QComboBox(pnlMain);
    cbUseTls->setObjectName("cbUseTls");
    cbUseTls->setEditable(false);
    // The order must follow the values of TqnServerTlsMode, because btnStartClick casts the index
    // to it: "Require Explicit", preselected below, is passed on as 3.
    cbUseTls->addItems({"None", "Implicit", "Allow Explicit", "Require Explicit"});
    cbUseTls->setCurrentIndex(3);
    cbUseTls->setGeometry(280, 110, 137, 21);

    Label3 = AddLabel("Label3", "Mailbox Dir", 8, 141);
    edtMailboxDir = AddEdit("edtMailboxDir", QString::fromStdString(DefaultMailBoxDir()), 71, 138, 543);
    Label6 = AddLabel("Label6", "Relay Dir", 8, 166);
    edtRelayDir = AddEdit("edtRelayDir", QString::fromStdString(DefaultRelayDir()), 71, 165, 543);
    // The default file is offered only if it exists. An empty edit makes the constructor skip
    // loading accounts.
    const std::string accounts = DefaultAccountsFile();
    lblAccountsFile = AddLabel("lblAccountsFile", "Accounts", 8, 193);
    edtAccountsFile =
        AddEdit("edtAccountsFile", std::filesystem::exists(accounts) ? QString::fromStdString(accounts) : QString(), 71,
                190, 543);
    lblCertFile = AddLabel("lblCertFile", "Certificate", 8, 218);
    edtCertFile = AddEdit("edtCertFile", QString(), 71, 215, 543);
    edtCertFile->setPlaceholderText("PEM file; empty: a self-signed certificate for this run");
    lblKeyFile = AddLabel("lblKeyFile", "Key", 8, 243);
    edtKeyFile = AddEdit("edtKeyFile", QString(), 71, 240, 543);
    edtKeyFile->setPlaceholderText("PEM private key of that certificate");

    cbUseLogin = new QCheckBox("Use Authentication - LOGIN / CRAM-MD5 / NTLM", pnlMain);
    cbUseLogin->setObjectName("cbUseLogin");
    cbUseLogin->setChecked(true);
    // 191 + 75 = 266, just below the key file's edit, which ends at 240 + 21 = 261.
    cbUseLogin->setGeometry(72, 191 + kAdded, 289, 17);
    btnStart = new QPushButton("Start", pnlMain);
    btnStart->setObjectName("btnStart");
    btnStart->setGeometry(70, 214 + kAdded, 75, 25);
    btnStop = new QPushButton("Stop", pnlMain);
    btnStop->setObjectName("btnStop");
    btnStop->setGeometry(158, 214 + kAdded, 75, 25);
    Label1 = AddLabel("Label1", "Log", 8, 238 + kAdded);

    memLog = new QPlainTextEdit(pnlMain);
    memLog->setObjectName("memLog");
    memLog->setReadOnly(true);
    memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memLog->setMaximumBlockCount(kMaxLogLines);
    memLog->setGeometry(0, kLogTop, kMainWidth, kLogHeight);
    // Installed only now that memLog exists, since eventFilter moves it at every resize of the
    // panel.
    pnlMain->installEventFilter(this);

    connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
    connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
}

bool TMainForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    // The memo stays aligned to the bottom of the main panel, across its whole width.
    if (AWatched == pnlMain && AEvent->type() == QEvent::Resize)
        memLog->setGeometry(0, pnlMain->height() - kLogHeight, pnlMain->width(), kLogHeight);
    // The event is passed on, so the panel still handles its own resize.
    return TqnDemoBaseForm::eventFilter(AWatched, AEvent);
}

void TMainForm::btnStartClick() {
    try {
        TqnAppSettings settings;
        // Throws on text that is not a number, before the core is touched; the outer handler shows
        // the message.
        settings.Port = StrToInt(edtPort->text().toStdString());
        settings.UseAuth = cbUseLogin->isChecked();
        settings.UseTLS = static_cast<TqnServerTlsMode>(cbUseTls->currentIndex());
        settings.MailBoxDir = edtMailboxDir->text().toStdString();
        settings.RelayDir = edtRelayDir->text().toStdString();
        settings.AccountsFile = edtAccountsFile->text().toStdString();
        settings.CertFile = edtCertFile->text().toStdString();
        settings.KeyFile = edtKeyFile->text().toStdString();
        try {
            FApplication->Start(settings);
        } catch (...) {
            // A failed Start may still have changed the accounts, so the note is brought up to
            // date on this path too before the error goes on to the outer handler.
            UpdateAccountNote();
            throw;
        }
        UpdateAccountNote();
    } catch (const std::exception& E) {
        ShowError(QString::fromStdString(E.what()));
    }
}

void TMainForm::btnStopClick() {
    try {
        FApplication->Stop();
    } catch (const std::exception& E) {
        ShowError(QString::fromStdString(E.what()));
    }
}

void TMainForm::ShowError(const QString& AMessage) {
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), AMessage, QMessageBox::Ok, this);
    // Runs an event loop of its own, so queued log lines still reach the memo while the box is
    // open.
    box.exec();
}

void TMainForm::UpdateAccountNote() {
    const auto& accounts = FApplication->Server().UserAccounts();
    // Items(0) below needs at least one account.
    if (accounts.Count() == 0) {
        Label5->setText("No local accounts: choose an accounts file, then Start, to let clients log in.");
        return;
    }
    const TqnMailUserAccountItem* account = accounts.Items(0);
    // One arg call with three values replaces the markers in a single pass, so a "%1" or "%3"
    // inside a user name or password is shown as it is. Chained calls would replace it again.
    Label5->setText(QString("Log in with the user name \"%1\" and the password \"%2\". Mail for this account: %3")
                        .arg(QString::fromStdString(account->UserName()), QString::fromStdString(account->Password()),
                             QString::fromStdString(account->Email())));
}

void TMainForm::PutLogLine(const std::string& ALine) {
    // Only the first line of a batch posts a call; the drain takes every line queued by then.
    // Client input may hold control characters; the memo shows them escaped, as the text log does.
    if (FLogQueue.Push(LogTextIsPlain(ALine) ? ALine : EscapeLogText(ALine))) QMetaObject::invokeMethod(this, [this] { DrainLog(); }, Qt::QueuedConnection);
}

void TMainForm::DrainLog() {
    const auto lines = FLogQueue.TakeAll();
    // Appending an empty text would add a blank line to the memo.
    if (lines.empty()) return;
    QString text;
    for (const auto& line : lines) {
        if (!text.isEmpty()) text += '\n';
        text += QString::fromStdString(line);
    }
    // The batch goes in with one append. The line breaks split it into blocks again, so the limit
    // set by setMaximumBlockCount still counts single lines.
    memLog->appendPlainText(text);
}

}  // namespace qn
