#pragma once
// CKyrUcHtmlListener: how the HTML renderers report to the launcher's window. Every operation gets the
// renderer as a strong pointer of its own, so the window may replace or drop renderers while it
// handles the call; the defaults do nothing. Called on the GUI thread only, from inside the web
// engine's update step or from the renderer's own operations.

#include <string>

#include "KyrUc/Gui/SKyrUcExtRequests.h"
#include "Platform/Web/JSValue.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUcHtmlRenderer;

class CKyrUcHtmlListener
{
public:
    typedef CKyrSmartPtr<CKyrUcHtmlRenderer> TRenderer;

    virtual ~CKyrUcHtmlListener() = default;

    // A load started, a page finished loading, failed without an answer or timed out.
    virtual void OnHtmlStateChanged(TRenderer renderer) {}
    // The page asked for another cursor (a Win32 cursor id).
    virtual void OnChangeCursor(TRenderer renderer, int cursor) {}
    // The page opened a link in a new window.
    virtual void OnOpenLink(TRenderer renderer, std::wstring url) {}
    // Every response the view received, with its URL and status.
    virtual void OnPageResponse(TRenderer renderer, std::wstring url, int status) {}
    // orvaneLauncher.genericCallback from any page.
    virtual void OnPageCallback(TRenderer renderer, KyrWeb::JSArguments args) {}
    virtual void OnExtLogoffCompleted(TRenderer renderer) {}
    virtual void OnHtmlStep(TRenderer renderer) {}
    // Never called by a renderer.
    virtual void OnReserved(TRenderer renderer, KyrWeb::JSValue first, KyrWeb::JSValue second) {}
    virtual void OnVideoPosition(TRenderer renderer, int position) {}
    // The login page's result: the login type and the page's data as narrow text.
    virtual void OnLoginReply(TRenderer renderer, int loginType, std::string data) {}
    // The login page asks for an external login or logout; answer through the login renderer.
    virtual void OnExtLoginRequest(TRenderer renderer, SKyrUcExtLoginRequest request) {}
    virtual void OnExtLogoutRequest(TRenderer renderer, SKyrUcExtLogoutRequest request) {}
};
