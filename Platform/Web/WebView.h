#pragma once
// WebView: one off-screen page of a fixed size. Made by WebCore::createWebView and owned by the
// caller until destroy(), which frees it (the pointer is dead afterwards). Every call is made on the
// thread that runs WebCore::update; none blocks on the page (calls are queued to the engine and
// their effects appear in later updates), except render, which hands out the latest frame.

#include <string>
#include <vector>

#include "Platform/Web/JSValue.h"
#include "Platform/Web/KyrWebTypes.h"
#include "Platform/Web/RenderBuffer.h"
#include "Platform/Web/WebKeyboardEvent.h"

namespace KyrWeb {

class WebViewListener;

class WebView
{
public:
    // Frees the view, its script objects and header rules; the listener gets no further event.
    virtual void destroy() = 0;

    virtual void loadURL(const std::wstring& url) = 0;
    // Stops the current load (the page keeps what it has).
    virtual void stop() = 0;
    virtual void reload() = 0;
    // Runs the script in the page's main frame; the result is dropped.
    virtual void executeJavascript(const std::wstring& script) = 0;
    // Calls the page function (object empty: a global function; else a member of that global
    // object) with the arguments passed as values, never pasted into script text. The call goes only
    // to the main frame's document, and only when the listener's isOwnDocument accepts it; otherwise
    // it is dropped with a log line naming the origin shown.
    virtual void callJavascriptFunction(const std::wstring& object, const std::wstring& function, const JSArguments& args) = 0;
    // Navigation control, off until set. On: the main frame shows only documents the listener's
    // isOwnDocument accepts. A document navigation of the main frame elsewhere, whoever starts it (a
    // link, a script, a form, a frame that navigates the top, a redirect, loadURL itself), is
    // cancelled before it loads; a document that arrives without a request the engine can hold (a
    // blob: address) is left at once for a blank page. Either way the listener hears
    // onRefuseNavigation. An engine that cannot hold navigations does nothing.
    virtual void setNavigationControl(bool isOn) {}

    // Script objects: globals that exist before the page's first script and in every later document
    // of the view, in the main frame and in sub-frames of the main document's origin (a frame of
    // another origin gets none). Properties hold values; a callback is a function of the object whose
    // calls reach the listener's onCallback with their arguments and the calling frame. Calls of
    // anything not registered here are refused.
    virtual void createObject(const std::wstring& objectName) = 0;
    virtual void destroyObject(const std::wstring& objectName) = 0;
    virtual void setObjectProperty(const std::wstring& objectName, const std::wstring& propName, const JSValue& value) = 0;
    virtual void setObjectCallback(const std::wstring& objectName, const std::wstring& callbackName) = 0;
    // A property only the main-frame documents whose URL matches the pattern ('*' stands for any
    // text) see; the view's other documents do not have it, also when it is set while one of them is
    // shown. For values a page of another site must not read. An engine that cannot tell documents
    // apart sets nothing.
    virtual void setObjectPropertyFor(const std::wstring& urlPattern, const std::wstring& objectName,
                                      const std::wstring& propName, const JSValue& value)
    {
    }

    // Pixels: dirty while the page changed since the last render; the bounds are the box around the
    // pixels that changed. render clears the dirty state and returns the whole view (null when no
    // frame arrived yet); the buffer lives until the next render or destroy.
    virtual bool isDirty() = 0;
    virtual Rect getDirtyBounds() = 0;
    virtual const RenderBuffer* render() = 0;

    // Input, coordinates relative to the view. Keys (and the editing commands below) reach only the
    // main document, the frames of its origin and the frame of another origin that the player's
    // latest mouse press landed in, while the focus stays there: where the focus is in any other
    // frame, the engine takes it back to the element of the main document's origin that had it last
    // (else the main document) before the key goes, and drops a key it cannot place so. A frame of
    // another origin gets the focus by no script of its own, only by the player's press. Input the
    // page is not ready for waits in the engine, in order; none of these calls waits for the page.
    virtual void injectMouseMove(int x, int y) = 0;
    virtual void injectMouseDown(MouseButton button) = 0;
    virtual void injectMouseUp(MouseButton button) = 0;
    virtual void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) = 0;
    virtual void injectKeyboardEvent(const WebKeyboardEvent& keyEvent) = 0;
    // The documents the latest press landed in, as the engine hit-tested its point once the page had
    // handled the input before it (a press still waiting has not landed yet): the origin of the
    // innermost frame's document first, then of each frame around it, the main document's last.
    // Empty before the first press and when the engine cannot tell.
    virtual std::vector<std::string> getPressedOrigins() { return {}; }
    // Editing commands on the focused element.
    virtual void cut() = 0;
    virtual void copy() = 0;
    virtual void paste() = 0;
    virtual void selectAll() = 0;
    // Shown and hidden: a view is shown from its creation and after focus(), and then its pixels
    // follow the page. After unfocus() it gets no new pixels and its page is hidden (as a page in a
    // background tab: it draws nothing, its animations and timers slow down or stop) until focus(),
    // which brings the page's current picture; the picture last rendered is the owner's meanwhile.
    virtual void focus() = 0;
    virtual void unfocus() = 0;
    // Off: the page is drawn over white; on: what the page leaves clear stays transparent.
    virtual void setTransparent(bool isTransparent) = 0;

    // Header rules: a named definition, and rules that add a definition's headers to every request
    // whose URL matches the rule's pattern ('*' stands for any text). Requests no rule matches go out
    // untouched.
    virtual void setHeaderDefinition(const std::string& name, const HeaderDefinition& definition) = 0;
    virtual void addHeaderRewriteRule(const std::wstring& rule, const std::string& name) = 0;
    virtual void removeHeaderRewriteRule(const std::wstring& rule) = 0;

    // The receiver of the view's events; not owned; null: events are dropped.
    virtual void setListener(WebViewListener* listener) = 0;
    virtual WebViewListener* getListener() = 0;

protected:
    virtual ~WebView() = default;
};

} // namespace KyrWeb
