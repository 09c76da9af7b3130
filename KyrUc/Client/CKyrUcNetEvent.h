#pragma once
// CKyrUcNetEvent: one piece of news for the launcher's main window from a thread that may not touch
// it (the engine's event-handler thread, the network threads): a kind code and the kind's values.
// The constructors fill the values of their kind; the rest stay empty or zero and mean nothing.
//
// IKyrUcDialog is what the window offers other threads: it takes posted events (the window message
// WM_USER+1 of the launcher) and owns each from then on. One window at a time is registered as the
// main dialog (SetMainDialog); PostToDialog hands events to it.
//
// An event is built on the thread that posts it and belongs to the window once posted; a sender
// that cannot post frees it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KyrNetProtocol/CKyrSecurityPackets.h"

class IKyrUcDialog;

class CKyrUcNetEvent
{
public:
    enum EKind : int {
        kEvtConnectionError = 0,
        kEvtLoginFailed = 1,
        kEvtLoginSucceeded = 2,
        kEvtUpdateError = 3,
        kEvtRestart = 4,
        kEvtDownloadProgress = 5,
        kEvtInstallRedist = 6,
        kEvtUpdateFinished = 7,
        kEvtServers = 8,
        kEvtCheckProgress = 9,
        kEvtCheckFile = 10,
        KIND_GET_SERVERS_REPLY = kEvtServers,
    };

    // Kinds 4, 6, 7 (and any kind whose values the caller fills).
    explicit CKyrUcNetEvent(int kind) : m_kind(kind) {}
    // Kind 0: the connection was lost for the network layer's reason.
    static std::unique_ptr<CKyrUcNetEvent> ConnectionError(int reason);
    // Kind 1: the login was refused with status; the server that serves the account instead; why
    // the launcher itself refused the reply, in words (empty when it did not).
    static std::unique_ptr<CKyrUcNetEvent> LoginFailed(int status, const std::string& host, int port,
                                                       const std::vector<char>& publicKey,
                                                       const std::string& refusal = std::string());
    // Kind 2: the session the login issued.
    static std::unique_ptr<CKyrUcNetEvent> LoginSucceeded(int64_t sessionId, const std::vector<char>& iv,
                                                          const std::vector<char>& key, const std::string& host,
                                                          int port, const std::vector<char>& publicKey,
                                                          int loginType);
    // Kind 3: the engine's error code.
    static std::unique_ptr<CKyrUcNetEvent> UpdateError(int errorCode);
    // Kind 8: the game servers and the value and text that follow them in the reply.
    static std::unique_ptr<CKyrUcNetEvent> Servers(const std::string& rcHost, int rcPort, const std::string& ssHost,
                                                   int ssPort, const std::string& csHost, int csPort,
                                                   int replyValue, const std::string& replyText);
    // Kinds 5, 9, 10: progress.
    static std::unique_ptr<CKyrUcNetEvent> Progress(int kind, int64_t done, int64_t total);

    // The window that PostToDialog posts to, or null. Any thread; a window that clears it at the
    // start of its destruction receives no event afterwards (the post runs under the same lock).
    static void SetMainDialog(IKyrUcDialog* dialog);
    // Hands the event to the registered main window, which owns it from then on: true. Without a
    // window the event is freed after a KyrAssert, and a null event is never posted: false.
    static bool PostToDialog(std::unique_ptr<CKyrUcNetEvent> event);
    // The same with a window the caller names.
    static bool PostToDialog(IKyrUcDialog* mainDlg, std::unique_ptr<CKyrUcNetEvent> event);

    const int m_kind;
    int m_reason = 0;    // kind 0
    int m_errorCode = 0; // kind 3
    int m_status = 0;    // kind 1
    std::string m_refusal; // kind 1
    // Kind 2 (host, port and public key also kind 1).
    int64_t m_sessionId = 0;
    std::vector<char> m_gmIv;
    std::vector<char> m_gmKey;
    std::string m_usHost;
    int m_usPort = 0;
    std::vector<char> m_usPublicKey;
    // Kind 10: the changed file's path, when the event names one.
    CKyrSecurityPackets::TUpdateList m_files;
    // Kind 8.
    std::string m_rcHost;
    int m_rcPort = 0;
    std::string m_ssHost;
    int m_ssPort = 0;
    std::string m_csHost;
    int m_csPort = 0;
    int m_gamePipeNumber = 0;
    std::string m_gamePipeText;
    int m_loginType = 0; // kind 2
    // Kinds 5, 9, 10.
    int64_t m_done = 0;
    int64_t m_total = 0;
};

class IKyrUcDialog
{
public:
    virtual ~IKyrUcDialog() = default;
    // Any thread; the event is handled later on the window's thread. A window that cannot queue
    // the event frees it and logs.
    virtual void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) = 0;
};
