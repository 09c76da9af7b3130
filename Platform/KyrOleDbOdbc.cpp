// The database provider over unixODBC: a data source per connection (one environment and one
// connection handle), a session and command per statement, and a forward-only rowset over one
// statement handle. ANSI entry points with UTF-8 text throughout (psqlODBC garbles non-ASCII text
// fetched narrow on a connection opened with the wide ones); wide values travel as UTF-16 units.
//
// Every object belongs to the thread that created it, except that connects are serialised process-
// wide: psqlODBC sets the process locale while it connects.

#include <sql.h>
#include <sqlext.h>

#include "Platform/KyrOleDbOdbc.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KyrOleDbCom.h"
#include "Platform/KyrUnicode.h"
#include "Platform/KyrWaitable.h"

// Used when no provider text is configured. It has no trailing semicolon, which
// KyrOdbcConnectionText adds, and its braced driver name is what DriverName cuts out as the error
// source.
const char* const KYR_ODBC_DEFAULT_PROVIDER = "Driver={FreeTDS};ClientCharset=UTF-8";

namespace {

// A success code, since the top bit is clear: SUCCEEDED holds for a partly accepted set, so a
// caller who wants to know about refused properties must compare the code or look at each
// dwStatus.
constexpr HRESULT DB_S_ERRORSOCCURRED = 0x00040EDA;
// The size GetColumnInfo reports for a text or binary column whose length the driver gives as
// zero, as negative or as 0x7FFFFFFF and above. A caller must not size a buffer from it.
constexpr DBLENGTH KYR_ODBC_UNKNOWN_LENGTH = 0xFFFFFFFF;

// A value of the connection text. Braces (with '}' doubled) whenever the text could be misread
// bare, and always for the password: psqlODBC percent-decodes a bare password ("a%25b" logs in as
// "a%b") and strips braces from the password only, so other values stay bare where they can.
std::string Value(const std::wstring& value, bool always)
{
    // For example, a;b} becomes {a;b}}}: the semicolon forces the braces, the inner brace is
    // doubled and the last one closes. An empty value stays empty when it may be bare and becomes
    // {} when braces are forced. Leading or trailing white space also forces braces.
    std::string text = KyrWideToUtf8(value);
    bool needed = always || text.find_first_of(";{}=") != std::string::npos ||
                  (!text.empty() && (isspace(static_cast<unsigned char>(text.front())) ||
                                     isspace(static_cast<unsigned char>(text.back()))));
    if (!needed)
        return text;
    std::string out = "{";
    for (char c : text) {
        out += c;
        if (c == '}')
            out += '}';
    }
    return out + "}";
}

// The driver's name in a provider string ("Driver={X};..."), the source of its error records.
std::wstring DriverName(const std::string& provider)
{
    // Only the search runs on the lower-case copy. It has the same length as the original, so
    // positions found in it are valid in the provider text, from which the name is cut with its
    // case kept. In "Driver={FreeTDS};ClientCharset=UTF-8" the key is at 0, the name begins at 8
    // after the brace and ends before the closing brace at 15, giving FreeTDS. A missing end mark
    // takes the rest of the text.
    std::string lower;
    for (char c : provider)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("driver=");
    if (at == std::string::npos)
        return L"ODBC";
    size_t begin = at + 7;
    size_t end;
    if (begin < provider.size() && provider[begin] == '{') {
        ++begin;
        end = provider.find('}', begin);
    } else
        end = provider.find(';', begin);
    if (end == std::string::npos)
        end = provider.size();
    return KyrUtf8ToWide(provider.substr(begin, end - begin));
}

// Leaves the handle's diagnostics as the thread's error object; gives the HRESULT of the first one
// (E_FAIL without any).
HRESULT PostDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const std::wstring& source,
                        std::wstring* lastDescription = nullptr)
{
    // The three lists run in parallel, one entry per diagnostic, and own the texts that the
    // records below only point to.
    std::vector<std::wstring> messages;
    std::vector<std::wstring> states;
    std::vector<SQLINTEGER> natives;
    // Diagnostics are numbered from 1 and read until the driver has no more, at most 63 of them. A
    // null handle gives none and ends in the summary text with E_FAIL.
    for (SQLSMALLINT i = 1; handle != SQL_NULL_HANDLE && i < 64; ++i) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR message[2048];
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message, sizeof(message), &length);
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            break;
        // The driver reports the full length of its message even when the buffer cut it: a length
        // of 3000 is limited to the 2047 bytes that arrived before the terminator.
        size_t size = std::min<size_t>(length < 0 ? 0 : length, sizeof(message) - 1);
        while (size > 0 && isspace(message[size - 1])) // libpq ends its messages with a newline
            --size;
        messages.push_back(KyrUtf8ToWide(reinterpret_cast<const char*>(message), size));
        states.push_back(KyrUtf8ToWide(reinterpret_cast<const char*>(state), strlen(reinterpret_cast<char*>(state))));
        natives.push_back(native);
    }
    // Built only once the lists above are complete. The records hold c_str() pointers, and a list
    // that still grew would move its strings and leave those pointers dangling.
    std::vector<SKyrOleDbDiag> records;
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string state = KyrWideToUtf8(states[i]);
        records.push_back(SKyrOleDbDiag{KyrSqlStateToHresult(state.c_str()), messages[i].c_str(), source.c_str(),
                                        states[i].c_str(), natives[i]});
    }
    // The first record decides the result for the caller, while the later ones stay readable
    // through the error object.
    HRESULT hr = records.empty() ? E_FAIL : records[0].hr;
    const wchar_t* summary = records.empty() ? L"The driver reported a failure without diagnostics" : nullptr;
    IErrorInfo* info = KyrCreateOleDbErrorObject(summary, records.empty() ? source.c_str() : nullptr,
                                                 records.data(), static_cast<ULONG>(records.size()));
    if (lastDescription != nullptr)
        *lastDescription = records.empty() ? summary : messages[0];
    // The object arrives with one reference, which is given up right after. This counts on
    // SetErrorInfo taking a reference of its own for the thread.
    SetErrorInfo(0, info);
    info->Release();
    return hr;
}

// For failures found here and not by the driver: one record with native error 0. With a null state
// the record offers no SQL error information. The code comes back unchanged so that callers can
// post and return in one statement.
HRESULT PostError(HRESULT hr, const std::wstring& description, const std::wstring& source, const wchar_t* state)
{
    SKyrOleDbDiag record{hr, description.c_str(), source.c_str(), state, 0};
    IErrorInfo* info = KyrCreateOleDbErrorObject(nullptr, nullptr, &record, 1);
    SetErrorInfo(0, info);
    info->Release();
    return hr;
}

// Success with information still counts as success: the driver only has a remark, such as a value
// cut to the buffer, and the call did its work.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One mutex for the whole process, built on first use. It has to be shared by all data sources,
// because the locale a connect changes belongs to the process and not to a connection.
std::mutex& ConnectLock()
{
    static std::mutex lock;
    return lock;
}

