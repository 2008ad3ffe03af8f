#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "app/LogQueue.h"
#include "app/SmtpApplication.h"
#include "app/window/DemoBaseForm.h"

namespace qn {

// The server control window: the operator's settings, Start and Stop, and the log of the
// server's events, commands and replies. It drives one application core, which owns the
// server; the window only reads its controls into settings and shows the core's lines.
//
// Threads: everything here runs on the window's thread except the log sink, which server
// threads call (one at a time, under the core's log lock); it only queues the line and, for
// the first line of a batch, posts one queued call that moves the batch into the memo.
class TMainForm : public TqnDemoBaseForm {
public:
    explicit TMainForm(QWidget* AParent = nullptr);
    ~TMainForm() override;

    // The memo keeps this many of the newest lines.
    static constexpr int kMaxLogLines = 10000;

    TqnSmtpApplication& Application() { return *FApplication; }

protected:
    void btnStartClick();
    void btnStopClick();
    // Shows a handler's failure to the operator, as the toolkit's default error handling does.
    virtual void ShowError(const QString& AMessage);
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void CreateControls();
    QLabel* AddLabel(const char* AName, const QString& AText, int ALeft, int ATop);
    QLineEdit* AddEdit(const char* AName, const QString& AText, int ALeft, int ATop, int AWidth);
    void PutLogLine(const std::string& ALine);
    void DrainLog();
    // Label5: how to log in with the first configured account.
    void UpdateAccountNote();

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLabel* lblAccountsFile;
    QLabel* lblCertFile;
    QLabel* lblKeyFile;
    QLineEdit* edtPort;
    QComboBox* cbUseTls;
    QLineEdit* edtMailboxDir;
    QLineEdit* edtRelayDir;
    QLineEdit* edtAccountsFile;
    QLineEdit* edtCertFile;
    QLineEdit* edtKeyFile;
    QCheckBox* cbUseLogin;
    QPushButton* btnStart;
    QPushButton* btnStop;
    QPlainTextEdit* memLog;

    TqnLogQueue FLogQueue{kMaxLogLines};
    std::unique_ptr<TqnSmtpApplication> FApplication;
};

}  // namespace qn
