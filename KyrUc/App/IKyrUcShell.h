#pragma once
// IKyrUcShell: what the application object asks of the windowing layer: find and raise a running
// launcher's window, show a message box, run the main dialog, and say why a start failed. The
// application holds one for its life and calls it on the GUI thread only. CKyrUcWindowShell serves
// on a display, CKyrUcConsoleShell in the terminal; tests put in fakes.

#include <string>

#include "KyrUc/Env/SKyrUcSessionInfo.h"

// The words of a start that failed for the reason given.
inline std::string KyrUcStartFailureText(const std::string& reason)
{
    return "The launcher could not start: " + reason + ".";
}

class IKyrUcShell
{
public:
    // A top-level window, opaque to the application.
    using TWindow = void*;
    // What MessageBox returns: the confirm button, or the window closed.
    enum : int {
        RESULT_CLOSE = 2,
        RESULT_OK = 6,
    };

    virtual ~IKyrUcShell() = default;
    // The first top-level window of the class (empty: any class) with the title; null when none.
    virtual TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) = 0;
    // Restores the window from the task bar and brings it to the front.
    virtual void RestoreAndRaise(TWindow window) = 0;
    // A modal message without a parent window; blocks until it is closed.
    virtual int MessageBox(const std::wstring& text) = 0;
    // The main dialog, modal, with the session (empty, or handed over by an old launcher); returns
    // the process's exit code when the dialog has closed.
    virtual int RunDialog(const SKyrUcSessionInfo& session) = 0;
    // Whether the main dialog shows web pages: only then does the application make the web core.
    virtual bool ShowsWebPages() const { return true; }
    // The start failed before the dialog could run (the user was shown its text, the log has the
    // reason): says the reason in words where the shell can (empty: the text said it all) and
    // returns the process's exit code. A window exits with 0 whatever happened.
    virtual int StartFailed(const std::string& /*reason*/) { return 0; }
    // The process's last step, once the application has released all it held (the install folder's
    // lock, the single-instance lock, its log): the process's exit code, given the application's.
    // The terminal's shell waits here for a restarted copy that took the session, and ends with its
    // exit code.
    virtual int Finish(int exitCode) { return exitCode; }
};