// Accessors of a command or rowset: copies of their bindings by handle.
class CAccessors
{
public:
    HRESULT Create(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings, HACCESSOR* accessor,
                   DBBINDSTATUS* bindStatus)
    {
        if (accessor == nullptr || (count > 0 && bindings == nullptr))
            return E_INVALIDARG;
        // Each binding is reported as good without a look at its type. An unsupported type shows
        // up only later, in CCommand::Run for a parameter or in CRowset::ReadColumn for a column.
        for (DBCOUNTITEM i = 0; bindStatus != nullptr && i < count; ++i)
            bindStatus[i] = 0;
        // Handles count up from 1 and are not reused after a release, so 0 is no valid handle and
        // an old one is refused instead of meeting a newer accessor.
        HACCESSOR handle = ++m_next;
        m_accessors[handle] = SAccessor{flags, std::vector<DBBINDING>(bindings, bindings + count)};
        *accessor = handle;
        return S_OK;
    }
    HRESULT Release(HACCESSOR accessor, ULONG* refCount)
    {
        // Accessors are not counted: one release removes the handle, and a second release of it
        // gives DB_E_BADACCESSORHANDLE.
        if (refCount != nullptr)
            *refCount = 0;
        return m_accessors.erase(accessor) > 0 ? S_OK : DB_E_BADACCESSORHANDLE;
    }
    const std::vector<DBBINDING>* Find(HACCESSOR accessor, DBACCESSORFLAGS flag) const
    {
        // The kind is checked along with the handle, so an accessor made for one use is not taken
        // for the other. The pointer returned stays valid while other accessors are created,
        // because map entries do not move, and ends with the release of this one.
        auto it = m_accessors.find(accessor);
        if (it == m_accessors.end() || (it->second.flags & flag) == 0)
            return nullptr;
        return &it->second.bindings;
    }

private:
    struct SAccessor
    {
        DBACCESSORFLAGS flags;
        std::vector<DBBINDING> bindings;
    };
    std::map<HACCESSOR, SAccessor> m_accessors;
    HACCESSOR m_next = 0;
};

class CDataSource;

// A forward-only result set over one statement handle, which it frees when it dies.
class CRowset final : public IRowset, public IColumnsInfo, public IAccessor, CKyrOleDbUnknownBase
{
public:
    CRowset(CDataSource* dataSource, SQLHSTMT statement);
    ~CRowset() override;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        // Each interface base carries its own IUnknown, so a cast has to name the base meant.
        // IUnknown is answered through IRowset every time, which gives one address by which
        // callers can compare objects.
        IUnknown* found = nullptr;
        if (riid == IID_IUnknown || riid == IID_IRowset)
            found = static_cast<IRowset*>(this);
        else if (riid == IID_IColumnsInfo)
            found = static_cast<IColumnsInfo*>(this);
        else if (riid == IID_IAccessor)
            found = static_cast<IAccessor*>(this);
        return KyrOleDbAnswer(found, object);
    }
    ULONG AddRef() override { return AddRefBase(); }
    ULONG Release() override { return ReleaseBase(); }

    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings, DBLENGTH,
                           HACCESSOR* accessor, DBBINDSTATUS* bindStatus) override
    {
        // A rowset takes row accessors only. Refusing others here gives the error at creation
        // instead of at the first GetData.
        if ((flags & DBACCESSOR_ROWDATA) == 0)
            return E_INVALIDARG;
        return m_accessors.Create(flags, count, bindings, accessor, bindStatus);
    }
    HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) override
    {
        return m_accessors.Release(accessor, refCount);
    }

    HRESULT GetColumnInfo(DBORDINAL* columns, DBCOLUMNINFO** info, OLECHAR** stringsBuffer) override;
    HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                        HROW** rows) override;
    HRESULT GetData(HROW row, HACCESSOR accessor, void* data) override;
    // Nothing to give back: the row handle is a constant and the values stay with the statement
    // until the next fetch. The array that held the handle still belongs to the caller.
    HRESULT ReleaseRows(DBCOUNTITEM, const HROW*, void*, ULONG*, DBPROPSTATUS*) override { return S_OK; }

private:
    struct SColumn
    {
        std::wstring name;
        DBTYPE type;
        // In characters for wide texts and in bytes for the other types.
        DBLENGTH size;
        uint8_t precision;
        uint8_t scale;
    };
    // Reads the whole value of column (1-based) as C type; false with the error posted.
    bool ReadWhole(SQLUSMALLINT column, SQLSMALLINT cType, std::string& bytes, bool& isNull, HRESULT& hr);
    HRESULT ReadColumn(const DBBINDING& binding, uint8_t* data);

    CDataSource* m_dataSource; // one reference
    // Owned by the rowset from its constructor on, and freed only in the destructor.
    SQLHSTMT m_statement;
    std::vector<SColumn> m_columns;
    CAccessors m_accessors;
    // True between a successful fetch and the next one that fails or finds the end. GetData
    // refuses to read while it is false.
    bool m_onRow = false;
};

// One statement text with its parameter accessors, which can be executed repeatedly. Each Execute
// allocates a fresh statement handle, so a rowset from an earlier run keeps its own handle and
// outlives both the next run and the command.
class CCommand final : public ICommandText, public IAccessor, public ISupportErrorInfo, CKyrOleDbUnknownBase
{
public:
    explicit CCommand(CDataSource* dataSource);
    ~CCommand() override;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        IUnknown* found = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICommand || riid == IID_ICommandText)
            found = static_cast<ICommandText*>(this);
        else if (riid == IID_IAccessor)
            found = static_cast<IAccessor*>(this);
        else if (riid == IID_ISupportErrorInfo)
            found = static_cast<ISupportErrorInfo*>(this);
        else if (riid == IID_IErrorInfo)
            found = m_lastError; // the last error, which a report may have taken from the thread already
        return KyrOleDbAnswer(found, object);
    }
    // The count is a plain integer, not an atomic one. Only the owning thread may call AddRef and
    // Release; a thread that calls Cancel relies on the owner's reference lasting until Cancel has
    // returned.
    ULONG AddRef() override { return AddRefBase(); }
    ULONG Release() override { return ReleaseBase(); }

    HRESULT SetCommandText(REFGUID dialect, LPCOLESTR text) override
    {
        if (dialect != DBGUID_DEFAULT)
            return E_INVALIDARG;
        // A null text becomes the empty text, which is accepted here and answered with
        // DB_E_NOCOMMAND by Execute.
        m_text = text != nullptr ? KyrWideToUtf8(text) : std::string();
        return S_OK;
    }
    HRESULT Execute(IUnknown* outer, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                    IUnknown** rowset) override;
    HRESULT Cancel() override;

    HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings, DBLENGTH,
                           HACCESSOR* accessor, DBBINDSTATUS* bindStatus) override
    {
        if ((flags & DBACCESSOR_PARAMETERDATA) == 0)
            return E_INVALIDARG;
        return m_accessors.Create(flags, count, bindings, accessor, bindStatus);
    }
    HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) override
    {
        return m_accessors.Release(accessor, refCount);
    }

    // S_FALSE is a success code too, so a caller must compare with S_OK and not use SUCCEEDED.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override
    {
        return riid == IID_ICommandText || riid == IID_ICommand ? S_OK : S_FALSE;
    }

