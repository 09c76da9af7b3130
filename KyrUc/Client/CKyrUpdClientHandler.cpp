#include "KyrUc/Client/CKyrUpdClientHandler.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"

void CKyrUpdClientHandler::HandleEvent(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine* engine = m_engine;
    if (engine == nullptr)
        return;
    // A handler left in the queue when the engine began to stop does no work: it could otherwise
    // reopen what the shutdown has just closed.
    if (!engine->IsStopping())
        Execute(threadStopEvent);
    engine->HandlerIsFinished();
}
