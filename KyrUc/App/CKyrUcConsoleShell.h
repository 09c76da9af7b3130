#pragma once
// CKyrUcConsoleShell: the application's shell in the terminal: it finds no window, writes each
// message to standard error and the log, runs the console dialog (CKyrUcConsoleDialog), which shows
// no web page, and ends a failed start with exit code 2 after a line that says why. From its
// construction to the end of the process Ctrl-C and SIGTERM only mark the run as interrupted
// (KyrInterrupt.h), so that the run stops where it can, with exit code 0. A run that handed its session to a restarted
// copy stays in the foreground until that copy ends: once the application has released all it held,
// Finish lets the copy go on, passes the Ctrl-C and SIGTERM this process gets on to it and ends with
// its exit code (the copy may hand over to a copy of its own in turn). GUI thread only.

#include "KyrUc/App/CKyrUcConsoleDialog.h"
#include "KyrUc/App/IKyrUcShell.h"

class CKyrUcConsoleShell : public IKyrUcShell
{
public:
    CKyrUcConsoleShell();
    CKyrUcConsoleShell(const CKyrUcConsoleShell&) = delete;
    CKyrUcConsoleShell& operator=(const CKyrUcConsoleShell&) = delete;

    TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) override;
    void RestoreAndRaise(TWindow window) override {}
    int MessageBox(const std::wstring& text) override;
    int RunDialog(const SKyrUcSessionInfo& session) override;
    bool ShowsWebPages() const override { return false; }
    int StartFailed(const std::string& reason) override;
    int Finish(int exitCode) override;

private:
    // The restarted copy that took the session in the dialog; set by RunDialog.
    CKyrUcConsoleDialog::SSuccessor m_successor;
};