private:
    // Posts the handle's diagnostics, keeps them as the command's last error and returns a failing
    // code. The handle must still be alive, as its diagnostics are freed with it.
    HRESULT Fail(SQLSMALLINT handleType, SQLHANDLE handle);
    void KeepLastError();
    // Binds, executes and runs the results to their end on the statement, which the caller frees
    // unless it was handed over to a rowset.
    HRESULT Run(SQLHSTMT stmt, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected, IUnknown** rowset,
                bool& handedOver);

    CDataSource* m_dataSource; // one reference
    std::string m_text;
    CAccessors m_accessors;
    // One reference, or null before the first kept error. QueryInterface hands it out for
    // IID_IErrorInfo, and it stays until another error replaces it or the command dies.
    IErrorInfo* m_lastError = nullptr;
    // Cancel may come from another thread; guarded by m_cancelMutex.
    std::mutex m_cancelMutex;
    // The handle Cancel may act on. It is set only while Run works on it, so a cancel does not
    // reach a statement that was freed or handed to a rowset.
    SQLHSTMT m_running = SQL_NULL_HSTMT;
    // Set by Cancel and not reset, so one cancel ends the command for good. To run the text again
    // a new command is needed.
    bool m_cancelled = false;
};

// Holds nothing but its reference to the data source, which it passes on to each command. A
// command does not refer back to its session, so the session may be released first.
class CSession final : public IDBCreateCommand, CKyrOleDbUnknownBase
{
public:
    explicit CSession(CDataSource* dataSource);
    ~CSession() override;
    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        return KyrOleDbAnswer(riid == IID_IUnknown || riid == IID_IDBCreateCommand ? static_cast<IDBCreateCommand*>(this) : nullptr,
                              object);
    }
    ULONG AddRef() override { return AddRefBase(); }
    ULONG Release() override { return ReleaseBase(); }
    HRESULT CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command) override;

private:
    CDataSource* m_dataSource; // one reference
};

// Owns the environment and the connection. The order of calls is SetProperties, Initialize,
// CreateSession: properties are only stored, and they are read when Initialize connects. Sessions,
// commands and rowsets each hold a reference, so the connection outlasts the caller's own pointer
// until the last of them goes, unless Uninitialize closes it earlier.
class CDataSource final : public IDBInitialize, public IDBProperties, public IDBCreateSession, CKyrOleDbUnknownBase
{
public:
    // The connection goes before the environment it was allocated from, because ODBC refuses to
    // free an environment that still has connections.
    ~CDataSource() override
    {
        Disconnect();
        if (m_env != SQL_NULL_HENV)
            SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        IUnknown* found = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDBInitialize)
            found = static_cast<IDBInitialize*>(this);
        else if (riid == IID_IDBProperties)
            found = static_cast<IDBProperties*>(this);
        else if (riid == IID_IDBCreateSession)
            found = static_cast<IDBCreateSession*>(this);
        return KyrOleDbAnswer(found, object);
    }
    ULONG AddRef() override { return AddRefBase(); }
    ULONG Release() override { return ReleaseBase(); }

    HRESULT SetProperties(ULONG setCount, DBPROPSET* sets) override
    {
        if (setCount > 0 && sets == nullptr)
            return E_INVALIDARG;
        // The totals run over all sets together. With three properties, one refused gives
        // DB_S_ERRORSOCCURRED, a success code, and three refused give DB_E_ERRORSOCCURRED. Each
        // property also carries its own status back to the caller.
        ULONG total = 0, refused = 0;
        for (ULONG s = 0; s < setCount; ++s) {
            for (ULONG p = 0; p < sets[s].cProperties; ++p) {
                DBPROP& prop = sets[s].rgProperties[p];
                ++total;
                if (sets[s].guidPropertySet == DBPROPSET_DBINIT && Accept(prop))
                    prop.dwStatus = DBPROPSTATUS_OK;
                else {
                    prop.dwStatus = DBPROPSTATUS_NOTSUPPORTED;
                    ++refused;
                }
            }
        }
        // Tested first because a call without properties has refused and total both 0, and the
        // comparison below would report that as a failure.
        if (refused == 0)
            return S_OK;
        return refused == total ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED;
    }

    HRESULT Initialize() override
    {
        // Clears what an earlier call left on the thread, so that an error object found after a
        // failure belongs to this attempt.
        SetErrorInfo(0, nullptr);
        // A second call on an open connection changes nothing. Properties set in between wait
        // until Uninitialize and another Initialize, except the command timeout, which each
        // execution reads anew.
        if (m_dbc != SQL_NULL_HDBC)
            return S_OK;
        // The environment is made once and kept after a failed connect, so a retry allocates only
        // a new connection handle. The ODBC version has to be declared before the first connection
        // handle is allocated from it.
        if (m_env == SQL_NULL_HENV) {
            if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env)))
                return PostError(E_OUTOFMEMORY, L"Cannot allocate the ODBC environment", L"ODBC", nullptr);
            SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        }
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &dbc)))
            return PostDiagnostics(SQL_HANDLE_ENV, m_env, m_driver);
        // Has to be set before connecting to have an effect on the login.
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(KyrOdbcTimeout(m_timeout))), 0);
        std::string text = KyrOdbcConnectionText(m_provider, m_dataSource, m_catalog, m_integrated, m_userId,
                                                 m_password);
        SQLRETURN rc;
        {
            // Held for the connect alone. A slow server makes other threads wait only when they
            // are connecting too, not when they run statements.
            std::lock_guard<std::mutex> lock(ConnectLock());
            rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                  nullptr, SQL_DRIVER_NOPROMPT);
        }
        if (!Ok(rc)) {
            // The diagnostics are read before the handle is freed, since they go with it. m_dbc is
            // still null at this point, so the data source counts as unconnected and Initialize
            // may be called again.
            HRESULT hr = PostDiagnostics(SQL_HANDLE_DBC, dbc, m_driver);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            return FAILED(hr) ? hr : E_FAIL;
        }
        // Stored only after success: a non-null m_dbc means an open connection to the rest of the
        // class.
        m_dbc = dbc;
        return S_OK;
    }

    HRESULT Uninitialize() override
    {
        Disconnect();
        return S_OK;
    }

    HRESULT CreateSession(IUnknown* outer, REFIID riid, IUnknown** session) override
    {
        if (session == nullptr)
            return E_INVALIDARG;
        *session = nullptr;
        if (outer != nullptr)
            return E_NOINTERFACE;
        if (m_dbc == SQL_NULL_HDBC)
            return PostError(E_UNEXPECTED, L"The data source is not connected", m_driver, L"08003");
        // The object starts with one reference and QueryInterface adds another on success.
        // Releasing the first leaves the caller with the only one, or destroys the object when the
        // interface is unknown.
        auto* created = new CSession(this);
        HRESULT hr = created->QueryInterface(riid, reinterpret_cast<void**>(session));
        created->Release();
        return hr;
    }

    SQLHDBC Connection() const { return m_dbc; }
    long Timeout() const { return m_timeout; }
    const std::wstring& Driver() const { return m_driver; }

