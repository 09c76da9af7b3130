/*
 * Opens one OLE DB connection, keeps it usable and makes commands on it. Init copies the settings,
 * enters COM and calls Connect, which builds a data source with its properties and leaves the
 * opening to InitializeWithAttempts. When the link is down, CreateCommand goes through Reconnect
 * and Reinitialize before it asks for a session and a command. These steps share m_connected, the
 * state of the link, and m_aborted, which once set stops further connection attempts and new
 * commands.
 */
#include "Utils/CKyrDbOledb.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

// HRESULTs print as eight lower-case hexadecimal digits ("%.8lx": the precision pads with zeros).
#define KYR_OLEDB_LOG(level, ...) KYR_LOG_SRC((level), KYR_LOGSRC_OLEDB, __VA_ARGS__)

namespace {

// The caller owns the result and frees it with FreeBstr. Empty text gives an empty BSTR rather
// than null, so AddTextProperty still adds the property.
BSTR ToBstr(const std::string& text)
{
    std::wstring wide = CKyrStrConversion::StrToWide(text);
    return SysAllocString(wide.c_str());
}

// SysFreeString accepts null. Clearing the pointer lets a second Init or the destructor free the
// same member without a double free.
void FreeBstr(BSTR& text)
{
    SysFreeString(text);
    text = nullptr;
}

template <class T> void ReleaseCom(T*& pointer)
{
    if (pointer != nullptr)
        pointer->Release();
    pointer = nullptr;
}

// One initialization property with a fresh BSTR copy; false (left out) when the copy gives nothing.
bool AddTextProperty(std::vector<DBPROP>& set, DBPROPID id, const OLECHAR* text)
{
    if (text == nullptr)
        return false;
    DBPROP prop{id, DBPROPOPTIONS_REQUIRED, DBPROPSTATUS_OK, DB_NULLID, {}};
    VariantInit(&prop.vValue);
    prop.vValue.vt = VT_BSTR;
    prop.vValue.bstrVal = SysAllocString(text);
    if (prop.vValue.bstrVal == nullptr)
        return false;
    // The struct is copied bit by bit, so the BSTR now belongs to the set and must be freed once,
    // through whichever copy is kept last.
    set.push_back(prop);
    return true;
}

} // namespace

// Creates just the locks and the event, which is all that Abort needs, so Abort works even before
// Init.
CKyrDbOledb::CKyrDbOledb(bool exitOnQueryLimit)
    : m_reconnectLock(CKyrMtCriticalSection::Create()), m_limitLock(CKyrMtCriticalSection::Create()),
      m_abortEvent(new CKyrMtEvent(true)), m_executingLock(CKyrMtCriticalSection::Create()),
      m_exitOnQueryLimit(exitOnQueryLimit)
{
}

CKyrDbOledb::~CKyrDbOledb()
{
    // The data source disconnects when its last reference goes.
    ReleaseCom(m_dbInitialize);
    ReleaseCom(m_malloc);
    FreeBstr(m_dataSource);
    FreeBstr(m_initCatalog);
    FreeBstr(m_userId);
    FreeBstr(m_password);
    FreeBstr(m_provider);
}

