#pragma once
// CKyrUcConsoleShell: the application's shell in the terminal: it finds no window, writes each
// message to standard error and the log, runs the console dialog (CKyrUcConsoleDialog), which shows
// no web page, and ends a failed start with exit code 2 after a line that says why. GUI thread only.

#include "KyrUc/IKyrUcShell.h"

class CKyrUcConsoleShell : public IKyrUcShell
{
public:
    TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) override;
    void RestoreAndRaise(TWindow window) override {}
    int MessageBox(const std::wstring& text) override;
    int RunDialog(const SKyrUcSessionInfo& session) override;
    bool ShowsWebPages() const override { return false; }
    int StartFailed(const std::string& reason) override;
};