private:
    // Stores one property and tells whether it was accepted. A null text counts as the empty text.
    // Nothing is sent to the driver here.
    bool Accept(const DBPROP& prop)
    {
        const VARIANT& v = prop.vValue;
        std::wstring text = v.vt == VT_BSTR && v.bstrVal != nullptr ? std::wstring(v.bstrVal) : std::wstring();
        switch (prop.dwPropertyID) {
        case DBPROP_INIT_DATASOURCE: m_dataSource = text; return v.vt == VT_BSTR;
        case DBPROP_INIT_CATALOG: m_catalog = text; return v.vt == VT_BSTR;
        case DBPROP_AUTH_USERID: m_userId = text; return v.vt == VT_BSTR;
        case DBPROP_AUTH_PASSWORD: m_password = text; return v.vt == VT_BSTR;
        // The type alone switches this on: the text itself is not looked at. The connection text
        // then leaves out user and password, even if they were set.
        case DBPROP_AUTH_INTEGRATED: m_integrated = v.vt == VT_BSTR; return m_integrated;
        case DBPROP_INIT_PROVIDERSTRING:
            m_provider = text;
            // The driver name is worked out here so that errors before and during the connect
            // already carry the right source. An empty provider string gives the name from the
            // default provider.
            m_driver = DriverName(KyrWideToUtf8(text.empty() ? KyrUtf8ToWide(KYR_ODBC_DEFAULT_PROVIDER) : text));
            return v.vt == VT_BSTR;
        case DBPROP_COMMANDTIMEOUT:
            if (v.vt != VT_I4)
                return false;
            m_timeout = v.lVal;
            return true;
        default: return false;
        }
    }

    // Does nothing without a connection, so Uninitialize followed by the destructor is fine.
    // Clearing m_dbc lets a later Initialize connect again and makes CreateSession and Execute
    // report a closed connection.
    void Disconnect()
    {
        if (m_dbc == SQL_NULL_HDBC)
            return;
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
    }

    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    std::wstring m_dataSource, m_catalog, m_userId, m_password, m_provider;
    std::wstring m_driver = L"FreeTDS";
    bool m_integrated = false;
    // In seconds. KyrOdbcTimeout turns 0 and negative values into the default before the driver
    // sees them.
    long m_timeout = 0;
};

CSession::CSession(CDataSource* dataSource) : m_dataSource(dataSource) { m_dataSource->AddRef(); }
CSession::~CSession() { m_dataSource->Release(); }

HRESULT CSession::CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command)
{
    if (command == nullptr)
        return E_INVALIDARG;
    *command = nullptr;
    if (outer != nullptr)
        return E_NOINTERFACE;
    auto* created = new CCommand(m_dataSource);
    HRESULT hr = created->QueryInterface(riid, reinterpret_cast<void**>(command));
    created->Release();
    return hr;
}

// The reference keeps the data source, whose handle, timeout and driver name each run needs, alive
// for as long as the command exists.
CCommand::CCommand(CDataSource* dataSource) : m_dataSource(dataSource) { m_dataSource->AddRef(); }
CCommand::~CCommand()
{
    if (m_lastError != nullptr)
        m_lastError->Release();
    m_dataSource->Release();
}

// The error object is posted first and then shared by KeepLastError, so the thread and the command
// refer to the same records. The check at the end makes sure that a failed driver call is not
// returned as a success code.
HRESULT CCommand::Fail(SQLSMALLINT handleType, SQLHANDLE handle)
{
    HRESULT hr = PostDiagnostics(handleType, handle, m_dataSource->Driver());
    KeepLastError();
    return FAILED(hr) ? hr : E_FAIL;
}

void CCommand::KeepLastError()
{
    // A reference for the command's own description: the report takes the thread's object.
    if (m_lastError != nullptr)
        m_lastError->Release();
    m_lastError = nullptr;
    // Taking the object empties the thread's slot and gives a reference, which m_lastError keeps.
    // The object is then put back so that the caller still finds it in the usual place.
    IErrorInfo* info = nullptr;
    ::GetErrorInfo(0, &info);
    if (info != nullptr) {
        m_lastError = info;
        SetErrorInfo(0, info);
    }
}

// One bound marker: where its value lives and what ODBC is told about it.
struct SParamBinding
{
    SQLSMALLINT io;
    SQLSMALLINT cType;
    SQLSMALLINT sqlType;
    // In characters for a text and at least 1. It stays 0 for the integer types, whose size
    // follows from the type.
    SQLULEN columnSize;
    SQLPOINTER value;
    SQLLEN bufferLength;
    // The length in bytes or SQL_NULL_DATA on the way in. For an output parameter the driver
    // overwrites it, and Run reads it after the last result.
    SQLLEN indicator;
};

HRESULT CCommand::Execute(IUnknown* outer, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                          IUnknown** rowset)
{
    // From here on, an error object on the thread stems from this execution. The two results that
    // post nothing themselves, an unknown accessor and an empty text, then leave none behind.
    SetErrorInfo(0, nullptr);
    if (rowset != nullptr)
        *rowset = nullptr;
    if (outer != nullptr)
        return E_NOINTERFACE;
    if (m_text.empty())
        return DB_E_NOCOMMAND;
    SQLHDBC dbc = m_dataSource->Connection();
    if (dbc == SQL_NULL_HDBC) {
        HRESULT hr = PostError(E_FAIL, L"The connection is not open", m_dataSource->Driver(), L"08003");
        KeepLastError();
        return hr;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt)))
        return Fail(SQL_HANDLE_DBC, dbc);
    // The flag is tested and the handle published under one lock. A cancel that comes earlier is
    // seen here and the statement never starts; one that comes later finds the handle in
    // m_running.
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        started = !m_cancelled;
        if (started)
            m_running = stmt;
    }
    HRESULT hr;
    bool handedOver = false;
    if (!started) {
        hr = PostError(DB_E_CANCELED, L"The command was cancelled", m_dataSource->Driver(), L"HY008");
        KeepLastError();
    } else
        hr = Run(stmt, riid, params, rowsAffected, rowset, handedOver);
    // Read again after the run, because a cancel may have come meanwhile. A run that still
    // succeeded keeps its success; one that failed is reported as DB_E_CANCELED, whatever the
    // server gave as the reason.
    bool cancelled;
    {
        // A cancel in progress holds the lock: the handle is freed only after it returned.
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        m_running = SQL_NULL_HSTMT;
        cancelled = m_cancelled;
    }
    // After a handover the rowset frees the statement, and freeing it here as well would pull it
    // from under the rowset.
    if (!handedOver)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    // The server's own words ("canceling statement due to user request") stay the error object.
    return FAILED(hr) && cancelled ? DB_E_CANCELED : hr;
}

