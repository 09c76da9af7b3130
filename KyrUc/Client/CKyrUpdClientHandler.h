#pragma once
// CKyrUpdClientHandler: base of the update handlers. Each working state of the engine is carried out by one
// handler, an IKyrEvent that the engine queues to its event-handler thread when it enters the state; HandleEvent
// runs Execute and then tells the engine that the state's work is done. Execute returns no result: success is
// returning; failure is the engine's SetErrorIsDetected before returning. A handler waits only on the thread's stop
// event, the engine's stop event and the event of what it waits for, and never holds the engine's lock while it
// waits. Handlers are shared by reference count between the start parameters and their copies; they run on the
// engine's event-handler thread only, one at a time.

#include "Utils/IKyrEvent.h"

class CKyrUpdClientEngine;
class CKyrMtEvent;

class CKyrUpdClientHandler : public IKyrEvent
{
public:
    void HandleEvent(CKyrMtEvent* threadStopEvent) override;
    virtual void Execute(CKyrMtEvent* threadStopEvent) = 0;

    // The owning engine, set each time the handler is queued; the engine outlives its queue.
    CKyrUpdClientEngine* m_engine = nullptr;

protected:
    // A zero-time look at the thread's stop event and the engine's stop event (which an error
    // sets), for handlers that walk many files: true to go on; false when either is set (logged),
    // or when the look itself failed (UNKNOWN_ERROR recorded).
    bool PollSignals(CKyrMtEvent* threadStopEvent);
};
