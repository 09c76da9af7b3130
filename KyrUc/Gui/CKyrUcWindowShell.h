#pragma once
// CKyrUcWindowShell: the application's shell on a display: it finds and raises top-level windows
// (a running launcher's, or the game's), shows the launcher's own message box, also before any
// window of this process exists, and runs the main window modally. GUI thread only; the window
// layer's display must be installed before the first call.

#include "KyrUc/App/IKyrUcShell.h"

class CKyrUcWindowShell : public IKyrUcShell
{
public:
    TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) override;
    void RestoreAndRaise(TWindow window) override;
    int MessageBox(const std::wstring& text) override;
    // The main window's exit code: 0 (what the login leads to is not decided here).
    int RunDialog(const SKyrUcSessionInfo& session) override;
};