HRESULT CCommand::Cancel()
{
    // Held across SQLCancel, so Execute cannot free the handle while the driver still uses it.
    // Execute does not hold this lock while the statement runs, or the cancel would wait for the
    // very run it is meant to end.
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_cancelled = true;
    // psqlODBC sends the server a cancel request for a statement that runs and does nothing for one
    // that does not (yet): the caller repeats it.
    if (m_running != SQL_NULL_HSTMT && !Ok(SQLCancel(m_running)))
        return E_FAIL;
    return S_OK;
}

HRESULT CCommand::Run(SQLHSTMT stmt, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected, IUnknown** rowset,
                      bool& handedOver)
{
    // Set on each new handle, because statement options do not carry over from the previous run.
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(KyrOdbcTimeout(m_dataSource->Timeout()))), 0);

    std::vector<SParamBinding> bound;
    const std::vector<DBBINDING>* bindings = nullptr;
    static SQLWCHAR s_nullValue = 0;
    if (params != nullptr) {
        bindings = m_accessors.Find(params->hAccessor, DBACCESSOR_PARAMETERDATA);
        if (bindings == nullptr || params->pData == nullptr) {
            return DB_E_BADACCESSORHANDLE;
        }
        // The start of the caller's parameter block. Values are bound in place and not copied, so
        // the block must stay put until the statement has run, and output values land directly in
        // it.
        auto* data = static_cast<uint8_t*>(params->pData);
        bound.reserve(bindings->size());
        for (const DBBINDING& b : *bindings) {
            SParamBinding p{};
            p.io = b.eParamIO == DBPARAMIO_OUTPUT ? SQL_PARAM_OUTPUT : SQL_PARAM_INPUT;
            p.value = data + b.obValue;
            p.bufferLength = static_cast<SQLLEN>(b.cbMaxLen);
            bool isNull = false;
            // Without a status part the value is taken as present. The status is copied out by
            // memcpy, as its offset need not be aligned.
            if (b.dwPart & DBPART_STATUS) {
                DBSTATUS status;
                memcpy(&status, data + b.obStatus, sizeof(status));
                isNull = status == DBSTATUS_S_ISNULL;
            }
            if (isNull) {
                // A NULL of a text type: a typed NULL of another type makes PostgreSQL look for
                // another overload of the function.
                p.cType = SQL_C_WCHAR;
                p.sqlType = SQL_WVARCHAR;
                p.columnSize = 1;
                p.value = &s_nullValue;
                p.bufferLength = sizeof(s_nullValue);
                p.indicator = SQL_NULL_DATA;
            } else {
                switch (b.wType) {
                case DBTYPE_I4: p.cType = SQL_C_SLONG; p.sqlType = SQL_INTEGER; p.indicator = 4; break;
                case DBTYPE_I8: p.cType = SQL_C_SBIGINT; p.sqlType = SQL_BIGINT; p.indicator = 8; break;
                case DBTYPE_WSTR: {
                    p.cType = SQL_C_WCHAR;
                    p.sqlType = SQL_WVARCHAR;
                    // Counts 16-bit units up to the terminator or the end of the buffer, so a text
                    // that fills its buffer needs no terminator. With cbMaxLen 20 and the text
                    // abc, at most 10 units are looked at, count is 3, the column size 3 and the
                    // indicator 6 bytes. An empty text gives indicator 0, which is not a NULL.
                    const auto* units = reinterpret_cast<const char16_t*>(p.value);
                    size_t count = 0;
                    while (count < b.cbMaxLen / 2 && units[count] != 0)
                        ++count;
                    p.columnSize = count > 0 ? count : 1;
                    p.indicator = static_cast<SQLLEN>(count * 2);
                    break;
                }
                case DBTYPE_DBTIMESTAMP:
                    p.cType = SQL_C_TYPE_TIMESTAMP;
                    p.sqlType = SQL_TYPE_TIMESTAMP;
                    p.columnSize = 29;
                    p.indicator = sizeof(SQL_TIMESTAMP_STRUCT);
                    break;
                default: {
                    HRESULT hr = PostError(DB_E_CANTCONVERTVALUE, L"Parameter type not supported",
                                           m_dataSource->Driver(), nullptr);
                    KeepLastError();
                    return hr;
                }
                }
            }
            bound.push_back(p);
        }
        // Kept apart from the loop that fills the list: the driver remembers the address of each
        // indicator until it executes, so the entries must have reached their final place.
        for (size_t i = 0; i < bound.size(); ++i) {
            SParamBinding& p = bound[i];
            SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>((*bindings)[i].iOrdinal), p.io, p.cType,
                                            p.sqlType, p.columnSize, 0, p.value, p.bufferLength, &p.indicator);
            if (!Ok(rc))
                return Fail(SQL_HANDLE_STMT, stmt);
        }
    }

    // SQL_NO_DATA is no failure: ODBC 3 gives it for an update or delete that met no row.
    SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(m_text.data()), SQL_NTS);
    if (!Ok(rc) && rc != SQL_NO_DATA)
        return Fail(SQL_HANDLE_STMT, stmt);
    if (rowsAffected != nullptr) {
        // The starting value remains when the driver gives no count, and tells the caller that the
        // number is unknown.
        SQLLEN count = -1;
        SQLRowCount(stmt, &count);
        *rowsAffected = count;
    }
    if (rowset != nullptr && riid != IID_NULL) {
        // Set before the interface is asked for, since the rowset owns the handle as soon as it is
        // constructed. If QueryInterface fails, the release below destroys the rowset and frees
        // the statement, and Execute must not free it again.
        handedOver = true;
        auto* created = new CRowset(m_dataSource, stmt);
        HRESULT hr = created->QueryInterface(riid, reinterpret_cast<void**>(rowset));
        created->Release();
        return hr;
    }
    // Run every result to its end: some drivers set output parameters only then.
    for (;;) {
        // An error in a later result fails the whole execution, although the first result
        // succeeded. The row count reported above covers the first result only.
        rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA)
            break;
        if (!Ok(rc))
            return Fail(SQL_HANDLE_STMT, stmt);
    }
    // Can run only after the last result, when the indicators are final. A NULL output leaves its
    // buffer all zero, so the caller reads the number 0 or an empty text instead of what it had
    // put there.
    for (size_t i = 0; i < bound.size(); ++i) {
        if (bound[i].io == SQL_PARAM_OUTPUT && bound[i].indicator == SQL_NULL_DATA)
            memset(bound[i].value, 0, static_cast<size_t>(bound[i].bufferLength));
    }
    return S_OK;
}

