#pragma once
// CKyrUcSharedPid: the master launcher's process id in named shared memory, published by the
// master for its renderer children, which read it to watch their master. 4 bytes in the machine's
// byte order. Every member takes the object's lock, so any thread may call it.

#include <cstdint>

#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtSharedMemory.h"

class CKyrUcSharedPid : public CKyrMtSharedMemory
{
public:
    static constexpr const wchar_t* NAME = L"OrvaneQelMasterRendererPidMessage";

    CKyrUcSharedPid();

    // Creates (master) or opens (child) the block and maps it; true at once when already mapped.
    [[nodiscard]] bool Create();
    [[nodiscard]] bool Open();
    // Writes the id when mapped.
    void SetPid(uint32_t processId);
    // The id when mapped, else 0.
    uint32_t GetPid();

private:
    bool MapWith(bool create);

    CKyrSmartPtr<CKyrMtCriticalSection> m_pidLock;
    // Guarded by m_pidLock; owned by the base's table of views.
    uint32_t* m_view = nullptr;
};