bool CKyrDbOledb::Init(const SKyrDbOledbCfg& _cfg)
{
    // The password never reaches the log: log files are uploaded.
    KYR_OLEDB_LOG(KYR_LOG_LINE,
                  "_cfg.m_dataSource = %s, _cfg.m_initCatalog = %s, _cfg.m_useWinAuth = %d,  _cfg.m_userId = %s, "
                  "_cfg.m_password = %s, _cfg.m_connectionPause = %f, _cfg.m_queryTimeout = %f, "
                  "_cfg.m_queryAttempts = %d",
                  _cfg.m_dataSource.c_str(), _cfg.m_initCatalog.c_str(), _cfg.m_useWinAuth ? 1 : 0,
                  _cfg.m_userId.c_str(), "***", static_cast<double>(_cfg.m_connectionPause),
                  static_cast<double>(_cfg.m_queryTimeout), _cfg.m_queryAttempts);

    m_connectionMode = CONNECTIONMODE_SQL;
    FreeBstr(m_dataSource);
    FreeBstr(m_initCatalog);
    FreeBstr(m_userId);
    FreeBstr(m_password);
    FreeBstr(m_provider);
    m_dataSource = ToBstr(_cfg.m_dataSource);
    m_initCatalog = ToBstr(_cfg.m_initCatalog);
    m_userId = ToBstr(_cfg.m_userId);
    m_password = ToBstr(_cfg.m_password);
    m_provider = ToBstr(_cfg.m_provider);
    m_useWinAuth = _cfg.m_useWinAuth;
    m_logDbCalls = _cfg.m_logDbCalls;
    m_connectionPause = KyrDbCheckSeconds(KYR_DB_CONNECTION_PAUSE, "The connection pause", _cfg.m_connectionPause,
                                          std::to_string(_cfg.m_connectionPause));
    m_queryTimeout = KyrDbCheckSeconds(KYR_DB_QUERY_TIMEOUT, "The query timeout", _cfg.m_queryTimeout,
                                       std::to_string(_cfg.m_queryTimeout));
    // The sign is tested before the cast, because -1 as unsigned would mean more than four billion
    // attempts. Zero and negative settings both end up as one attempt.
    m_connectionAttempts = _cfg.m_connectionAttempts > 0 ? static_cast<unsigned>(_cfg.m_connectionAttempts) : 0;
    if (m_connectionAttempts == 0) {
        KyrAssert(false);
        m_connectionAttempts = 1;
    }
    m_queryAttempts = _cfg.m_queryAttempts > 0 ? static_cast<unsigned>(_cfg.m_queryAttempts) : 0;
    // With at least two tries, a statement that fails on a lost link has one left after the
    // reconnect.
    if (m_queryAttempts < 2) {
        KyrAssert(false);
        m_queryAttempts = 2;
    }

    // COM is entered per thread, so Init must run on the thread that will use the connection.
    // S_FALSE, meaning already initialized, passes as success, and a thread in another concurrency
    // model carries on in the apartment it has.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (hr == RPC_E_CHANGED_MODE)
        KYR_OLEDB_LOG(KYR_LOG_LINE, "COM is already initialized with another concurrency model.");
    else if (FAILED(hr)) {
        LogErrorInfo(hr);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "COM Initialization Failure");
        return false;
    }

    ReleaseCom(m_malloc);
    hr = CoGetMalloc(MEMCTX_TASK, &m_malloc);
    if (FAILED(hr) || m_malloc == nullptr) {
        m_malloc = nullptr;
        LogErrorInfo(hr);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot get malloc");
        return false;
    }
    ReleaseCom(m_dbInitialize);
    return Connect();
}

bool CKyrDbOledb::Connect()
{
    KyrAssert(m_connectionMode == CONNECTIONMODE_SQL);
    // Cleared first, so a failure in any step below leaves the connection marked as down and the
    // next CreateCommand tries to reconnect.
    m_connected = false;
    ReleaseCom(m_dbInitialize);
    HRESULT hr = CoCreateInstance(CLSID_SQLOLEDB, nullptr, CLSCTX_INPROC_SERVER, IID_IDBInitialize,
                                  reinterpret_cast<void**>(&m_dbInitialize));
    if (FAILED(hr) || m_dbInitialize == nullptr) {
        m_dbInitialize = nullptr;
        // A success code with a null pointer also counts as failure; E_POINTER stands in so that
        // the log does not report a success code.
        LogErrorInfo(FAILED(hr) ? hr : E_POINTER);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot create IDBInitialize instance");
        return false;
    }

    std::vector<DBPROP> props;
    AddTextProperty(props, DBPROP_INIT_DATASOURCE, m_dataSource);
    AddTextProperty(props, DBPROP_INIT_CATALOG, m_initCatalog);
    DBPROP timeout{DBPROP_COMMANDTIMEOUT, DBPROPOPTIONS_REQUIRED, DBPROPSTATUS_OK, DB_NULLID, {}};
    VariantInit(&timeout.vValue);
    timeout.vValue.vt = VT_I4;
    // Whole seconds, at least one: the provider reads 0 as no time-out.
    timeout.vValue.lVal = std::max<LONG>(1, static_cast<LONG>(m_queryTimeout));
    props.push_back(timeout);
    // With Windows authentication the provider uses the account of the process, so neither user id
    // nor password is put in the set.
    if (m_useWinAuth)
        AddTextProperty(props, DBPROP_AUTH_INTEGRATED, L"SSPI");
    else {
        AddTextProperty(props, DBPROP_AUTH_USERID, m_userId);
        AddTextProperty(props, DBPROP_AUTH_PASSWORD, m_password);
    }
    AddTextProperty(props, DBPROP_INIT_PROVIDERSTRING, m_provider);

    // After the bitwise copy below, this array owns the BSTRs. The vector is dropped without
    // clearing its variants, as that would free the strings twice.
    auto* array = static_cast<DBPROP*>(CoTaskMemAlloc(sizeof(DBPROP) * props.size()));
    for (size_t i = 0; i < props.size(); ++i)
        array[i] = props[i];
    DBPROPSET set{array, static_cast<ULONG>(props.size()), DBPROPSET_DBINIT};
    // Must run on every way out from here on: VariantClear frees the strings inside the
    // properties, CoTaskMemFree only the array itself.
    auto freeSet = [&]() {
        for (ULONG i = 0; i < set.cProperties; ++i)
            VariantClear(&array[i].vValue);
        CoTaskMemFree(array);
    };

    IDBProperties* properties = nullptr;
    hr = m_dbInitialize->QueryInterface(IID_IDBProperties, reinterpret_cast<void**>(&properties));
    if (SUCCEEDED(hr) && properties != nullptr)
        hr = properties->SetProperties(1, &set);
    else if (SUCCEEDED(hr))
        hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot set properties for initializer");
        ReleaseCom(properties);
        freeSet();
        return false;
    }
    bool connected = InitializeWithAttempts();
    ReleaseCom(properties);
    freeSet();
    return connected;
}

