/*
 * Builds events on the thread that has the news and delivers them to the launcher's window. Each
 * factory fixes the kind at construction and copies its arguments into the event, so the caller's
 * strings and keys need not outlive the call. The one-argument PostToDialog looks up the
 * registered window and runs the two-argument form while still holding the lock that SetMainDialog
 * takes. Ownership travels in the unique_ptr, so an event that is not posted dies with the
 * parameter.
 */
#include "KyrUc/Client/CKyrUcNetEvent.h"

#include <mutex>

#include "Utils/IKyrLog.h"

namespace {

// Held for the whole post, not just for reading the pointer. It is not recursive, so a window's
// PostNetEvent must not call SetMainDialog or the one-argument PostToDialog.
std::mutex g_mainDialogLock;
IKyrUcDialog* g_mainDialog = nullptr; // guarded by g_mainDialogLock

} // namespace

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::ConnectionError(int reason)
{
    auto event = std::make_unique<CKyrUcNetEvent>(kEvtConnectionError);
    event->m_reason = reason;
    return event;
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::LoginFailed(int status, const std::string& host, int port,
                                                            const std::vector<char>& publicKey,
                                                            const std::string& refusal)
{
    auto event = std::make_unique<CKyrUcNetEvent>(kEvtLoginFailed);
    event->m_status = status;
    event->m_refusal = refusal;
    event->m_usHost = host;
    event->m_usPort = port;
    event->m_usPublicKey = publicKey;
    return event;
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::LoginSucceeded(int64_t sessionId, const std::vector<char>& iv,
                                                               const std::vector<char>& key, const std::string& host,
                                                               int port, const std::vector<char>& publicKey,
                                                               int loginType)
{
    auto event = std::make_unique<CKyrUcNetEvent>(kEvtLoginSucceeded);
    event->m_sessionId = sessionId;
    event->m_gmIv = iv;
    event->m_gmKey = key;
    event->m_usHost = host;
    event->m_usPort = port;
    event->m_usPublicKey = publicKey;
    event->m_loginType = loginType;
    return event;
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::UpdateError(int errorCode)
{
    auto event = std::make_unique<CKyrUcNetEvent>(kEvtUpdateError);
    event->m_errorCode = errorCode;
    return event;
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::Servers(const std::string& rcHost, int rcPort,
                                                        const std::string& ssHost, int ssPort,
                                                        const std::string& csHost, int csPort, int replyValue,
                                                        const std::string& replyText)
{
    auto event = std::make_unique<CKyrUcNetEvent>(kEvtServers);
    event->m_rcHost = rcHost;
    event->m_rcPort = rcPort;
    event->m_ssHost = ssHost;
    event->m_ssPort = ssPort;
    event->m_csHost = csHost;
    event->m_csPort = csPort;
    event->m_gamePipeNumber = replyValue;
    event->m_gamePipeText = replyText;
    return event;
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcNetEvent::Progress(int kind, int64_t done, int64_t total)
{
    // The kind is taken as given, so the caller must pass one of the progress kinds.
    auto event = std::make_unique<CKyrUcNetEvent>(kind);
    event->m_done = done;
    event->m_total = total;
    return event;
}

void CKyrUcNetEvent::SetMainDialog(IKyrUcDialog* dialog)
{
    // Waits for a post in progress, so once this returns no post through the registered pointer
    // still uses the previous window.
    std::lock_guard<std::mutex> lock(g_mainDialogLock);
    g_mainDialog = dialog;
}

bool CKyrUcNetEvent::PostToDialog(std::unique_ptr<CKyrUcNetEvent> event)
{
    std::lock_guard<std::mutex> lock(g_mainDialogLock);
    return PostToDialog(g_mainDialog, std::move(event));
}

// Takes no lock itself: a caller that names the window must keep it alive until the call returns.
bool CKyrUcNetEvent::PostToDialog(IKyrUcDialog* mainDlg, std::unique_ptr<CKyrUcNetEvent> event)
{
    if (mainDlg == nullptr) {
        KyrAssert(mainDlg != NULL);
        return false;
    }
    if (event == nullptr) {
        KyrAssert(event != nullptr);
        return false;
    }
    // The true below means handed over, not queued: PostNetEvent reports nothing back.
    mainDlg->PostNetEvent(std::move(event));
    return true;
}
