#pragma once
// WebViewListener: what a view tells its owner. Every operation is called on the thread that runs
// WebCore::update, from inside it, and never while the view is being created or destroyed. The view
// passed is the one the event is about (a listener may serve several views). The defaults do nothing.
// Strings: URLs are narrow (UTF-8), texts wide.

#include <string>

#include "Platform/Web/JSValue.h"
#include "Platform/Web/KyrWebTypes.h"

namespace KyrWeb {

class WebView;

class WebViewListener
{
public:
    virtual ~WebViewListener() = default;

    // A navigation of the main frame or a sub-frame begins.
    virtual void onBeginNavigation(WebView* caller, const std::string& url, const std::wstring& frameName) {}
    // The main document's request was redirected: url answered statusCode and sent the load on to
    // location. Only the final answer comes as onBeginLoading. This layer's own addition.
    virtual void onRedirect(WebView* caller, const std::string& url, int statusCode, const std::string& location) {}
    // The main document's response arrived (status 0: it got none, or it is a local file); told once
    // the document it brought is the page's, so never for an answer that brings none (204, 205, a
    // download), which leaves the page shown as it is.
    virtual void onBeginLoading(WebView* caller, const std::string& url, const std::wstring& frameName, int statusCode, const std::wstring& mimeType) {}
    // The main document's load event fired.
    virtual void onFinishLoading(WebView* caller) {}
    // The main document got no response at all (refused, unreachable, name unknown), or an answer
    // that brought no document (the page shown stays); no onBeginLoading or onFinishLoading follows
    // for that load. This layer's own addition.
    virtual void onFailLoading(WebView* caller, const std::string& url, const std::wstring& errorText) {}
    // A page called a callback registered with setObjectCallback; frame: the document that called.
    virtual void onCallback(WebView* caller, const FrameInfo& frame, const std::wstring& objectName, const std::wstring& callbackName,
                            const JSArguments& args) {}
    virtual void onReceiveTitle(WebView* caller, const std::wstring& title, const std::wstring& frameName) {}
    virtual void onChangeTooltip(WebView* caller, const std::wstring& tooltip) {}
    virtual void onChangeCursor(WebView* caller, CursorType cursor) {}
    virtual void onChangeKeyboardFocus(WebView* caller, bool isFocused) {}
    virtual void onChangeTargetURL(WebView* caller, const std::string& url) {}
    // The page asked for a window (the engine opens none); source: the address of the document
    // that asked, as the engine knows it (empty when it cannot vouch for one).
    virtual void onOpenExternalLink(WebView* caller, const std::string& url, const std::wstring& source) {}
    virtual void onRequestDownload(WebView* caller, const std::string& url) {}
    // The view's page process went away; the view is dead and only destroy() is useful.
    virtual void onWebViewCrashed(WebView* caller) {}
    virtual void onPluginCrashed(WebView* caller, const std::wstring& pluginName) {}
    virtual void onRequestMove(WebView* caller, int x, int y) {}
    virtual void onGetPageContents(WebView* caller, const std::string& url, const std::wstring& contents) {}
    virtual void onDOMReady(WebView* caller) {}
    virtual void onRequestFileChooser(WebView* caller, bool selectMultipleFiles, const std::wstring& title, const std::wstring& defaultPath) {}
    virtual void onGetScrollData(WebView* caller, int contentWidth, int contentHeight, int preferredWidth, int scrollX, int scrollY) {}
    virtual void onJavascriptConsoleMessage(WebView* caller, const std::wstring& message, int lineNumber, const std::wstring& source) {}
    virtual void onGetFindResults(WebView* caller, int requestID, int numMatches, const Rect& selection, int curMatch, bool finalUpdate) {}
    virtual void onUpdateIME(WebView* caller, IMEState imeState, const Rect& caretRect) {}
    // The user asked for a context menu (right button) at x, y.
    virtual void onShowContextMenu(WebView* caller, int mouseX, int mouseY, MediaType type, int mediaState, const std::string& linkURL,
                                   const std::string& srcURL, const std::string& pageURL, const std::string& frameURL,
                                   const std::wstring& selectionText, bool isEditable, int editFlags) {}
    virtual void onRequestLogin(WebView* caller, int requestID, const std::string& requestURL, bool isProxy, const std::wstring& hostAndPort,
                                const std::wstring& scheme, const std::wstring& realm) {}
    virtual void onChangeHistory(WebView* caller, int backCount, int forwardCount) {}
    virtual void onFinishResize(WebView* caller, int width, int height) {}
    // Whether the document at the address (as the engine reports it) is one of the owner's own
    // pages: page functions are called only in such a main-frame document, and a view under
    // navigation control shows no other. Asked on the update thread, also from inside
    // callJavascriptFunction. This layer's own addition; the default accepts every document.
    virtual bool isOwnDocument(WebView* caller, const std::string& url) { return true; }
    // Navigation control refused the main frame's navigation to url: cancelled before it loaded, or
    // (wasShown) left once it had arrived. initiator: the origin of the document that started it, as
    // the browser recorded it (the context of the script that started it, the document whose parser
    // did, or the document the player's click or key went to), never a header the page chooses;
    // empty when the engine does not know (the owner's own loadURL, a document left once shown).
    // This layer's own addition.
    virtual void onRefuseNavigation(WebView* caller, const std::string& url, bool wasShown, const std::string& initiator) {}
    // The view refuses keys to the document shown (refused), or no longer does (the document went, or
    // a key reached it): a page that came without the focus policy, with a frame of another origin
    // in it, where any frame could take the focus between the view's question and the key. The
    // owner tells the player; url: the document shown. This layer's own addition.
    virtual void onRefuseKeys(WebView* caller, bool refused, const std::string& url) {}
    // A script dialog was shown; it is already answered (alert accepted, confirm and prompt dismissed).
    virtual void onShowJavascriptDialog(WebView* caller, int requestID, int dialogFlags, const std::wstring& message,
                                        const std::wstring& defaultPrompt, const std::string& frameURL) {}
};

} // namespace KyrWeb
