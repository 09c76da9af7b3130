#pragma once
// CKyrMtEvent: a kernel event, manual or auto reset, created not signalled. Owns its handle.
// Set and Reset may be called from any thread; the handle is for waits (CKyrMtWaiter).

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtEvent : public CKyrRefTarget
{
public:
    explicit CKyrMtEvent(bool manualReset);
    ~CKyrMtEvent() override;
    CKyrMtEvent(const CKyrMtEvent&) = delete;
    CKyrMtEvent& operator=(const CKyrMtEvent&) = delete;

    // A failed set is logged ("Failed to set event: %i"); the caller goes on.
    void Set();
    void Reset();
    HANDLE GetHandle() const { return m_event; }

private:
    HANDLE m_event;
};
