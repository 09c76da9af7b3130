#pragma once
// WebCore: the web engine of the process: makes views and delivers their events. At most one exists;
// GetPointer reaches it. The application builds it (KyrWebCreateCore for the browser-backed engine),
// uses it only on its GUI thread, and deletes it after every view was destroyed.

#include <functional>
#include <string>

#include "Platform/Web/WebCoreConfig.h"

namespace KyrWeb {

class WebView;

class WebCore
{
public:
    explicit WebCore(const WebCoreConfig& config);
    virtual ~WebCore();
    WebCore(const WebCore&) = delete;
    WebCore& operator=(const WebCore&) = delete;

    // The engine of the process, or null when none exists.
    static WebCore* GetPointer();

    const WebCoreConfig& getConfig() const { return m_config; }

    // A new view of the size, or null when the engine cannot make one (waits a bounded time for
    // the engine's answer). isTransparent as WebView::setTransparent.
    virtual WebView* createWebView(int width, int height, bool isTransparent = false) = 0;
    // Delivers every event that arrived since the last call to the views' listeners. Never blocks.
    virtual void update() = 0;
    // How the engine stands for new views: VIEWS_READY, createWebView makes one at once; VIEWS_STARTING,
    // the engine is starting (createWebView would wait for it; the wake-up comes when that
    // changed); VIEWS_FAILED, it cannot make one now (why: the cause, in words). Starts the engine
    // where it needs one. Never blocks. This layer's own addition.
    enum ViewsState { VIEWS_READY, VIEWS_STARTING, VIEWS_FAILED };
    virtual ViewsState prepareViews(std::string& why) { return VIEWS_READY; }
    // How long a start of the engine may take to answer, in seconds. This layer's own addition.
    virtual void setStartTimeout(double seconds) {}
    // wakeup is called, on a thread of the engine's, whenever something arrived that update() delivers
    // or that changed a view's pixels, so that the owner need not call update() on a timer to learn of
    // it. It must not block nor call into the engine (post a message to the GUI thread instead). Empty:
    // nobody is told. This layer's own addition.
    virtual void setWakeup(std::function<void()> wakeup) {}

private:
    const WebCoreConfig m_config;
};

} // namespace KyrWeb
