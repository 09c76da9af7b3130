#pragma once
// CKyrUcNetEvent: one event for the launcher's main window from a network thread: a kind code and
// the kind's values. Kind 8 is the game-master server's answer to GetServers and carries the three
// server addresses and the game pipe's number and text unchanged.
//
// IKyrUcDialog is what the window offers other threads: it takes posted events (the window message
// WM_USER+1 of the launcher) and owns each from then on. The window implements it; until the
// window exists, tests and tools stand in for it.
//
// An event is built on the thread that posts it and belongs to the window once posted.

#include <memory>
#include <string>

class CKyrUcNetEvent
{
public:
    enum EKind {
        KIND_GET_SERVERS_REPLY = 8,
    };

    explicit CKyrUcNetEvent(int kind) : m_kind(kind) {}

    // Hands the event to the window, which owns it from then on. Without a window the event is
    // dropped after a KyrAssert and the result is false.
    static bool PostToDialog(class IKyrUcDialog* dialog, std::unique_ptr<CKyrUcNetEvent> event);

    const int m_kind;
    // Kind 8.
    std::string m_rcHost;
    int m_rcPort = 0;
    std::string m_ssHost;
    int m_ssPort = 0;
    std::string m_csHost;
    int m_csPort = 0;
    int m_gamePipeNumber = 0;
    std::string m_gamePipeText;
};

class IKyrUcDialog
{
public:
    virtual ~IKyrUcDialog() = default;
    // Any thread; the event is handled later on the window's thread.
    virtual void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) = 0;
};
