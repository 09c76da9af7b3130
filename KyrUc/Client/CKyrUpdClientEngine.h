#pragma once
// CKyrUpdClientEngine: brings the install folder to the build that the update server announces. A
// state machine of 20 states; each working state has a handler (an IKyrEvent) that runs on the
// engine's own event-handler thread. When a handler returns, the engine chooses the next state and
// queues that state's handler. Errors from any thread enter through SetErrorIsDetected: the first
// error of a run wins, stops the running handler through m_stopEvent and routes the run to
// SENDING_ERROR or REPORTING_ERROR.
//
// Owned by the launcher's main window through CKyrSmartPtr. StartUpdate, Cancel and Shutdown are
// called on the GUI thread; HandlerIsFinished on the event-handler thread only; SetErrorIsDetected,
// SetNodeUs, GetNodeUs and the accessors on any thread. m_lock guards the state, the error, the node
// binding and every queueing decision; network calls are made outside it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "KyrUc/Client/CKyrUpdClientLowLevel.h"
#include "KyrUc/Client/CKyrUpdClientStat.h"
#include "KyrUc/Client/IKyrUpdClientEngineParts.h"
#include "KyrUc/Client/IKyrUpdNodeUs.h"
#include "KyrUc/Client/SKyrUpdClientEngineParams.h"
#include "Utils/CKyrEventHandlerThread.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtSafeList.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrWeakPtr.h"

class CKyrMtWaiter;

class CKyrUpdClientEngine : public CKyrMtThreadWrapper
{
public:
    // States; the names are also the log texts. The handler of state s is entry s - 2 of the table.
    enum EState {
        IDLE = 0,
        STARTING_UPDATE = 1,
        LOADING_BUILD_INFO = 2,
        CONNECTING_TO_US = 3,
        LOW_LEVEL_UPDATE = 4,
        DOWNLOADING_INFO = 5,
        CHECKING_FILES_UPDATER = 6,
        DOWNLOADING_FILES_UPDATER = 7,
        REPLACING_FILES_UPDATER = 8,
        RESTARTING = 9,
        CHECKING_FILES_APPS = 10,
        DOWNLOADING_FILES_APPS = 11,
        REPLACING_FILES_APPS = 12,
        INSTALLING_REDIST = 13,
        DELETING_UNKNOWN_FILES = 14,
        SENDING_DUMPS = 15,
        UPDATE_FINISHED = 16,
        WAITING_CANCEL_REPLY = 17,
        SENDING_ERROR = 18,
        REPORTING_ERROR = 19,
        STATE_COUNT = 20
    };

    // Error codes; the names are also the log texts.
    enum EError {
        UNKNOWN_ERROR = 0,
        FILE_ERROR = 1,
        FILE_WRITE_ACCESS_DENIED = 2,
        NETWORK_ERROR = 3,
        CONNECTION_TIMEOUT = 4,
        DISCONNECTED = 5,
        DISCONNECTED_PROT = 6,
        CANCELLED = 7,
        INSTALL_UPDATES_ERROR = 8,
        INSTALL_UPDATES_NOTADMIN_ERROR = 9,
        ERROR_COUNT = 10
    };

    // parts: makes the storage, the peers database, the net container and build-information objects.
    explicit CKyrUpdClientEngine(std::unique_ptr<IKyrUpdClientEngineParts> parts);
    ~CKyrUpdClientEngine() override;
    CKyrUpdClientEngine(const CKyrUpdClientEngine&) = delete;
    CKyrUpdClientEngine& operator=(const CKyrUpdClientEngine&) = delete;

    // Shuts down, copies the parameters, prepares storage and peers database, starts the event
    // thread and queues the first handler. False (engine shut down) when any of that fails or the
    // handler table has an empty entry.
    bool StartUpdate(const SKyrUpdClientEngineParams& params);
    // Records CANCELLED unless the run has already ended (RESTARTING, UPDATE_FINISHED,
    // REPORTING_ERROR); the result of SetErrorIsDetected, else false.
    bool Cancel();
    // Stops the P2P system, closes the connection, stops the event thread and resets everything:
    // the engine is IDLE afterwards. Blocks until the running handler has returned.
    void Shutdown();

