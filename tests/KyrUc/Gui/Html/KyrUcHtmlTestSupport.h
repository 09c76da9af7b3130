#pragma once
// Shared pieces of the HTML page tests against the recording web engine: a listener that writes
// down its calls, the renderers' environment values, and shortcuts that post view events.

#include <string>
#include <vector>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "KyrUc/Gui/KyrUcHtmlEnv.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestWebCore.h"

class CKyrTestHtmlListener : public CKyrUcHtmlListener
{
public:
    void OnHtmlStateChanged(TRenderer renderer) override
    {
        m_calls.push_back("state " + std::string(CKyrUcHtmlRenderer::StateName(renderer->m_state)));
    }
    void OnChangeCursor(TRenderer, int cursor) override { m_calls.push_back("cursor " + std::to_string(cursor)); }
    void OnOpenLink(TRenderer, std::wstring url) override { m_calls.push_back("link " + KyrWideToUtf8(url)); }
    void OnPageResponse(TRenderer, std::wstring url, int status) override
    {
        m_calls.push_back("response " + KyrWideToUtf8(url) + " " + std::to_string(status));
    }
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        m_calls.push_back("callback " + std::to_string(args.size()));
    }
    std::vector<std::string> m_calls;
};

// The launcher environment's values for the renderers, installed for the life of the object.
class CKyrTestHtmlEnv
{
public:
    CKyrTestHtmlEnv()
    {
        m_env.m_launcherDomain = L"http://launcher.test";
        m_env.m_machineId = "machine-1";
        m_env.m_clientId = "tag-7";
        Install();
    }
    ~CKyrTestHtmlEnv() { KyrUcSetHtmlEnv(nullptr); }
    void Install() { KyrUcSetHtmlEnv(&m_env); }
    SKyrUcHtmlEnv m_env;
};

// The document a test's page call comes from: the main frame at the address (a page of the launcher
// domain of CKyrTestHtmlEnv unless told), or a sub-frame.
inline KyrWeb::FrameInfo KyrTestFrame(const std::string& url = "http://launcher.test/en/login", bool isMain = true)
{
    return KyrWeb::FrameInfo{isMain ? "main" : "sub", url, isMain};
}

// Posts view events to whatever listener the view has at the next update.
struct SKyrTestViewEvents
{
    CKyrTestWebCore& core;

    void Callback(KyrWeb::WebView* view, const std::wstring& object, const std::wstring& name, const KyrWeb::JSArguments& args,
                  const KyrWeb::FrameInfo& frame = KyrTestFrame())
    {
        core.Post(view, [=](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onCallback(v, frame, object, name, args); });
    }

    void Response(KyrWeb::WebView* view, const std::string& url, int status)
    {
        core.Post(view, [url, status](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onBeginLoading(v, url, L"", status, L"text/html"); });
    }
    void Finish(KyrWeb::WebView* view)
    {
        core.Post(view, [](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onFinishLoading(v); });
    }
    void Fail(KyrWeb::WebView* view, const std::string& url)
    {
        core.Post(view, [url](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onFailLoading(v, url, L"net::ERR_CONNECTION_REFUSED"); });
    }
    void Crash(KyrWeb::WebView* view)
    {
        core.Post(view, [](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onWebViewCrashed(v); });
    }
    // A complete good load: response 200 and the load event.
    void Load(KyrWeb::WebView* view, const std::string& url)
    {
        Response(view, url, 200);
        Finish(view);
    }
};
