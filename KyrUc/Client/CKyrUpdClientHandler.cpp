#include "KyrUc/Client/CKyrUpdClientHandler.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"

void CKyrUpdClientHandler::HandleEvent(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine* engine = m_engine;
    if (engine == nullptr)
        return;
    // A handler left in the queue when the engine began to stop does no work: it could otherwise
    // reopen what the shutdown has just closed.
    if (!engine->IsStopping()) {
        // A failure an earlier step met and let pass (a work copy not there yet) is not this step's:
        // a cause the step reports names what failed in it.
        (void)CKyrFile::TakeLastFailure();
        Execute(threadStopEvent);
    }
    engine->HandlerIsFinished();
}

bool CKyrUpdClientHandler::PollSignals(CKyrMtEvent* threadStopEvent)
{
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(m_engine->GetStopEvent().GetHandle());
    switch (waiter.Wait(false, 0.0)) {
    case 0:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Stop signal is detected");
        return false;
    case 1:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Error signal is detected");
        return false;
    case WAIT_TIMEOUT:
        return true;
    default:
        m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return false;
    }
}