    // Called by the handler base on the event thread after a handler's Execute returned: chooses
    // and queues the next state.
    void HandlerIsFinished();
    // True when this call recorded the error; false when an error was already recorded. cause says
    // in plain words what failed (the file and the system error, the server's address and the
    // socket error, ...); it is logged with the error and kept with it for the launcher.
    bool SetErrorIsDetected(int error, const std::string& cause = std::string());
    // Called by the update-server node when it is ready.
    void SetNodeUs(IKyrUpdNodeUs* node);
    // The bound node, or null when none is bound or it is gone.
    CKyrSmartPtr<IKyrUpdNodeUs> GetNodeUs();

    int GetState();
    bool IsErrorDetected();
    int GetError();
    // The cause recorded with the error (empty when none was given).
    std::string GetErrorCause();

    // Any thread: the update server answered, or a call that waits for its answer left; the idle
    // limit of the start parameters counts from the later of them.
    void NoteServerActivity();
    // On the event thread, for a handler that waits for the server: the waiter's Wait without a
    // time limit, except that once awaiting() holds and the server has been silent for longer than
    // the idle limit, the connection counts as lost (DISCONNECTED with its cause, which sets the stop
    // event the waiter holds) and the wait goes on until an event ends it. With silence given, such a
    // silence ends the wait instead: its seconds go there and WAIT_TIMEOUT is returned.
    int WaitForServer(CKyrMtWaiter& waiter, const std::function<bool()>& awaiting, double* silence = nullptr);
    // Where an attempt to connect stands when ConnectToUs starts it (times on the environment's
    // clock).
    struct SConnectAttempt
    {
        // What the connection time-out counts from: the first attempt of this connection.
        double m_since = 0.0;
        // The attempts of this connection lost so far (0 for the first), the cause and the time of
        // the last loss.
        int m_lost = 0;
        std::string m_lastLoss;
        double m_lostAt = 0.0;
        // After a lost attempt: when the next may start (a pause from the loss, longer with every
        // loss), and whether it does (it starts within the connection time-out). A further attempt
        // that follows is made however late its handler runs; one that does not is not made, and
        // the handler waits for the time-out.
        double m_resumeAt = 0.0;
        bool m_follows = true;
    };
    // ConnectToUs, as it starts: a further attempt after one that was lost before the server's node
    // came (made again by the engine), or the first of a new connection.
    SConnectAttempt BeginConnectAttempt();
    // How many times a lost connection was made again in this run (a lost download, a failed
    // attempt while connecting that another attempt follows), and the cause of the last loss.
    int GetConnectionLosses(std::string& lastCause);
    bool IsStopping();

    // The connection's adapter and local address, the storage's block counters and the statistics,
    // for the crash-dump upload.
    void CollectUpdaterInfo(CKyrRpcArgs::CUsUpdaterInfo& info);

    static const char* GetStateName(int state);
    static const char* GetErrorName(int error);

    // Parts, for the handlers and the neighbouring code; they live as long as the engine.
    IKyrUpdClientEngineParts& GetParts() { return *m_parts; }
    IKyrUpdClientStorage& GetStorage() { return *m_storage; }
    CKyrUpdClientLowLevel& GetLowLevel() { return m_lowLevel; }
    IKyrUpdNetContainer& GetNetContainer() { return *m_netContainer; }
    IKyrUpdClientP2PDb& GetP2PDb() { return *m_p2pDb; }
    CKyrUpdClientStat& GetStat() { return m_stat; }
    // The engine's copy of the start parameters: written by StartUpdate before the event thread
    // starts, read by the handlers on it.
    const SKyrUpdClientEngineParams& GetParams() const { return m_params; }
    CKyrMtEvent& GetStopEvent() { return *m_stopEvent; }
    CKyrMtEvent& GetCancelReplyEvent() { return *m_cancelReplyEvent; }
    CKyrMtEvent& GetDumpsReplyEvent() { return *m_dumpsReplyEvent; }

