#pragma once
// CKyrUcConsoleShell: the application's shell in the terminal: it finds no window, writes each
// message to standard error and the log, runs the console dialog (CKyrUcConsoleDialog), which shows
// no web page, and ends a failed start with exit code 2 after a line that says why. From its
// construction to its end Ctrl-C and SIGTERM only mark the run as interrupted (KyrInterrupt.h), so
// that the run stops where it can, with exit code 0. GUI thread only.

#include "KyrUc/App/IKyrUcShell.h"

class CKyrUcConsoleShell : public IKyrUcShell
{
public:
    CKyrUcConsoleShell();
    ~CKyrUcConsoleShell() override;
    CKyrUcConsoleShell(const CKyrUcConsoleShell&) = delete;
    CKyrUcConsoleShell& operator=(const CKyrUcConsoleShell&) = delete;

    TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) override;
    void RestoreAndRaise(TWindow window) override {}
    int MessageBox(const std::wstring& text) override;
    int RunDialog(const SKyrUcSessionInfo& session) override;
    bool ShowsWebPages() const override { return false; }
    int StartFailed(const std::string& reason) override;
};
