#pragma once
// CKyrMtSharedMemory: a named 4-byte shared-memory block through which processes of the same user
// exchange a value (the launcher's master publishes its process id to its renderer children).
// Create makes or joins the block read-write; Open joins an existing one read-only; Map gives views
// of it. Reference counted; every member may be called from any thread (one unmonitored lock).

#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtSharedMemory : public CKyrRefTarget
{
public:
    // Access codes fixed by Create (2) and Open (1); 3 and 4 add execute rights.
    enum : int {
        ACCESS_READ = 1,
        ACCESS_READ_WRITE = 2,
        ACCESS_EXECUTE_READ = 3,
        ACCESS_EXECUTE_READ_WRITE = 4,
    };

    CKyrMtSharedMemory();
    ~CKyrMtSharedMemory() override;

    // True also when the block existed: GetLastError then reads ERROR_ALREADY_EXISTS.
    [[nodiscard]] bool Create(const std::wstring& name);
    [[nodiscard]] bool Open(const std::wstring& name);
    // A view of the 4 bytes, or null.
    void* Map();
    [[nodiscard]] bool Unmap(void* view);
    // Unmaps the views still mapped and closes the block.
    void Close();

    // The last error of the latest create, open or close.
    DWORD GetLastError() const;

private:
    bool Prepare(int accessCode);

    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Guarded by m_lock.
    std::vector<void*> m_views;
    int m_accessCode = 0;
    DWORD m_lastError = 0;
    HANDLE m_mapping = nullptr;
};
