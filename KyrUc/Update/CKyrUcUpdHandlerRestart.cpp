/*
 * Logs a line and posts an event without data; no restart is done here.
 */
#include "KyrUc/Update/CKyrUcUpdHandlerRestart.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "Utils/IKyrLog.h"

void CKyrUcUpdHandlerRestart::Execute(CKyrMtEvent*)
{
    KYR_LOG(KYR_LOG_LINE, "CKyrUcUpdHandlerRestart");
    (void)CKyrUcNetEvent::PostToDialog(std::make_unique<CKyrUcNetEvent>(CKyrUcNetEvent::kEvtRestart));
}