CRowset::CRowset(CDataSource* dataSource, SQLHSTMT statement) : m_dataSource(dataSource), m_statement(statement)
{
    // The columns are described once, here, and kept. GetColumnInfo and the ordinal check in
    // ReadColumn work from that list without asking the driver again. A statement without a result
    // set leaves count at 0 and the list empty.
    m_dataSource->AddRef();
    SQLSMALLINT count = 0;
    SQLNumResultCols(m_statement, &count);
    for (SQLUSMALLINT i = 1; i <= count; ++i) {
        SQLCHAR name[512] = {0};
        SQLSMALLINT nameLength = 0, sqlType = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(m_statement, i, name, sizeof(name), &nameLength, &sqlType, &size, &digits, &nullable);
        SQLLEN octets = 0;
        SQLColAttribute(m_statement, i, SQL_DESC_OCTET_LENGTH, nullptr, 0, nullptr, &octets);
        SColumn c{KyrUtf8ToWide(reinterpret_cast<char*>(name), strnlen(reinterpret_cast<char*>(name), sizeof(name))),
                  DBTYPE_STR, 0, 0, 0};
        // A length of 50 stays 50, while 0 or 0x7FFFFFFF becomes the unknown length. Drivers use
        // such values for columns without a declared limit.
        auto known = [](SQLLEN n) { return n > 0 && n < 0x7FFFFFFF ? static_cast<DBLENGTH>(n) : KYR_ODBC_UNKNOWN_LENGTH; };
        switch (sqlType) {
        case SQL_INTEGER: c.type = DBTYPE_I4; c.size = 4; break;
        // One-byte integers are widened to two bytes, so a reader has to handle only one small
        // integer type.
        case SQL_SMALLINT:
        case SQL_TINYINT: c.type = DBTYPE_I2; c.size = 2; break;
        case SQL_BIGINT: c.type = DBTYPE_I8; c.size = 8; break;
        case SQL_REAL: c.type = DBTYPE_R4; c.size = 4; break;
        case SQL_FLOAT:
        case SQL_DOUBLE: c.type = DBTYPE_R8; c.size = 8; break;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            c.type = DBTYPE_NUMERIC;
            c.size = sizeof(DB_NUMERIC);
            // Limited to 38 digits, the most that the 16-byte magnitude of DB_NUMERIC holds for
            // any value. A driver may report more for a column declared without a precision.
            c.precision = static_cast<uint8_t>(size > 38 ? 38 : size);
            c.scale = static_cast<uint8_t>(digits < 0 ? 0 : digits);
            break;
        case SQL_BIT: c.type = DBTYPE_BOOL; c.size = 2; break;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP:
            c.type = DBTYPE_DBTIMESTAMP;
            c.size = sizeof(DBTIMESTAMP);
            c.scale = static_cast<uint8_t>(digits < 0 ? 0 : digits);
            break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: c.type = DBTYPE_BYTES; c.size = known(octets); break;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        // Measured by the column size, which ODBC counts in characters, where the narrow and
        // binary types use the length in bytes.
        case SQL_WLONGVARCHAR: c.type = DBTYPE_WSTR; c.size = known(static_cast<SQLLEN>(size)); break;
        default: c.type = DBTYPE_STR; c.size = known(octets); break; // narrow texts, sizes in bytes
        }
        m_columns.push_back(c);
    }
}

CRowset::~CRowset()
{
    // The statement goes first: the release may be the last one and close the connection the
    // statement belongs to.
    SQLFreeHandle(SQL_HANDLE_STMT, m_statement);
    m_dataSource->Release();
}

HRESULT CRowset::GetColumnInfo(DBORDINAL* columns, DBCOLUMNINFO** info, OLECHAR** stringsBuffer)
{
    if (columns == nullptr || info == nullptr || stringsBuffer == nullptr)
        return E_INVALIDARG;
    // Room for the names with a terminator each. The columns id and name need 3 + 5 = 8
    // characters.
    size_t chars = 0;
    for (const SColumn& c : m_columns)
        chars += c.name.size() + 1;
    // One element more than needed, so that a rowset without columns does not ask for a block of
    // size 0 and take a null answer for lack of memory.
    auto* array = static_cast<DBCOLUMNINFO*>(CoTaskMemAlloc(sizeof(DBCOLUMNINFO) * (m_columns.size() + 1)));
    auto* names = static_cast<OLECHAR*>(CoTaskMemAlloc(sizeof(OLECHAR) * (chars + 1)));
    if (array == nullptr || names == nullptr) {
        CoTaskMemFree(array);
        CoTaskMemFree(names);
        return E_OUTOFMEMORY;
    }
    OLECHAR* at = names;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const SColumn& c = m_columns[i];
        wmemcpy(at, c.name.c_str(), c.name.size() + 1);
        // The name points into the shared strings buffer, so the caller must keep that buffer as
        // long as it reads names from the array. Ordinals count from 1, as bindings and the driver
        // do.
        array[i] = DBCOLUMNINFO{at, nullptr, i + 1, 0, c.size, c.type, c.precision, c.scale};
        at += c.name.size() + 1;
    }
    *columns = m_columns.size();
    *info = array;
    *stringsBuffer = names;
    return S_OK;
}

HRESULT CRowset::GetNextRows(HCHAPTER, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained, HROW** rows)
{
    // One row at a time, forward only: the values are read from the statement's current row.
    if (obtained == nullptr || rows == nullptr || offset != 0 || count != 1)
        return E_INVALIDARG;
    *obtained = 0;
    SQLRETURN rc = SQLFetch(m_statement);
    // The end is a success code with *obtained at 0, so a reading loop has to test for it or for
    // the count, not for failure alone.
    if (rc == SQL_NO_DATA) {
        m_onRow = false;
        return DB_S_ENDOFROWSET;
    }
    if (!Ok(rc)) {
        m_onRow = false;
        return PostDiagnostics(SQL_HANDLE_STMT, m_statement, m_dataSource->Driver());
    }
    // Allocated on the first call and reused when the caller passes the same array again, which
    // avoids an allocation per row. The caller frees it once at the end.
    if (*rows == nullptr) {
        *rows = static_cast<HROW*>(CoTaskMemAlloc(sizeof(HROW)));
        if (*rows == nullptr)
            return E_OUTOFMEMORY;
    }
    (*rows)[0] = 1;
    *obtained = 1;
    m_onRow = true;
    return S_OK;
}

