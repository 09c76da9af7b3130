#pragma once
// CKyrTestWebCore: a web engine for logic tests. It records every call made on it and on its views as
// text lines ("createWebView(720,405)", "1:loadURL(http://a/)", "update"), holds the script objects and
// header rules a view was given, and delivers the events a test posts from inside update(), as the
// real engine does. Views stay in memory after destroy() (marked destroyed) until the core is deleted,
// so a test can still read what was done to them. Single-threaded, like the engine's users.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Web/WebCore.h"
#include "Platform/Web/WebView.h"
#include "Platform/Web/WebViewListener.h"

class CKyrTestWebCore;

class CKyrTestWebView : public KyrWeb::WebView
{
public:
    CKyrTestWebView(CKyrTestWebCore& core, int id, int width, int height);

    void destroy() override;
    void loadURL(const std::wstring& url) override;
    void stop() override;
    void reload() override;
    void executeJavascript(const std::wstring& script) override;
    void callJavascriptFunction(const std::wstring& object, const std::wstring& function, const KyrWeb::JSArguments& args) override;
    void createObject(const std::wstring& objectName) override;
    void destroyObject(const std::wstring& objectName) override;
    void setObjectProperty(const std::wstring& objectName, const std::wstring& propName, const KyrWeb::JSValue& value) override;
    void setObjectCallback(const std::wstring& objectName, const std::wstring& callbackName) override;
    void setObjectPropertyFor(const std::wstring& urlPattern, const std::wstring& objectName, const std::wstring& propName,
                              const KyrWeb::JSValue& value) override;
    bool isDirty() override;
    KyrWeb::Rect getDirtyBounds() override;
    const KyrWeb::RenderBuffer* render() override;
    void injectMouseMove(int x, int y) override;
    void injectMouseDown(KyrWeb::MouseButton button) override;
    void injectMouseUp(KyrWeb::MouseButton button) override;
    void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) override;
    void injectKeyboardEvent(const KyrWeb::WebKeyboardEvent& keyEvent) override;
    std::vector<std::string> getPressedOrigins() override { return m_pressedOrigins; }
    void cut() override;
    void copy() override;
    void paste() override;
    void selectAll() override;
    void focus() override;
    void unfocus() override;
    void setTransparent(bool isTransparent) override;
    void setNavigationControl(bool isOn) override { m_navigationControl = isOn; }
    void setHeaderDefinition(const std::string& name, const KyrWeb::HeaderDefinition& definition) override;
    void addHeaderRewriteRule(const std::wstring& rule, const std::string& name) override;
    void removeHeaderRewriteRule(const std::wstring& rule) override;
    void setListener(KyrWeb::WebViewListener* listener) override;
    KyrWeb::WebViewListener* getListener() override { return m_listener; }

    // Paints the rectangle in one colour (blue, green, red, alpha bytes) and marks it dirty.
    void Paint(const KyrWeb::Rect& rect, uint32_t bgra);
    // The calls made on this view, without the id prefix.
    const std::vector<std::string>& Calls() const { return m_calls; }

    const int m_id;
    const int m_width;
    const int m_height;
    bool m_destroyed = false;
    // Script objects: object -> property -> value, and object -> callbacks.
    std::map<std::wstring, std::map<std::wstring, KyrWeb::JSValue>> m_objects;
    std::map<std::wstring, std::vector<std::wstring>> m_callbacks;
    // Properties for some documents only: URL pattern -> object -> property -> value.
    std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, KyrWeb::JSValue>>> m_patternProperties;
    std::map<std::string, KyrWeb::HeaderDefinition> m_headerDefinitions;
    std::map<std::wstring, std::string> m_rewriteRules;
    // The pixels (BGRA, rows of width x 4 bytes) and the dirty box since the last render.
    std::vector<unsigned char> m_pixels;
    bool m_dirty = false;
    KyrWeb::Rect m_dirtyBounds;
    // Set by a test to make render hand out no buffer.
    bool m_renderFails = false;
    // What setNavigationControl set (a state, not a recorded call).
    bool m_navigationControl = false;
    // What getPressedOrigins answers, as a test sets it.
    std::vector<std::string> m_pressedOrigins;

private:
    void Record(const std::string& call);

    CKyrTestWebCore& m_core;
    KyrWeb::WebViewListener* m_listener = nullptr;
    KyrWeb::RenderBuffer m_buffer;
    std::vector<std::string> m_calls;
};

class CKyrTestWebCore : public KyrWeb::WebCore
{
public:
    explicit CKyrTestWebCore(const KyrWeb::WebCoreConfig& config = KyrWeb::WebCoreConfig());
    ~CKyrTestWebCore() override;

    KyrWeb::WebView* createWebView(int width, int height, bool isTransparent = false) override;
    void update() override;
    void setWakeup(std::function<void()> wakeup) override { m_wakeup = std::move(wakeup); }
    ViewsState prepareViews(std::string& why) override
    {
        why = m_viewsWhy;
        return m_viewsState;
    }

    // Queues an event for the view, delivered to its listener at the next update (dropped when the
    // view was destroyed or has no listener by then), and wakes the owner as the real engine does (a
    // view's Paint does too).
    void Post(KyrWeb::WebView* view, std::function<void(KyrWeb::WebViewListener&, KyrWeb::WebView*)> event);
    // Every call on the core and its views, in order; "update" lines left out unless asked for.
    std::vector<std::string> Calls(bool withUpdates = false) const;
    void ClearCalls() { m_calls.clear(); }
    // Views in creation order (ids 1, 2, ...), destroyed ones included.
    const std::vector<std::unique_ptr<CKyrTestWebView>>& Views() const { return m_views; }
    CKyrTestWebView* View(KyrWeb::WebView* view) const { return static_cast<CKyrTestWebView*>(view); }
    CKyrTestWebView* LastView() const { return m_views.empty() ? nullptr : m_views.back().get(); }
    // Views not destroyed.
    size_t LiveViews() const;

    // Set by a test: createWebView gives null.
    bool m_failCreate = false;
    // Set by a test: what prepareViews says (an engine starting, or one that cannot start, and why).
    ViewsState m_viewsState = VIEWS_READY;
    std::string m_viewsWhy;
    int m_updates = 0;

private:
    friend class CKyrTestWebView;
    void Record(const std::string& call) { m_calls.push_back(call); }
    void Wake() const;

    std::vector<std::string> m_calls;
    std::vector<std::unique_ptr<CKyrTestWebView>> m_views;
    std::deque<std::pair<KyrWeb::WebView*, std::function<void(KyrWeb::WebViewListener&, KyrWeb::WebView*)>>> m_events;
    std::function<void()> m_wakeup;
};

// Text of a wide string for the call lines (UTF-8).
std::string KyrTestWebText(const std::wstring& text);
