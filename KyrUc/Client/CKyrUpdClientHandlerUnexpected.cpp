/*
 * Logs the call and records an unknown error with the engine, so a run that gets here fails.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerUnexpected.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

void CKyrUpdClientHandlerUnexpected::Execute(CKyrMtEvent* threadStopEvent)
{
    KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Unexpected handler is called");
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
}
