#pragma once
// The database provider as the client sees it: reference-counted interfaces in the shape of the
// OLE DB pieces it calls (data source, session, command, accessor, column information, rowset), the
// thread's error object with its records, BSTR and VARIANT helpers, the task allocator and the
// apartment functions. The real provider (KyrOleDbOdbc.cpp) runs over unixODBC; tests install
// another through KyrSetOleDbPlatform.
//
// Objects live on the thread that created them; the thread's error object is per thread. Every
// interface pointer handed out carries one reference that its receiver releases.

#include <cstdint>
#include <cwchar>

#include "Platform/KyrOleDb.h"
#include "Platform/KyrWinTypes.h"

typedef int32_t HRESULT;
typedef unsigned long ULONG; // as unixODBC declares it
typedef int32_t LONG;
typedef uint32_t LCID;
typedef wchar_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef uintptr_t HACCESSOR;
typedef uintptr_t HROW;
typedef uintptr_t HCHAPTER;
typedef intptr_t DBROWCOUNT;
typedef intptr_t DBROWOFFSET;
typedef uintptr_t DBCOUNTITEM;
typedef uint32_t DBPROPID;
typedef uint32_t DBPROPOPTIONS;
typedef uint32_t DBPROPSTATUS;
typedef uint32_t DBACCESSORFLAGS;
typedef uint32_t DBBINDSTATUS;
typedef uint16_t VARTYPE;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Result codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT DB_E_BADACCESSORHANDLE = static_cast<HRESULT>(0x80040E00);
constexpr HRESULT DB_E_CANTCONVERTVALUE = static_cast<HRESULT>(0x80040E07);
constexpr HRESULT DB_E_NOCOMMAND = static_cast<HRESULT>(0x80040E0C);
constexpr HRESULT DB_E_ERRORSINCOMMAND = static_cast<HRESULT>(0x80040E14);
constexpr HRESULT DB_E_NOTABLE = static_cast<HRESULT>(0x80040E37);
constexpr HRESULT DB_E_ERRORSOCCURRED = static_cast<HRESULT>(0x80040E21);
constexpr HRESULT DB_E_INTEGRITYVIOLATION = static_cast<HRESULT>(0x80040E2F);
constexpr HRESULT DB_E_ABORTLIMITREACHED = static_cast<HRESULT>(0x80040E31);
constexpr HRESULT DB_E_CANCELED = static_cast<HRESULT>(0x80040E4E);
constexpr HRESULT DB_E_DATAOVERFLOW = static_cast<HRESULT>(0x80040E57);
constexpr HRESULT DB_E_NOTINITIALIZED = static_cast<HRESULT>(0x80040E3C);
constexpr HRESULT DB_S_ENDOFROWSET = static_cast<HRESULT>(0x00040EC6);

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFGUID;
typedef const GUID& REFCLSID;
bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IMalloc;
extern const IID IID_IDBInitialize;
extern const IID IID_IDBProperties;
extern const IID IID_IDBCreateSession;
extern const IID IID_IDBCreateCommand;
extern const IID IID_ICommand;
extern const IID IID_ICommandText;
extern const IID IID_IAccessor;
extern const IID IID_IColumnsInfo;
extern const IID IID_IRowset;
extern const IID IID_IErrorInfo;
extern const IID IID_IErrorRecords;
extern const IID IID_ISQLErrorInfo;
extern const IID IID_ISupportErrorInfo;
// The database provider's class, the initialization property set and the default command dialect.
extern const CLSID CLSID_SQLOLEDB;
extern const GUID DBPROPSET_DBINIT;
extern const GUID DBGUID_DEFAULT;

// Apartment and allocator.
constexpr DWORD COINIT_APARTMENTTHREADED = 2;
constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD MEMCTX_TASK = 1;
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// Initialization properties (DBPROPSET_DBINIT).
constexpr DBPROPID DBPROP_AUTH_INTEGRATED = 7;
constexpr DBPROPID DBPROP_AUTH_PASSWORD = 9;
constexpr DBPROPID DBPROP_AUTH_USERID = 12;
constexpr DBPROPID DBPROP_COMMANDTIMEOUT = 34;
constexpr DBPROPID DBPROP_INIT_DATASOURCE = 59;
constexpr DBPROPID DBPROP_INIT_PROVIDERSTRING = 160; // the driver and its options
constexpr DBPROPID DBPROP_INIT_CATALOG = 233;
constexpr DBPROPOPTIONS DBPROPOPTIONS_REQUIRED = 0;
constexpr DBPROPSTATUS DBPROPSTATUS_OK = 0;
constexpr DBPROPSTATUS DBPROPSTATUS_NOTSUPPORTED = 1;

constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 2;
constexpr DBACCESSORFLAGS DBACCESSOR_PARAMETERDATA = 4;
constexpr LCID LOCALE_INVARIANT = 0x7F;

// VARIANT: the value types the properties use.
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
struct VARIANT
{
    VARTYPE vt;
    union {
        LONG lVal;
        BSTR bstrVal;
    };
};

struct DBID
{
    GUID guid;
    uint32_t eKind;
    uintptr_t ulPropid;
};
extern const DBID DB_NULLID;

struct DBPROP
{
    DBPROPID dwPropertyID;
    DBPROPOPTIONS dwOptions;
    DBPROPSTATUS dwStatus;
    DBID colid;
    VARIANT vValue;
};
struct DBPROPSET
{
    DBPROP* rgProperties;
    ULONG cProperties;
    GUID guidPropertySet;
};

// One parameter set for a command's markers, laid out by a parameter accessor.
struct DBPARAMS
{
    void* pData;
    DBCOUNTITEM cParamSets;
    HACCESSOR hAccessor;
};

// Basic information of one error record.
struct ERRORINFO
{
    HRESULT hrError;
    DWORD dwMinor;
    CLSID clsid;
    IID iid;
    int32_t dispid;
};

struct IUnknown
{
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

struct IMalloc : IUnknown
{
    virtual void* Alloc(size_t size) = 0;
    virtual void* Realloc(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;
};

struct IDBInitialize : IUnknown
{
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Uninitialize() = 0;
};

struct IDBProperties : IUnknown
{
    // Partial acceptance gives DB_S_ERRORSOCCURRED (0x00040EDA) with the refused ones marked.
    virtual HRESULT SetProperties(ULONG propertySets, DBPROPSET* sets) = 0;
};

struct IDBCreateSession : IUnknown
{
    virtual HRESULT CreateSession(IUnknown* outer, REFIID riid, IUnknown** session) = 0;
};

struct IDBCreateCommand : IUnknown
{
    virtual HRESULT CreateCommand(IUnknown* outer, REFIID riid, IUnknown** command) = 0;
};

struct ICommand : IUnknown
{
    // riid IID_NULL runs the command to its end; IID_IRowset gives the first result set in *rowset.
    virtual HRESULT Execute(IUnknown* outer, REFIID riid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                            IUnknown** rowset) = 0;
    // From any thread, also while Execute runs on the command's own: asks the provider to end the
    // running execution, which then fails with DB_E_CANCELED, and makes every later Execute of the
    // command fail so at once. A cancel that reaches the server before the statement does is lost:
    // callers repeat it while the execution runs.
    virtual HRESULT Cancel() = 0;
};

struct ICommandText : ICommand
{
    virtual HRESULT SetCommandText(REFGUID dialect, LPCOLESTR text) = 0;
};

struct IAccessor : IUnknown
{
    // The bindings are copied; bindStatus (optional) receives one status per binding.
    virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM count, const DBBINDING* bindings,
                                   DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS* bindStatus) = 0;
    virtual HRESULT ReleaseAccessor(HACCESSOR accessor, ULONG* refCount) = 0;
};

struct IColumnsInfo : IUnknown
{
    // The array and the strings buffer come from the task allocator; the caller frees both.
    virtual HRESULT GetColumnInfo(DBORDINAL* columns, DBCOLUMNINFO** info, OLECHAR** stringsBuffer) = 0;
};

struct IRowset : IUnknown
{
    // *rows is allocated by the task allocator when it is null on entry. DB_S_ENDOFROWSET at the end.
    virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT count, DBCOUNTITEM* obtained,
                                HROW** rows) = 0;
    virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
    virtual HRESULT ReleaseRows(DBCOUNTITEM count, const HROW* rows, void* options, ULONG* refCounts,
                                DBPROPSTATUS* rowStatus) = 0;
};