bool CRowset::ReadWhole(SQLUSMALLINT column, SQLSMALLINT cType, std::string& bytes, bool& isNull, HRESULT& hr)
{
    bytes.clear();
    isNull = false;
    // The driver ends each text piece with a terminator that is not part of the value: one byte
    // for narrow text, two for wide text, none for binary data. It has to be left out when the
    // pieces are joined.
    const size_t terminator = cType == SQL_C_CHAR ? 1 : cType == SQL_C_WCHAR ? 2 : 0;
    char chunk[8192];
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(m_statement, column, cType, chunk, sizeof(chunk), &indicator);
        // The driver has nothing more for this column, so what was gathered so far is the whole
        // value.
        if (rc == SQL_NO_DATA)
            return true;
        if (!Ok(rc)) {
            hr = PostDiagnostics(SQL_HANDLE_STMT, m_statement, m_dataSource->Driver());
            return false;
        }
        if (indicator == SQL_NULL_DATA) {
            isNull = true;
            return true;
        }
        // The indicator gives the bytes left before this call, not those delivered. For a narrow
        // text of 10000 bytes room is 8191: the first call reports 10000, so 8191 bytes are taken
        // and the loop goes on; the second reports 1809, which fits and ends it. SQL_NO_TOTAL
        // means the rest is longer than the buffer but its length unknown.
        size_t room = sizeof(chunk) - terminator;
        if (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > room) {
            bytes.append(chunk, room);
            continue;
        }
        bytes.append(chunk, static_cast<size_t>(indicator));
        return true;
    }
}

namespace {

// Decimal text ("-12.345") to the fixed layout: sign, scale and a 16-byte magnitude.
bool TextToNumeric(const std::string& text, DB_NUMERIC& out, uint8_t precision)
{
    // The point is dropped and its place kept in scale. For -12.345 the sign is 0, the scale 3 and
    // the magnitude 12345, stored lowest byte first as 0x39, 0x30. The precision is only recorded
    // and not compared with the number of digits.
    out = DB_NUMERIC{};
    out.precision = precision;
    out.sign = 1;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        out.sign = text[i] == '-' ? 0 : 1;
        ++i;
    }
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            point = true;
            continue;
        }
        // Also turns away exponents, blanks and a decimal comma, so the text must come in plain
        // form.
        if (c < '0' || c > '9')
            return false;
        if (point)
            ++out.scale;
        // Multiplies the whole magnitude by 10 and adds the digit, byte by byte from the lowest.
        // Going from 1234 to 12345, the low byte 210 gives 210 * 10 + 5 = 2105, which stores 57
        // and carries 8; the next byte gives 4 * 10 + 8 = 48.
        unsigned carry = static_cast<unsigned>(c - '0');
        for (int k = 0; k < DB_NUMERIC_VAL_SIZE; ++k) {
            unsigned v = out.val[k] * 10u + carry;
            out.val[k] = static_cast<uint8_t>(v & 0xFF);
            carry = v >> 8;
        }
        if (carry != 0)
            return false; // beyond 128 bits
    }
    return true;
}

} // namespace

HRESULT CRowset::ReadColumn(const DBBINDING& b, uint8_t* data)
{
    // Ordinals start at 1. The bookmark ordinal 0 is not offered, and the check keeps the cast
    // below within the range of known columns.
    if (b.iOrdinal == 0 || b.iOrdinal > m_columns.size())
        return DB_E_BADACCESSORHANDLE;
    auto column = static_cast<SQLUSMALLINT>(b.iOrdinal);
    DBSTATUS status = DBSTATUS_S_OK;
    uint8_t* value = data + b.obValue;
    std::string bytes;
    bool isNull = false;
    HRESULT hr = S_OK;
    // Reads a value of fixed size in one call. A NULL leaves the target as it was, which is why
    // the callers start theirs at zero: the row buffer then gets 0 along with the NULL status.
    auto fixed = [&](SQLSMALLINT cType, void* target, SQLLEN size) -> bool {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(m_statement, column, cType, target, size, &indicator);
        if (!Ok(rc)) {
            hr = PostDiagnostics(SQL_HANDLE_STMT, m_statement, m_dataSource->Driver());
            return false;
        }
        isNull = indicator == SQL_NULL_DATA;
        return true;
    };
    bool read = true;
    // Only the status is wanted, but the driver tells about NULL only when data is fetched. The
    // value is read as text, which suits the different column types, and then dropped.
    if ((b.dwPart & DBPART_VALUE) == 0) {
        read = ReadWhole(column, SQL_C_CHAR, bytes, isNull, hr);
    } else {
        switch (b.wType) {
        case DBTYPE_I2: {
            int16_t v = 0;
            read = b.cbMaxLen >= 2 && fixed(SQL_C_SSHORT, &v, 2);
            memcpy(value, &v, 2);
            break;
        }
        case DBTYPE_I4: {
            int32_t v = 0;
            read = b.cbMaxLen >= 4 && fixed(SQL_C_SLONG, &v, 4);
            memcpy(value, &v, 4);
            break;
        }
        case DBTYPE_I8: {
            int64_t v = 0;
            read = b.cbMaxLen >= 8 && fixed(SQL_C_SBIGINT, &v, 8);
            memcpy(value, &v, 8);
            break;
        }
        case DBTYPE_R4: {
            float v = 0;
            read = b.cbMaxLen >= 4 && fixed(SQL_C_FLOAT, &v, 4);
            memcpy(value, &v, 4);
            break;
        }
        case DBTYPE_R8: {
            double v = 0;
            read = b.cbMaxLen >= 8 && fixed(SQL_C_DOUBLE, &v, 8);
            memcpy(value, &v, 8);
            break;
        }
        case DBTYPE_BOOL: {
            SQLCHAR bit = 0;
            read = b.cbMaxLen >= 2 && fixed(SQL_C_BIT, &bit, 1);
            // True is stored as -1 with all bits set, as the two-byte OLE DB boolean has it, and
            // not as 1. Callers should test for non-zero.
            int16_t v = bit != 0 ? static_cast<int16_t>(0xFFFF) : 0;
            memcpy(value, &v, 2);
            break;
        }
        case DBTYPE_DBTIMESTAMP: {
            SQL_TIMESTAMP_STRUCT ts{};
            read = b.cbMaxLen >= sizeof(DBTIMESTAMP) && fixed(SQL_C_TYPE_TIMESTAMP, &ts, sizeof(ts));
            DBTIMESTAMP v{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction};
            memcpy(value, &v, sizeof(v));
            break;
        }
        case DBTYPE_NUMERIC: {
            // Fetched as text and converted here, so the digits arrive exactly and no
            // floating-point step can round them. A value that does not fit ends in state 22003.
            read = b.cbMaxLen >= sizeof(DB_NUMERIC) && ReadWhole(column, SQL_C_CHAR, bytes, isNull, hr);
            DB_NUMERIC v{};
            if (read && !isNull && !TextToNumeric(bytes, v, b.bPrecision))
                return PostError(DB_E_CANTCONVERTVALUE, L"Numeric value out of range", m_dataSource->Driver(),
                                 L"22003");
            memcpy(value, &v, sizeof(v));
            break;
        }
        case DBTYPE_STR:
        case DBTYPE_WSTR:
        case DBTYPE_BYTES: {
            SQLSMALLINT cType = b.wType == DBTYPE_STR ? SQL_C_CHAR : b.wType == DBTYPE_WSTR ? SQL_C_WCHAR : SQL_C_BINARY;
            read = ReadWhole(column, cType, bytes, isNull, hr);
            // For a NULL text the value bytes stay as the caller left them, so the status has to
            // be looked at before the value.
            if (!read || isNull)
                break;
            // Counted in bytes for all three types. Ten bytes for a buffer of 6 copy 6 and set the
            // truncated status, which is still a success. A terminator is added only when the
            // value leaves room for it, and binary data gets none.
            size_t copy = std::min<size_t>(bytes.size(), b.cbMaxLen);
            memcpy(value, bytes.data(), copy);
            if (copy < bytes.size())
                status = DBSTATUS_S_TRUNCATED;
            else if (b.wType == DBTYPE_STR && copy < b.cbMaxLen)
                value[copy] = 0;
            else if (b.wType == DBTYPE_WSTR && copy + 2 <= b.cbMaxLen)
                value[copy] = value[copy + 1] = 0;
            break;
        }
        default: return PostError(DB_E_CANTCONVERTVALUE, L"Column type not supported", m_dataSource->Driver(), nullptr);
        }
    }
    // hr is still S_OK when the binding's buffer was too small for the type and the driver was not
    // asked. That case gets the conversion error, without an error object.
    if (!read)
        return FAILED(hr) ? hr : DB_E_CANTCONVERTVALUE;
    if (isNull)
        status = DBSTATUS_S_ISNULL;
    if (b.dwPart & DBPART_STATUS)
        memcpy(data + b.obStatus, &status, sizeof(status));
    return S_OK;
}

