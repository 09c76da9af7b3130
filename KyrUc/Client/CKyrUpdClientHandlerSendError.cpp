#include "KyrUc/Client/CKyrUpdClientHandlerSendError.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"

void CKyrUpdClientHandlerSendError::Execute(CKyrMtEvent* threadStopEvent)
{
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR); // PENDING argument catalogue
}
