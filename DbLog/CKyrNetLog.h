#pragma once
// CKyrNetLog: the log object of the process. It is the standard log (CKyrLog: outputs, event
// sources, line format) that also takes the node-aware writes: each carries a context object, and
// when that object is a router node the line names the node ("Us5") and its account. A context that
// is no router node (or none) gives a plain line.
//
// Its database side records router nodes and accounts in the logging database: once switched on
// (StartDbLogging, from the settings), each node the router creates and each account it meets
// becomes a task, keyed by the creating thread, that a pool worker runs as a stored-procedure call
// on its own connection. One thread's tasks run in the order it queued them. The node learns its
// record's id (-1 when none could be written) if it still exists then: a queued task does not keep
// its node. At most DB_MAX_QUEUED_RECORDS records wait; one beyond is dropped and counted. Stopping
// waits, within a bound, for what is queued, then cancels what still runs, and writes one line that
// counts every record that was not written, by cause.
//
// Owned by the environment, which hands it out as the process log; any thread may write. The writes
// add no lock of their own: each record lives on the writer's stack and CKyrLog serialises the
// outputs. The database side's switch and pool pointer are guarded by m_dbMutex, and a record is
// queued under it too, the lock under which the stop switches logging off and closes the pool: a
// record either finds logging off and is none, or is queued and then written or counted. Stops are
// taken one at a time.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "KyrNetProtocol/Router/IKyrRouterNodeDbLog.h"
#include "Utils/CKyrDbOledbPool.h"
#include "Utils/CKyrLog.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtThreadPool.h"
#include "Utils/CKyrMtThreadWrapper.h"

class CKyrNetLog : public CKyrLog, public IKyrRouterNodeDbLog
{
public:
    // How long stopping waits for the queued records by default, and then, once it cancelled the
    // statements still running, for the workers. A stop returns within the sum.
    static constexpr double DB_STOP_WAIT_SECONDS = 30.0;
    static constexpr double DB_CANCEL_WAIT_SECONDS = 5.0;
    // Records waiting for a worker at most.
    static constexpr int DB_MAX_QUEUED_RECORDS = 10000;

    // What became of the records since logging was switched on. Accepted ones are written, failed
    // (the call failed or no connection could be had), cancelled by the stop, not started before it,
    // or still running (queued, or with a worker); dropped ones found the queue full and were never
    // accepted.
    struct SDbCounts
    {
        int64_t m_accepted = 0;
        int64_t m_written = 0;
        int64_t m_failed = 0;
        int64_t m_cancelled = 0;
        int64_t m_notStarted = 0;
        int64_t m_droppedFull = 0;
        int64_t Running() const { return m_accepted - m_written - m_failed - m_cancelled - m_notStarted; }
        int64_t NotWritten() const { return m_accepted - m_written + m_droppedFull; }
    };
    // How a worker's record ended.
    enum EDbOutcome
    {
        DB_WRITTEN,
        DB_FAILED,
        DB_CANCELLED,
    };

    CKyrNetLog();
    // Stops the database side (see StopDbLogging); workers that the stop had to leave running are
    // then waited for without bound, since they use this log.
    ~CKyrNetLog() override;