    // A P2P run uses the storage, the peers database and the node until its teardown has ended; it
    // is counted from the start of its thread (P2PRunBegins, before the thread runs) to the end of
    // that teardown (P2PRunEnds, on the thread), and the engine resets nothing it uses meanwhile:
    // closing the network waits for every run to end, also one whose system went with its node.
    void P2PRunBegins();
    void P2PRunEnds();

private:
    // Under m_lock.
    void ChangeState(int state);
    // Queues the state's handler; a step of the run goes to REPORTING_ERROR instead once the install
    // folder's lock has left its name.
    void GoToState(int state);
    // Whether the lock of the start parameters (if any) stays in place; else records FILE_ERROR with
    // the cause. Under m_lock.
    bool FolderLockStays();
    // Called by the lock, on its own thread, when its file has left its name: no block is written
    // any more, and a run that has not finished ends with FILE_ERROR at once, in the middle of a step
    // too (its handler sees the error signal).
    void FolderLockLeft();
    void ResetForReconnect();
    // Stops the bound node's P2P system, waits for every P2P run to end and closes the connection;
    // outside m_lock, never on the P2P thread.
    void CloseNetwork();
    // The transition of a handler that ended without an error; under m_lock.
    void RouteSuccess();
    // Whether a connection lost with the given error may be made again: not once
    // m_maxReconnectsWithoutProgress connections in a row ended without progress. Under m_lock.
    bool MayReconnect(int error);
    // Closes the lost connection, clears the error and queues CONNECTING_TO_US again; attempt: the
    // connection was lost while it was being made, so its time-out goes on. Outside m_lock.
    void ConnectAgain(bool attempt);

    // Set at construction.
    std::unique_ptr<IKyrUpdClientEngineParts> m_parts;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock.
    int m_state = IDLE;
    bool m_isStopping = false;
    bool m_errorIsDetected = false;
    int m_error = UNKNOWN_ERROR;
    std::string m_errorCause;
    SKyrUpdClientEngineParams m_params;
    // Reconnects of this run in a row after which neither the build information came for the first
    // time nor a block; the progress mark at the last reconnect (blocks received, plus one once the
    // build information has come).
    int m_reconnectsWithoutProgress = 0;
    int64_t m_progressAtReconnect = 0;
    bool m_buildInfoHasCome = false;
    // The attempt ConnectToUs makes next, and whether it is a further attempt of the same connection
    // (the one before was lost while connecting).
    SConnectAttempt m_attempt;
    bool m_connectAttemptLost = false;
    int m_connectionLosses = 0;
    std::string m_lastLossCause;

    // Parts with their own locks.
    CKyrEventHandlerThread::CQueue m_events;
    std::unique_ptr<IKyrUpdClientStorage> m_storage;
    CKyrUpdClientLowLevel m_lowLevel;
    std::unique_ptr<IKyrUpdNetContainer> m_netContainer;
    // Guarded by m_lock.
    CKyrWeakPtr<IKyrUpdNodeUs> m_nodeUs;
    std::unique_ptr<IKyrUpdClientP2PDb> m_p2pDb;
    CKyrUpdClientStat m_stat;
    // The install folder protected from links while an update runs (empty when none); set by
    // StartUpdate and cleared by Shutdown, on the thread that drives the engine.
    std::wstring m_protectedRoot;
    // When the update server last answered or was last asked (the environment's clock).
    std::atomic<double> m_lastServerActivity{0.0};
    CKyrSmartPtr<CKyrMtEvent> m_stopEvent;
    CKyrSmartPtr<CKyrMtEvent> m_cancelReplyEvent;
    CKyrSmartPtr<CKyrMtEvent> m_dumpsReplyEvent;
    // P2P runs not yet ended, under m_p2pRunsLock (taken alone); the event is set while there are none.
    CKyrSmartPtr<CKyrMtCriticalSection> m_p2pRunsLock;
    int m_p2pRuns = 0;
    CKyrSmartPtr<CKyrMtEvent> m_noP2PRuns;
};
