#pragma once
// CKyrEventHandlerThread: runs queued IKyrEvent objects one at a time, in queue order, until told to
// stop. Every event queued before the stop is handled first. The queue is owned by the creator,
// which must outlive the thread and empties the queue after Stop.

#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtSafeList.h"
#include "Utils/CKyrMtThread.h"
#include "Utils/IKyrEvent.h"

class CKyrEventHandlerThread : public CKyrMtThread
{
public:
    typedef CKyrMtSafeList<CKyrSmartPtr<IKyrEvent>> CQueue;

    // queue: must have a not-empty event.
    explicit CKyrEventHandlerThread(CQueue* queue);
    ~CKyrEventHandlerThread() override;

    uint32_t Run() override;
    // Sets the stop event and waits for the thread to end. Called on the handler thread itself (by an
    // event), it only sets the event and returns, since the thread cannot wait for itself.
    void Stop();

    CKyrSmartPtr<CKyrMtEvent> GetStopEvent() const { return m_stopEvent; }

private:
    CQueue* m_queue;
    CKyrSmartPtr<CKyrMtEvent> m_stopEvent;
    // The event being or last handled; touched by the handler thread only.
    CKyrSmartPtr<IKyrEvent> m_currentEvent;
};
