#pragma once
// CKyrDbOledb: the client connection to the logging database through the OLE DB-shaped provider
// (Platform/KyrOleDbCom.h): it sets up the thread's apartment, creates the data source from an
// SKyrDbOledbCfg, connects with a bounded number of attempts and a pause after each failure, and
// reconnects on demand after a call or command lost the link. It hands out a new command (on a new
// session) per statement and reads column information of result sets; failures leave warning lines
// built from the thread's error object (LogErrorInfo).
//
// Statements: a stored-procedure call (CallProcedure) and a command (ExecuteCommand, ExecuteQuery)
// each run up to m_queryAttempts tries. A try that lost the link, timed out, hit a deadlock or failed
// in a way not known to be final reconnects and tries again; one that the database refused for what
// it says (syntax, missing object, constraint, bad value) fails at once. A query's rows are read
// through a cursor (CCursor) one row at a time.
//
// Created by CKyrDbOledbPool, one per thread, and used from that thread; Reconnect may be called by
// several callers and lets only the first of those that failed on one generation reconnect. Abort
// may come from any thread: it ends the connection's work for good (the owner is shutting down).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrOleDbCom.h"
#include "Utils/CKyrDbProxy.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/SKyrDbOledbCfg.h"

constexpr int CONNECTIONMODE_SQL = 2;

// How one try of a call or command ended.
enum EKyrDbTry
{
    KYR_DB_TRY_OK = 0,
    KYR_DB_TRY_FAILED = 1,    // not prepared (no command, text refused, no accessor): no retry
    KYR_DB_TRY_REJECTED = 2,  // the database refused the statement itself: no retry
    KYR_DB_TRY_RECONNECT = 3, // lost link, time-out, deadlock, unknown failure: reconnect and retry
    KYR_DB_TRY_CANCELLED = 4, // the connection was aborted: no retry
};

// A time stamp of the environment's clock (KyrNow): whole seconds and the milliseconds of the second.
struct SKyrTimeStamp
{
    int64_t time = 0;
    uint16_t millitm = 0;
};
SKyrTimeStamp KyrTimeStampNow();
// Milliseconds from start to end; 0 when end lies in an earlier second than start.
int64_t KyrElapsedMs(const SKyrTimeStamp& start, const SKyrTimeStamp& end);

// True for the failures of an execution that no retry can mend: the statement or its values.
bool KyrDbIsRejection(HRESULT hr);

class CKyrDbOledb : public CKyrDbProxy
{
public:
    explicit CKyrDbOledb(bool exitOnQueryLimit);
    ~CKyrDbOledb() override;
    CKyrDbOledb(const CKyrDbOledb&) = delete;
    CKyrDbOledb& operator=(const CKyrDbOledb&) = delete;

    // Copies the configuration (a time setting it cannot use becomes its default, with a warning:
    // KyrDbCheckSeconds), enters the thread's apartment, takes the task allocator and connects.
    [[nodiscard]] bool Init(const SKyrDbOledbCfg& _cfg);
    // A new data source with the initialization properties, then InitializeWithAttempts.
    [[nodiscard]] bool Connect();
    // Up to m_connectionAttempts tries, each failure followed by the pause (blocks the thread; Abort
    // ends the pause and the tries).
    [[nodiscard]] bool InitializeWithAttempts();
    // Drops the link and connects again. False when it could not connect (then the connection stays
    // unconnected and the next command reconnects); with m_exitOnQueryLimit that ends the process
    // with exit code 1 instead.
    bool Reinitialize();
    // triedToReconnect: the generation the caller read before its failed try. Reinitialises unless
    // another caller already did since; the generation moves on only after a successful connect.
    void Reconnect(int triedToReconnect);
    // A new command on a new session, one reference for the caller; null on failure. Reconnects first
    // when the connection was left unconnected.
    ICommandText* CreateCommand();
    [[nodiscard]] bool GetColumnInfo(IUnknown* rowset, DBORDINAL& columnCount, DBCOLUMNINFO*& columnInfo,
                                     OLECHAR*& columnNames);

    // Reports of the thread's error object (warning lines, event source OLEDB).
    static void LogErrorInfo(HRESULT hr);
    static void LogErrorSummary(HRESULT hr, IErrorInfo* errorInfo);
    static void LogErrorRecord(ULONG index, IErrorRecords* records);
    static void GetSqlErrorInfo(ULONG index, IErrorRecords* records, LONG& nativeError, std::string& sqlState);
    // The description of the command's last error, empty when there is none.
    static std::string GetCommandErrorText(ICommandText* command);

    // Any thread, any number of times: from now on no try, reconnect or connection attempt is made
    // (the calls in progress fail, a pause between attempts ends), and the statement running now is
    // cancelled. A cancel that reaches the server before the statement does is lost: whoever waits
    // for the connection's thread calls Abort again while it waits.
    void Abort();
    bool IsAborted() const { return m_aborted.load(); }

    int GetReconnectGeneration() const { return m_nTriedToReconnect.load(); }
    bool IsConnected() const { return m_connected.load(); }
    void SetWarnSlowCalls(bool warn) { m_warnSlowCalls = warn; }
    unsigned GetConnectionAttempts() const { return m_connectionAttempts; }
    unsigned GetQueryAttempts() const { return m_queryAttempts; }

    // An open result set, or (inside one try) the holder of a command's parameter accessor. The
    // column descriptions come from the provider's allocator and go back to it; the accessor handle
    // is released before the interfaces.
    class CCursor : public IKyrDbCursor
    {
    public:
        explicit CCursor(IMalloc* malloc);
        ~CCursor() override;
        CCursor(const CCursor&) = delete;
        CCursor& operator=(const CCursor&) = delete;

