#pragma once
// CKyrUcConsoleDialog: the launcher's dialog while it has no window. It takes the session (handed
// over by an old launcher, or from the login stand-in: the login page's hexadecimal reply in the
// environment variable KYR_UC_LOGIN_REPLY, read once and removed so no child inherits it), runs the
// update of the install folder through the update engine and prints the engine's states and
// progress. A self-update ends in the hand-over of the session to the restarted copy. A finished
// update plays: the dialog asks the game-master server for the game servers and, with their
// answer, saves the game's profile and starts the game, handing it the session over its pipes.
// The engine's start parameters are the launcher's (KyrUcMakeStartParams, as the window has them);
// the dialog adds only its handlers, which mark where it takes over from the engine.
// Once the update ends it prints the blocks that came from the server and from peers; a failed
// update prints the engine's error with its cause.
// Run's result is the process's exit code: 0 game started, restarted or interrupted (SIGINT,
// SIGTERM, which the terminal shell catches for the whole run, KyrInterrupt.h: an interruption
// before the dialog stops it at once, one at any moment of the hand-over to a restarted copy ends
// that copy too), 2 the login (refused, or a reply that is not complete), the update, the restart
// (the new copy did not take the session; it is ended) or the game servers failed. A copy that took
// the session is the dialog's successor: the terminal's shell lets it go on and waits for it.
// For test runs of several launchers on one machine: KYR_UC_STAY (not empty, not "0") keeps a
// finished launcher running, so serving its peers, until it is interrupted, in place of playing.
// Built and run on the GUI thread. Of the events other threads post it keeps only the game-master
// server's answer while Play waits for it.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUpdClientEngine;
struct SKyrUpdClientEngineParams;

class CKyrUcConsoleDialog : public IKyrUcDialog
{
public:
    static constexpr const char* LOGIN_REPLY_VARIABLE = "KYR_UC_LOGIN_REPLY";
    static constexpr const char* STAY_VARIABLE = "KYR_UC_STAY";

    enum : int {
        EXIT_OK = 0,
        EXIT_FAILED = 2,
    };

    int Run(const SKyrUcSessionInfo& session);

    // Any thread.
    void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) override;

    // The restarted copy that took the session, and the pipe that tells it when this process has let
    // go of what it needs (CKyrPakPipeUc::Release); empty unless the run ended in that hand-over.
    struct SSuccessor
    {
        CKyrSmartPtr<CKyrPakPipeUc> m_pipe;
        CKyrSmartPtr<CKyrMtProcess> m_process;
    };
    SSuccessor TakeSuccessor() { return std::move(m_successor); }

private:
    // Fills the session from the login reply; false (printed) when there is none, it is refused or
    // it is not complete.
    bool LogIn();
    int RunUpdate();
    static bool StayAfterUpdate();
    // Starts the new copy and hands the session over; the engine is shut down on the way. The exit
    // code: EXIT_FAILED (printed with the reason) when the new copy did not take the session; 0 when
    // it did (it is kept as the successor), or when the run was interrupted meanwhile (printed). A
    // copy that is not the successor is ended.
    int Restart(CKyrUpdClientEngine& engine);
    // Ends the copy (when it runs) and waits a while for its end; why goes to the log.
    static void EndCopy(CKyrMtProcess* process, const char* why);
    // Asks for the game servers and starts the game with their answer, waited for as long as the
    // window waits (KyrUcServersWait); the exit code.
    int Play(CKyrUpdClientEngine& engine);
    // The game-master server's answer, or null when none came within the seconds (of the launcher's
    // clock, KyrNow) or the run was interrupted.
    std::unique_ptr<CKyrUcNetEvent> WaitForServers(double seconds);

    SKyrUcSessionInfo m_session;
    SSuccessor m_successor;

    std::mutex m_eventsMutex;
    std::condition_variable m_eventPosted;
    // Guarded by m_eventsMutex: whether Play waits for the servers, and their answer.
    bool m_awaitingServers = false;
    std::unique_ptr<CKyrUcNetEvent> m_servers;
};
