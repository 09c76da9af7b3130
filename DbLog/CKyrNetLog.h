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
// record's id (-1 when none could be written). Stopping waits, within a bound, for what is queued.
//
// Owned by the environment, which hands it out as the process log; any thread may write. The writes
// add no lock of their own: each record lives on the writer's stack and CKyrLog serialises the
// outputs. The database side's switch and pool are guarded by their own lock.

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "KyrNetProtocol/Router/IKyrRouterNodeDbLog.h"
#include "Utils/CKyrDbOledbPool.h"
#include "Utils/CKyrLog.h"
#include "Utils/CKyrMtThreadPool.h"

class CKyrNetLog : public CKyrLog, public IKyrRouterNodeDbLog
{
public:
    // How long stopping waits for the queued records by default.
    static constexpr double DB_STOP_WAIT_SECONDS = 30.0;

    CKyrNetLog();
    // Stops the database side (see StopDbLogging).
    ~CKyrNetLog() override;

    // Switches database logging on when the settings record "Log OLEDB enable" says so: starts
    // "Log OLEDB num threads" workers (1 to 16; default 1) whose connections read the settings of
    // the configuration "Log". True when logging is on (also when it already was).
    bool StartDbLogging();
    // Switches database logging off: later nodes and accounts are not recorded; waits up to
    // waitSeconds for the queued ones to be written, then stops the workers (a record being written
    // is finished). What was not started in time is dropped and counted in one warning.
    void StopDbLogging(double waitSeconds = DB_STOP_WAIT_SECONDS);
    bool IsDbLoggingOn() const { return m_dbLogEnabled.load(); }
    // Waits up to seconds (real time) until no record is queued or being written; true then.
    bool WaitDbIdle(double seconds);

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

    // Guards the switch's changes and the pool pointer; never held while a task runs.
    std::mutex m_dbMutex;
    std::atomic<bool> m_dbLogEnabled{false};
    CKyrDbOledbPool m_dbPool;
    // Made when logging is switched on.
    CKyrSmartPtr<CKyrMtThreadPool<int>> m_taskPool;
};
