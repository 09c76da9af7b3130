/*
 * Holds the engine's handler thread between the question to the player and the installer of the
 * base class.
 */
#include "KyrUc/Update/CKyrUcUpdHandlerInstallRedist.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"

// The event stays set once signalled, so an answer given before the wait begins is not lost.
CKyrUcUpdHandlerInstallRedist::CKyrUcUpdHandlerInstallRedist() : m_event(true) {}

void CKyrUcUpdHandlerInstallRedist::Execute(CKyrMtEvent* threadStopEvent)
{
    if (!IsInstallRequired())
        return;
    (void)CKyrUcNetEvent::PostToDialog(std::make_unique<CKyrUcNetEvent>(CKyrUcNetEvent::kEvtInstallRedist));
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(m_engine->GetStopEvent().GetHandle());
    waiter.Add(m_event.GetHandle());
    // The result follows the order of the Add calls above; keep both in step.
    switch (waiter.Wait(false, 1e10)) {
    case 0:
    case 1:
        return;
    case 2:
        CKyrUpdClientHandlerInstallRedist::Execute(threadStopEvent);
        return;
    default:
        m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
}

void CKyrUcUpdHandlerInstallRedist::Signal() { m_event.Set(); }
