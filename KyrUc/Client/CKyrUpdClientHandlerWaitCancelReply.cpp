/*
 * Blocks until the stop event, the cancel reply or the time-out; the outcome is dropped, so a
 * missing reply is no error.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerWaitCancelReply.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"

void CKyrUpdClientHandlerWaitCancelReply::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(m_engine->GetCancelReplyEvent().GetHandle());
    (void)waiter.Wait(false, 3.0);
}