bool CKyrDbOledb::InitializeWithAttempts()
{
    for (unsigned attempt = 1; attempt <= m_connectionAttempts; ++attempt) {
        if (m_aborted.load()) {
            KYR_OLEDB_LOG(KYR_LOG_WARNING, "Not connecting to DB: the connection is closing.");
            return false;
        }
        HRESULT hr = m_dbInitialize->Initialize();
        if (SUCCEEDED(hr)) {
            KYR_OLEDB_LOG(KYR_LOG_LINE, "Successfully connected to DB.");
            m_connected = true;
            return true;
        }
        LogErrorInfo(hr);
        // The cast through uint32_t prevents sign extension where long has 64 bits, so E_FAIL
        // prints as 80004005.
        KYR_OLEDB_LOG(KYR_LOG_WARNING, "IDBInitialze->Initialize failed, error is %.8lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        if (m_aborted.load())
            continue; // the check above ends the loop
        KYR_OLEDB_LOG(KYR_LOG_LINE, "Waiting %i s before next connect...", static_cast<int>(m_connectionPause));
        // Waits on the abort event, so Abort cuts the pause short. A pause of 2.5 s waits 2500 ms
        // although the line above logs 2. The pause also follows the last failure: three attempts
        // with 5 s block for 15 s plus the time of the attempts.
        KyrOleDbPlatform().Sleep(static_cast<DWORD>(m_connectionPause * 1000.0f), m_abortEvent->GetHandle());
    }
    KYR_OLEDB_LOG(KYR_LOG_ERROR, "Limit of DB connection's attempts (%u times) was exceeded.", m_connectionAttempts);
    return false;
}

bool CKyrDbOledb::Reinitialize()
{
    if (m_aborted.load())
        return false; // neither a reconnect nor, with the exit flag, the end of the process
    KYR_OLEDB_LOG(KYR_LOG_LINE, "Trying to reconnect to DB...");
    bool connected;
    // A missing data source counts as success here and is sorted out below: it needs a full
    // Connect, while an existing one that closed properly is simply initialized again.
    HRESULT hr = m_dbInitialize != nullptr ? m_dbInitialize->Uninitialize() : S_OK;
    m_connected = false;
    if (FAILED(hr)) {
        // The old link is of no use either way: free it and connect on a new data source.
        LogErrorInfo(hr);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "IDBInitialze->Uninitialize failed, error is %.8lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        connected = Connect();
    } else if (m_dbInitialize == nullptr)
        connected = Connect();
    else
        connected = InitializeWithAttempts();
    if (connected)
        return true;
    // Abort also makes the connection attempts return false, so the flag is read again; otherwise
    // an orderly shutdown could end the process with code 1.
    if (m_exitOnQueryLimit && !m_aborted.load()) {
        m_limitLock->Lock(); // held until the process ends
        exit(1);
    }
    KYR_OLEDB_LOG(KYR_LOG_ERROR, "Not connected to DB; the next command tries again.");
    return false;
}

void CKyrDbOledb::Reconnect(int triedToReconnect)
{
    if (m_aborted.load())
        return;
    KYR_OLEDB_LOG(KYR_LOG_LINE, "Reconnecting to SQL...");
    CKyrMtCriticalSectionLock lock(m_reconnectLock);
    // Two callers that both read generation 4 queue on the lock. The first reconnects and moves
    // the counter to 5; the second finds 4 < 5 and leaves the new link alone. After a failed
    // reconnect the counter stays at 4, so the next caller tries again.
    if (triedToReconnect >= m_nTriedToReconnect.load()) {
        if (Reinitialize()) {
            ++m_nTriedToReconnect;
            KyrAssert(m_nTriedToReconnect > 0);
            KYR_OLEDB_LOG(KYR_LOG_LINE, "Reconnected");
        }
    }
}

ICommandText* CKyrDbOledb::CreateCommand()
{
    // Passes the current generation, so Reconnect acts unless another caller has restored the link
    // in the meantime. If it fails, the call below logs that and returns null.
    if (!m_connected.load())
        Reconnect(m_nTriedToReconnect.load());
    return CreateCommandIfConnected();
}

void CKyrDbOledb::Abort()
{
    // The flag is set before the event, so a thread woken from its pause already sees it and makes
    // no further attempt.
    m_aborted.store(true);
    m_abortEvent->Set();
    CKyrMtCriticalSectionLock lock(m_executingLock);
    if (m_executing != nullptr)
        m_executing->Cancel();
}

// Goes from data source to session to command and releases each intermediate interface once the
// next step has been tried. The command itself keeps its session alive, so the caller has a single
// reference to release.
ICommandText* CKyrDbOledb::CreateCommandIfConnected()
{
    if (m_aborted.load()) {
        KYR_OLEDB_LOG(KYR_LOG_WARNING, "No command: the connection is closing.");
        return nullptr;
    }
    if (m_dbInitialize == nullptr || !m_connected.load()) {
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Not connected to DB");
        return nullptr;
    }
    IDBCreateSession* createSession = nullptr;
    HRESULT hr = m_dbInitialize->QueryInterface(IID_IDBCreateSession, reinterpret_cast<void**>(&createSession));
    if (FAILED(hr) || createSession == nullptr) {
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot get IDBCreateSession interface");
        return nullptr;
    }
    IDBCreateCommand* createCommand = nullptr;
    hr = createSession->CreateSession(nullptr, IID_IDBCreateCommand, reinterpret_cast<IUnknown**>(&createCommand));
    // Released before the result is checked, so the failure path does not leak it.
    ReleaseCom(createSession);
    if (FAILED(hr) || createCommand == nullptr) {
        LogErrorInfo(FAILED(hr) ? hr : E_POINTER);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot create IDBCreateCommand, RESULT = %.8lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return nullptr;
    }
    ICommandText* command = nullptr;
    hr = createCommand->CreateCommand(nullptr, IID_ICommandText, reinterpret_cast<IUnknown**>(&command));
    ReleaseCom(createCommand);
    if (FAILED(hr) || command == nullptr) {
        LogErrorInfo(FAILED(hr) ? hr : E_POINTER);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot create command text, RESULT = %.8lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return nullptr;
    }
    return command;
}

// On success the caller owns both columnInfo and columnNames and returns them to the task
// allocator. The names inside columnInfo point into columnNames, so the two must be kept together.
bool CKyrDbOledb::GetColumnInfo(IUnknown* rowset, DBORDINAL& columnCount, DBCOLUMNINFO*& columnInfo,
                                OLECHAR*& columnNames)
{
    IColumnsInfo* info = nullptr;
    // The order matters: a null rowset stops the test before QueryInterface is called on it.
    if (rowset == nullptr || FAILED(rowset->QueryInterface(IID_IColumnsInfo, reinterpret_cast<void**>(&info))) ||
        info == nullptr) {
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "Cannot get IColumnInfo interface");
        return false;
    }
    HRESULT hr = info->GetColumnInfo(&columnCount, &columnInfo, &columnNames);
    ReleaseCom(info);
    if (FAILED(hr)) {
        LogErrorInfo(hr);
        KYR_OLEDB_LOG(KYR_LOG_ERROR, "GetColumnInfor returned RESULT = %.8lx",
                      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return false;
    }
    return true;
}