    // Switches database logging on when the settings record "Log OLEDB enable" says so: starts
    // "Log OLEDB num threads" workers (1 to 16; default 1) whose connections read the settings of
    // the configuration "Log". True when logging is on (also when it already was); false, with
    // logging left off, when no worker could be started.
    bool StartDbLogging();
    // Switches database logging off (later nodes and accounts are not recorded) and stops it within
    // waitSeconds + cancelSeconds of real time: waits up to waitSeconds for the queued records to be
    // written; then drops the records not started, cancels the statements still running (they are
    // not retried, nor is a connection attempted again) and waits up to cancelSeconds for the
    // workers. Logs one line: all records written, or how many were not and why (the procedures of
    // the cancelled calls named). True when the workers have ended; false (logged) when some still
    // hang in the database (a frozen server that a cancel does not reach, a connect in progress):
    // each ends when its call does, and until then this log, the settings and the environment must
    // stay. Cancels are sent from a thread of their own, so a cancel that blocks does not hold the
    // stop.
    bool StopDbLogging(double waitSeconds = DB_STOP_WAIT_SECONDS, double cancelSeconds = DB_CANCEL_WAIT_SECONDS);
    bool IsDbLoggingOn() const { return m_dbLogEnabled.load(); }
    // Waits up to seconds (real time) until no record is queued or being written; true then.
    bool WaitDbIdle(double seconds);
    SDbCounts GetDbCounts();
    // The queue's bound for the next StartDbLogging (tests).
    void SetDbQueueLimit(int records) { m_dbQueueLimit = records; }
    // A worker's report of how its record ended; procedure names the call.
    void NoteDbRecord(EDbOutcome outcome, const char* procedure);
    // True once a stop has aborted the workers' connections.
    bool IsDbAborted() const { return m_dbPool.IsAborted(); }

    void RegisterAccount(int64_t accountId, const std::string& name) override;
    void CreateRouterNode(CKyrRouterNode* node, const std::string& host) override;
    // The calling worker's connection, or null when it cannot be had.
    void GetDbConnection(CKyrSmartPtr<CKyrDbOledb>& connection);

    bool WriteNet(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                  const char* format, ...) override KYR_PRINTF_FORMAT(7, 8);
    bool WriteNetPlayer(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                        uint32_t playerIdLow, uint32_t playerIdHigh, const char* format, ...) override
        KYR_PRINTF_FORMAT(9, 10);
    bool WriteNetW(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                   const wchar_t* format, ...) override;
    bool WriteNetPlayerW(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                         uint32_t playerIdLow, uint32_t playerIdHigh, const wchar_t* format, ...) override;

private:
    // One record about the context, with the player's id words when withIds; exactly one of format and
    // wideFormat is used.
    bool WriteNetV(int level, const char* file, int line, int eventSource, const CKyrSmartPtr<CKyrRefTarget>& context,
                   bool withIds, uint32_t playerIdLow, uint32_t playerIdHigh, const char* format,
                   const wchar_t* wideFormat, va_list args);
    // Queues the task under the calling thread's id when logging is on.
    void AddDbTask(const CKyrSmartPtr<CKyrMtThreadPoolBase::CTask>& task);
    // The stop's line (see StopDbLogging): waited, the seconds the drain took, of at most waitSeconds.
    void LogDbStop(double waited, double waitSeconds);
    // Starts the thread that sends the cancels (one round from here when it cannot start).
    void StartCanceller();
    // Ends the canceller and waits up to waitMs for it, once the workers have ended; while one still
    // hangs it goes on. True when no canceller runs any more.
    bool StopCanceller(bool workersEnded, DWORD waitMs);

    // Guards the switch's changes, the pool pointer and the queueing; never held while a task runs.
    std::mutex m_dbMutex;
    // Held by a stop throughout; guards the canceller's members.
    std::mutex m_stopMutex;
    std::atomic<bool> m_dbLogEnabled{false};
    int m_dbQueueLimit = DB_MAX_QUEUED_RECORDS;
    CKyrDbOledbPool m_dbPool;
    // Made when logging is switched on.
    CKyrSmartPtr<CKyrMtThreadPool<int>> m_taskPool;
    // Sends the cancels while a stop waits for the workers; kept while a worker it could not end runs.
    CKyrSmartPtr<CKyrMtThreadWrapper> m_cancellerThreads;
    CKyrSmartPtr<CKyrMtThread> m_canceller;
    CKyrSmartPtr<CKyrMtEvent> m_cancellerStop;

    // The workers' reports; guarded by m_countsMutex.
    std::mutex m_countsMutex;
    int64_t m_written = 0;
    int64_t m_failed = 0;
    int64_t m_cancelled = 0;
    std::set<std::string> m_cancelledProcedures;
};
