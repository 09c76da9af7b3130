#include "KyrUc/Client/CKyrUpdClientHandlerDeleteUnknownFiles.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrLogDefs.h"

void CKyrUpdClientHandlerDeleteUnknownFiles::Execute(CKyrMtEvent* threadStopEvent)
{
    KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Handler is not available in this build: DeleteUnknownFiles");
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
}
