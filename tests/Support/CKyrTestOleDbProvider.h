#pragma once
// CKyrTestOleDbProvider: a database platform for tests. It records every pause instead of sleeping
// and either passes the rest to the real (unixODBC) provider or, in fake mode, answers with its own
// objects, failing one named step with E_FAIL and leaving the error object the test chose (none,
// zero records, or three records, optionally the second unreadable). The fake data source keeps the
// properties it was given. A fake command's execution fails unless the test lets it succeed; it may
// advance the test clock first (a slow statement). A successful query gives a rowset of one int
// column "id" with the rows 1..m_rows. Installed for the lifetime of the object; the test's thread only.

#include <string>
#include <vector>

#include "Platform/KyrOleDbCom.h"

class CKyrTestOleDbProvider : public IKyrOleDbPlatform
{
public:
    enum EStep
    {
        STEP_NONE,
        STEP_APARTMENT,
        STEP_ALLOCATOR,
        STEP_CREATE,
        STEP_SET_PROPERTIES, // refused as a whole
        STEP_INITIALIZE,     // the first m_initializeFailures calls
        STEP_UNINITIALIZE,
        STEP_SESSION,
        STEP_COMMAND,
        STEP_ACCESSOR,
        STEP_COLUMN_INFO,
        STEP_ROW_ACCESSOR, // the rowset's CreateAccessor
        STEP_FETCH,        // GetNextRows after the m_rows rows
    };
    enum EErrorObject
    {
        ERRORS_NONE,        // no error object on the thread
        ERRORS_NO_RECORDS,  // a summary without records
        ERRORS_THREE,       // three records, states 42000, 22001, 08S01
        ERRORS_UNREADABLE,  // three records, the second's error object unreadable
    };
    static constexpr HRESULT FAILURE = E_FAIL;

    // fake: answer with the fake objects; otherwise pass through to the real provider.
    explicit CKyrTestOleDbProvider(bool fake);
    ~CKyrTestOleDbProvider() override;

    EStep m_failStep = STEP_NONE;
    int m_initializeFailures = 1;
    EErrorObject m_errors = ERRORS_THREE;
    // What the apartment step answers when it does not fail.
    HRESULT m_apartmentResult = S_OK;

    // Execution of a fake command: succeeds or fails (Fail); advances the test clock by the seconds.
    bool m_executeSucceeds = false;
    double m_executeSeconds = 0.0;
    int m_executeCalls = 0;
    // Rows of a fake rowset before its end (or before the fetch fails).
    int m_rows = 0;

    // Pauses asked for, in milliseconds.
    std::vector<DWORD> m_pauses;
    // Properties the last fake data source was given (property id, text or number as text).
    std::vector<std::pair<DBPROPID, std::wstring>> m_properties;
    int m_initializeCalls = 0;
    int m_uninitializeCalls = 0;

    // Leaves the chosen error object on the thread and returns FAILURE.
    HRESULT Fail();

    HRESULT CoInitializeEx(void* reserved, DWORD model) override;
    HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) override;
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) override;
    void Sleep(DWORD milliseconds, HANDLE) override { m_pauses.push_back(milliseconds); }

private:
    bool m_fake;
    IKyrOleDbPlatform* m_previous;
};

// A fake rowset whose column information fails or gives one column, for GetColumnInfo; one reference.
IUnknown* KyrTestCreateFakeRowset(CKyrTestOleDbProvider& provider);
