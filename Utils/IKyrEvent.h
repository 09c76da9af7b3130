#pragma once
// IKyrEvent: a reference-counted unit of work, queued to an event-handler thread and run there.

#include "Utils/CKyrRefTarget.h"

class CKyrMtEvent;

struct IKyrEvent : public CKyrRefTarget
{
    // Runs on the handler thread; stopEvent is the thread's stop event, set when the thread is asked
    // to stop, for work that wants to return early.
    virtual void HandleEvent(CKyrMtEvent* stopEvent) = 0;
};