struct IErrorInfo : IUnknown
{
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
};

struct IErrorRecords : IUnknown
{
    virtual HRESULT GetRecordCount(ULONG* count) = 0;
    virtual HRESULT GetErrorInfo(ULONG record, LCID locale, IErrorInfo** info) = 0;
    virtual HRESULT GetBasicErrorInfo(ULONG record, ERRORINFO* info) = 0;
    virtual HRESULT GetCustomErrorObject(ULONG record, REFIID riid, IUnknown** object) = 0;
};

struct ISQLErrorInfo : IUnknown
{
    virtual HRESULT GetSQLInfo(BSTR* sqlState, LONG* nativeError) = 0;
};

struct ISupportErrorInfo : IUnknown
{
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

// BSTR: a wide text with its length kept in front; null is the empty text.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

// The task allocator's blocks (the same heap as IMalloc of CoGetMalloc).
void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* block, size_t size);
void CoTaskMemFree(void* block);

// The thread's error object: GetErrorInfo hands it over and clears it (S_FALSE and null when there
// is none); SetErrorInfo replaces it (null clears).
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// What the platform supplies: the apartment, the task allocator and the provider's objects, and the
// pause between two connection attempts. The default is the unixODBC provider and a real wait.
class IKyrOleDbPlatform
{
public:
    // S_OK for the thread's first call, S_FALSE after that in the same model, RPC_E_CHANGED_MODE
    // when the thread entered the other model.
    virtual HRESULT CoInitializeEx(void* reserved, DWORD model) = 0;
    virtual HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) = 0;
    // CLSID_SQLOLEDB gives the data source (IDBInitialize, IDBProperties, IDBCreateSession).
    virtual HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) = 0;
    // Pauses for the milliseconds, or less when the event (a manual-reset event handle; may be null)
    // is or becomes set.
    virtual void Sleep(DWORD milliseconds, HANDLE wake) = 0;

protected:
    virtual ~IKyrOleDbPlatform() = default;
};

// The platform in use; KyrSetOleDbPlatform installs a replacement (null restores the default) and
// returns the one that was in use. Install before any thread uses the database.
IKyrOleDbPlatform& KyrOleDbPlatform();
IKyrOleDbPlatform& KyrDefaultOleDbPlatform();
IKyrOleDbPlatform* KyrSetOleDbPlatform(IKyrOleDbPlatform* platform);

inline HRESULT CoInitializeEx(void* reserved, DWORD model) { return KyrOleDbPlatform().CoInitializeEx(reserved, model); }
inline HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) { return KyrOleDbPlatform().CoGetMalloc(context, malloc); }
inline HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object)
{
    return KyrOleDbPlatform().CoCreateInstance(clsid, outer, context, riid, object);
}

// The HRESULT of a five-character SQL state (one table for every failure of the provider).
HRESULT KyrSqlStateToHresult(const char* sqlState);

// One diagnostic of a failed provider call, as the error object's records keep it.
struct SKyrOleDbDiag
{
    HRESULT hr;
    const wchar_t* description;
    const wchar_t* source;
    const wchar_t* sqlState; // null: the record offers no SQL error information
    LONG nativeError;
};
// A new error object with the records in order (description and source of the object are those of
// the first record, or of the summary when given); one reference for the caller. For providers,
// including the tests' fake.
IErrorInfo* KyrCreateOleDbErrorObject(const wchar_t* summaryDescription, const wchar_t* summarySource,
                                      const SKyrOleDbDiag* records, ULONG count);

// The end of every QueryInterface: the interface found (null: none) with a reference added.
inline HRESULT KyrOleDbAnswer(IUnknown* found, void** object)
{
    *object = found;
    if (found == nullptr)
        return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
}

// The reference count every provider object shares: one reference at creation.
class CKyrOleDbUnknownBase
{
public:
    virtual ~CKyrOleDbUnknownBase() = default;
    ULONG AddRefBase() { return ++m_refs; }
    ULONG ReleaseBase()
    {
        ULONG refs = --m_refs;
        if (refs == 0)
            delete this;
        return refs;
    }

private:
    ULONG m_refs = 1;
};
