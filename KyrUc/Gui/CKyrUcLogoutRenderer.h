#pragma once
// CKyrUcLogoutRenderer: the logoff of an external login provider in a view that is never shown
// (context kRendExtLogoff). It loads the provider's logoff page, runs the request's script in it,
// loads the address the page reports through orvaneLauncher.genericCallback and tells the listener
// (OnExtLogoffCompleted) when that page has loaded; without a script the first page's load already
// completes the logoff. It loads only http and https addresses. One per request, kept by the pool
// until the logoff completed or failed (no answer, timed out, or not done within LOGOUT_SECONDS);
// GUI thread only.

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcLogoutRenderer : public CKyrUcHtmlRenderer
{
public:
    CKyrUcLogoutRenderer(const std::wstring& url, const std::wstring& script, int requestId,
                         CKyrUcHtmlListener* listener);

    // A logoff that is not over after this long has failed.
    static constexpr double LOGOUT_SECONDS = 60.0;

    bool IsFinished(double now) const override;
    void OnPageLoaded() override;
    void AfterPageLoaded() override;
    void OnGenericCallback(const KyrWeb::JSArguments& args) override;

    int m_requestId;              // read by the window when the logoff completes
    std::wstring m_logoutScript;  // may be empty
    bool m_logoutDone = false;    // the page reported where to go next
    bool m_completed = false;     // the listener heard of the completed logoff
    double m_startTime;           // environment clock at construction
};
