#include "KyrUc/Client/CKyrUpdClientHandlerDownloadInfo.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"

void CKyrUpdClientHandlerDownloadInfo::Execute(CKyrMtEvent* threadStopEvent)
{
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR); // PENDING argument catalogue
}
