#pragma once
// CKyrUcConsoleDialog: the launcher's dialog while it has no window. It takes the session (handed
// over by an old launcher, or from the login stand-in: the login page's hexadecimal reply in the
// environment variable KYR_UC_LOGIN_REPLY, read once and removed so no child inherits it), runs the
// update of the install folder through the update engine and prints the engine's states and
// progress. A self-update ends in the hand-over of the session to the restarted copy. A finished
// update plays: the dialog asks the game-master server for the game servers and, with their
// answer, saves the game's profile and starts the game, handing it the session over its pipes.
// The update trades blocks with other launchers as the user options say (P2P on, incoming peers,
// listening port; the peer links' and peer server's limits are the settings of node type "Pps");
// once it ends it prints the blocks that came from the server and from peers.
// Run's result is the process's exit code: 0 game started, restarted or interrupted (SIGINT,
// SIGTERM), 2 the login, the update or the game servers failed.
// For test runs of several launchers on one machine: KYR_UC_LOCAL_ADDRESS gives the launcher's own
// IP (it connects from it and its peer server listens on it), and KYR_UC_STAY (not empty, not "0")
// keeps a finished launcher running, so serving its peers, until it is interrupted, in place of
// playing.
// Built and run on the GUI thread; events posted from other threads (the game-master server's
// answer) are queued for it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/SKyrUcSessionInfo.h"

class CKyrUpdClientEngine;
struct SKyrUpdClientEngineParams;

class CKyrUcConsoleDialog : public IKyrUcDialog
{
public:
    static constexpr const char* LOGIN_REPLY_VARIABLE = "KYR_UC_LOGIN_REPLY";
    static constexpr const char* LOCAL_ADDRESS_VARIABLE = "KYR_UC_LOCAL_ADDRESS";
    static constexpr const char* STAY_VARIABLE = "KYR_UC_STAY";
    // The update engine's application ids: the launcher's own files, then the game's.
    static constexpr int UPDATER_APP_ID = 35;
    static constexpr int GAME_APP_ID = 4;

    enum : int {
        EXIT_OK = 0,
        EXIT_FAILED = 2,
    };

    int Run(const SKyrUcSessionInfo& session);

    // Any thread.
    void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) override;

private:
    // Fills the session from the login reply; false (printed) when there is none or it is refused.
    bool LogIn();
    int RunUpdate();
    // The peer-to-peer part of the engine's start record, from the user options and the settings.
    static void SetPeerToPeer(SKyrUpdClientEngineParams& params);
    static bool StayAfterUpdate();
    // Starts the new copy and hands the session over; the engine is shut down on the way.
    void Restart(CKyrUpdClientEngine& engine);
    // Asks for the game servers and starts the game with their answer; the exit code.
    int Play(CKyrUpdClientEngine& engine);
    // The next posted event, or null when none came within the seconds or the run was interrupted.
    std::unique_ptr<CKyrUcNetEvent> WaitForEvent(double seconds);

    SKyrUcSessionInfo m_session;

    std::mutex m_eventsMutex;
    std::condition_variable m_eventPosted;
    std::deque<std::unique_ptr<CKyrUcNetEvent>> m_events; // guarded by m_eventsMutex
};