HRESULT CRowset::GetData(HROW row, HACCESSOR accessor, void* data)
{
    const std::vector<DBBINDING>* bindings = m_accessors.Find(accessor, DBACCESSOR_ROWDATA);
    if (bindings == nullptr)
        return DB_E_BADACCESSORHANDLE;
    // 1 is the one handle GetNextRows gives out. It stands for whichever row is current, so a
    // handle kept from an earlier row reads the present one.
    if (!m_onRow || row != 1 || data == nullptr)
        return E_INVALIDARG;
    HRESULT result = S_OK;
    // A failed column does not stop the others: the rest of the buffer is still filled, and the
    // first failure is what the caller gets. Columns are read in the order of the bindings, and
    // since ODBC lets a driver insist on rising column numbers, accessors are best laid out that
    // way.
    for (const DBBINDING& b : *bindings) {
        HRESULT hr = ReadColumn(b, static_cast<uint8_t*>(data));
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    return result;
}

// ---- the platform: apartment, allocator, provider class ----

class CTaskMalloc final : public IMalloc
{
public:
    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (riid == IID_IUnknown || riid == IID_IMalloc) {
            *object = static_cast<IMalloc*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The numbers are constants and count nothing. They only look like those of a living object,
    // so callers may pair AddRef and Release as usual.
    ULONG AddRef() override { return 2; } // process-wide, never freed
    ULONG Release() override { return 1; }
    void* Alloc(size_t size) override { return CoTaskMemAlloc(size); }
    void* Realloc(void* block, size_t size) override { return CoTaskMemRealloc(block, size); }
    void Free(void* block) override { CoTaskMemFree(block); }
};

// The model this thread entered: -1 for none yet, 1 for the apartment model, 0 for the
// multithreaded one.
thread_local int t_apartment = -1;

class COdbcPlatform final : public IKyrOleDbPlatform
{
public:
    HRESULT CoInitializeEx(void*, DWORD model) override
    {
        // If a thread enters multithreaded, then again, then asks for the apartment model, it gets
        // S_OK, S_FALSE and RPC_E_CHANGED_MODE. The first choice stays for the life of the thread.
        int wanted = model == COINIT_APARTMENTTHREADED ? 1 : 0;
        if (t_apartment < 0) {
            t_apartment = wanted;
            return S_OK;
        }
        return t_apartment == wanted ? S_FALSE : RPC_E_CHANGED_MODE;
    }
    HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) override
    {
        if (malloc == nullptr || context != MEMCTX_TASK)
            return E_INVALIDARG;
        static CTaskMalloc s_malloc;
        *malloc = &s_malloc;
        return S_OK;
    }
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        // The thread has to call CoInitializeEx first, as with the real COM. Starting a connection
        // on a thread that forgot it fails here.
        if (t_apartment < 0)
            return CO_E_NOTINITIALIZED;
        if (clsid != CLSID_SQLOLEDB)
            return REGDB_E_CLASSNOTREG;
        if (outer != nullptr)
            return E_NOINTERFACE;
        // Each call gives a new, unconnected data source, and so a connection of its own once
        // Initialize has run.
        auto* created = new CDataSource();
        HRESULT hr = created->QueryInterface(riid, object);
        created->Release();
        return hr;
    }
    void Sleep(DWORD milliseconds, HANDLE wake) override
    {
        // A wait that fails falls back to the plain pause. Returning at once would let a caller's
        // retry loop run without any delay between its attempts.
        if (wake == nullptr || KyrWaitForSingleObject(wake, milliseconds) == WAIT_FAILED)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

} // namespace

std::string KyrOdbcConnectionText(const std::wstring& provider, const std::wstring& dataSource,
                                  const std::wstring& catalog, bool integrated, const std::wstring& userId,
                                  const std::wstring& password)
{
    // The provider text goes in as it stands, since it may hold several options with their own
    // braces; only the values added below are quoted. For server db1 and catalog app the text goes
    // on with Server=db1;Database=app; and then the login part.
    std::string text = provider.empty() ? std::string(KYR_ODBC_DEFAULT_PROVIDER) : KyrWideToUtf8(provider);
    if (!text.empty() && text.back() != ';')
        text += ';';
    text += "Server=" + Value(dataSource, false) + ";Database=" + Value(catalog, false) + ";";
    if (integrated)
        text += "Trusted_Connection=Yes;";
    else
        text += "UID=" + Value(userId, false) + ";PWD=" + Value(password, true) + ";";
    return text;
}

long KyrOdbcTimeout(long commandTimeout)
{
    // To ODBC a timeout of 0 means no limit, so 0 must not reach the driver: a lost server could
    // then block the thread for good. 30 stays 30, while 0 and -1 become the default. Both the
    // login and each statement use this rule.
    return commandTimeout > 0 ? commandTimeout : KYR_ODBC_DEFAULT_TIMEOUT_SECONDS;
}

IKyrOleDbPlatform& KyrDefaultOleDbPlatform()
{
    // Built on the first call and kept until the process ends. It has no state of its own, so all
    // threads can share it; the apartment model is kept per thread outside it.
    static COdbcPlatform s_platform;
    return s_platform;
}