        IMalloc* m_malloc = nullptr;
        IRowset* m_rowset = nullptr;
        IAccessor* m_accessor = nullptr;
        DBORDINAL m_columnCount = 0;
        DBCOLUMNINFO* m_columnInfo = nullptr;
        OLECHAR* m_columnNames = nullptr;
        std::vector<DBBINDING> m_bindings;
        HACCESSOR m_hAccessor = 0;
        bool m_hasAccessor = false;
        size_t m_rowSize = 0;
        std::vector<uint8_t> m_rowData;
    };

    // The bindings of a statement's parameters and the one buffer that holds their values.
    struct SParamBindings
    {
        std::vector<uint8_t> m_data;
        std::vector<DBBINDING> m_bindings;
    };

    // Lays the parameters out in one buffer, each at an offset aligned to its own size (wide text to
    // two bytes), behind an 8-byte output slot with withReturn. False (logged) for a parameter
    // without data, which has no place in the buffer.
    static bool BuildParamBindings(const TParams& params, bool withReturn, SParamBindings& out, DBCOUNTITEM& count);
    static void FreeParamBindings(SParamBindings& bindings);
    // One slot per column: a status word, then the value (wide text with room for its zero, at most
    // 10,485,760 bytes), rounded up to 8 bytes.
    static bool BuildRowBindings(const DBCOLUMNINFO* columns, DBORDINAL count, DBBINDING* bindings, size_t& rowSize);
    // The parameters' SQL literals joined by ", ".
    static std::wstring ParamsToText(const TParams& params);
    // "{call P(?, ? , ...)}": the first marker is the procedure's output; date-times are written in
    // as literals, the other parameters are markers.
    static std::wstring BuildCallText(const std::wstring& procedure, const TParams& params);

    // One try of the command; rowset (may be null) receives the result set.
    int ExecuteCommandOnce(const std::wstring& text, bool ignoreMissingTable, const TParams& params, IRowset** rowset);
    // Tries until one succeeds or is final, reconnecting after each other failure; the limit line
    // (and with m_exitOnQueryLimit the end of the process) when every attempt failed.
    bool RunWithAttempts(const std::wstring& text, const TParams& params, IRowset** rowset, bool ignoreMissingTable);
    // One try of the procedure call; result -1 when the procedure gave no id.
    int CallProcedureOnce(const std::wstring& procedure, const TParams& params, TKyrDbId& result);

    bool ExecuteCommand(const std::wstring& text, const TParams& params, bool ignoreMissingTable) override;
    CKyrSmartPtr<IKyrDbCursor> ExecuteQuery(const std::wstring& text, const TParams& params) override;
    // False at the end of the rows and after a failed fetch or read; the failure is logged and marked
    // on the cursor, and no record of that row reaches the receiver.
    bool ReadRow(CKyrSmartPtr<IKyrDbCursor> cursor, IRecordReceiver& receiver,
                 const TRecordFactories& factories) override;
    bool ReleaseCursor(CKyrSmartPtr<IKyrDbCursor> cursor) override;
    bool CallProcedure(const std::wstring& procedure, const TParams& params, TKyrDbId& id) override;

protected:
    // A new command when the connection is up; null (logged) otherwise, without reconnecting: the
    // attempt loop reconnects.
    ICommandText* CreateCommandIfConnected();
    // Executes the command of a try where Abort can cancel it; DB_E_CANCELED without executing it when
    // the connection was aborted.
    HRESULT ExecuteCancellable(ICommandText* command, REFIID riid, DBPARAMS* params, IUnknown** rowset);
    // The outcome of a try whose execution failed with hr: cancelled when the connection was aborted,
    // else the rejection or reconnect that hr calls for.
    int FailedExecution(HRESULT hr);
    // The loop around tries: the limit line and the exit when every try asked for a reconnect.
    template <class TTry> bool RunAttempts(TTry tryOnce);

    // Set by Init; read by the calls of this thread.
    int m_connectionMode = 0;
    unsigned m_connectionAttempts = 0;
    unsigned m_queryAttempts = 0;
    bool m_useWinAuth = false;
    bool m_warnSlowCalls = true;
    bool m_logDbCalls = false;
    float m_connectionPause = 0.0f;
    float m_queryTimeout = 0.0f;
    BSTR m_dataSource = nullptr;
    BSTR m_initCatalog = nullptr;
    BSTR m_userId = nullptr;
    BSTR m_password = nullptr;
    BSTR m_provider = nullptr;
    IMalloc* m_malloc = nullptr;
    IDBInitialize* m_dbInitialize = nullptr;
    std::atomic<bool> m_connected{false};

    CKyrSmartPtr<CKyrMtCriticalSection> m_reconnectLock;
    CKyrSmartPtr<CKyrMtCriticalSection> m_limitLock;
    // Set by Abort, never cleared; the event (manual reset) ends a pause.
    std::atomic<bool> m_aborted{false};
    CKyrSmartPtr<CKyrMtEvent> m_abortEvent;
    // The command being executed by the owner's thread, for Abort; guarded by m_executingLock, which
    // Abort holds while it cancels, so the command lives until the cancel returned.
    CKyrSmartPtr<CKyrMtCriticalSection> m_executingLock;
    ICommandText* m_executing = nullptr;
    // Advanced under m_reconnectLock; read without it before each try.
    std::atomic<int> m_nTriedToReconnect{0};
    const bool m_exitOnQueryLimit;
};
