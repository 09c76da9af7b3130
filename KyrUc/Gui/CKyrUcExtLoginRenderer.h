#pragma once
// CKyrUcExtLoginRenderer: the external login page the login page asked for (context kRendExtLogin).
// With a script from the request, the script runs in every page the view loads and the listener is
// not told of the load; without one it behaves like a plain renderer. It loads only http and https
// addresses. The window sets m_url and m_script from each request. Shared through CKyrSmartPtr; GUI
// thread only.

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcExtLoginRenderer : public CKyrUcHtmlRenderer
{
public:
    explicit CKyrUcExtLoginRenderer(CKyrUcHtmlListener* listener) : CKyrUcHtmlRenderer(kRendExtLogin, listener) { m_webOnly = true; }

    void OnPageLoaded() override;

    std::wstring m_script;
};
