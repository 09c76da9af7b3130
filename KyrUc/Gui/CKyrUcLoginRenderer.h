#pragma once
// CKyrUcLoginRenderer: the login page (context kRendLogin). Its script bridge takes the page's login
// result ("processData"), its requests for an external login or logout ("boomerangRedirect") and its
// ready report ("onUIReady"), and gives the page the client identifier and the saved login. The login
// result, the requests and the saved login belong to the launcher's own login page only (documents of
// the launcher domain's origin); a request names only http and https addresses. The
// window answers a request by its id; the answer goes back to the page's
// "orvaneLauncher.processBoomerangRedirect" with the page's own request object.
//
// Shared through CKyrSmartPtr like every renderer; GUI thread only.

#include <map>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcLoginRenderer : public CKyrUcHtmlRenderer
{
public:
    static constexpr int HELLO_VERSION = 9;
    // Requests the page may have waiting for an answer at once; a new one makes the oldest go.
    static constexpr size_t MAX_PENDING_REQUESTS = 16;

    explicit CKyrUcLoginRenderer(CKyrUcHtmlListener* listener);
    ~CKyrUcLoginRenderer() override;

    // The external login reached its success or cancel address.
    void AcceptAuthData(int requestId, const std::wstring& receivedUrl);
    // The external login failed or the player cancelled it.
    void CancelLogin(int requestId);
    // The external logout page finished.
    void LogoffCompleted(int requestId, const std::wstring& text);

    bool IsLoadOver() override;
    void AddHeaderRules(KyrWeb::HeaderDefinition& definition) override;
    void RegisterCallbacks(KyrWeb::WebView* view) override;
    void OnJsCallback(const std::wstring& callback, const KyrWeb::JSArguments& args, const KyrWeb::FrameInfo& frame) override;
    // Whether the call came from the launcher's login page: a document of the launcher domain's
    // origin (the page or a frame of it). Logs the refusal, naming the caller's origin.
    [[nodiscard]] bool FromLoginPage(const std::wstring& callback, const KyrWeb::FrameInfo& frame);

    int m_requestCounter = 0; // the id of the last request
    std::map<int, KyrWeb::JSValue::Object> m_pendingRequests;
    bool m_uiReady = true;

private:
    void ProcessData(const KyrWeb::JSArguments& args);
    void BoomerangRedirect(const KyrWeb::JSArguments& args);
    // Answers a pending request: sets the members on its object, hands it to the page and forgets it.
    bool Answer(int requestId, const char* operation, const KyrWeb::JSValue::Object& members);
    // Forgets the oldest requests while the page has MAX_PENDING_REQUESTS waiting.
    void MakeRoomForRequest();
};
