#pragma once
// CKyrUcLogoutRenderer: the logoff of an external login provider in a view that is never shown
// (context kRendExtLogoff). It loads the provider's logoff page, runs the request's script in it,
// loads the address the page reports through orvaneLauncher.genericCallback and tells the listener
// (OnExtLogoffCompleted) when that page has loaded; without a script the first page's load already
// completes the logoff. One per request, kept by the pool; GUI thread only.

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcLogoutRenderer : public CKyrUcHtmlRenderer
{
public:
    CKyrUcLogoutRenderer(const std::wstring& url, const std::wstring& script, int requestId,
                         CKyrUcHtmlListener* listener);

    void OnPageLoaded() override;
    void AfterPageLoaded() override;
    void OnGenericCallback(const KyrWeb::JSArguments& args) override;

    int m_requestId;              // read by the window when the logoff completes
    std::wstring m_logoutScript;  // may be empty
    bool m_logoutDone = false;    // the page reported where to go next
};
