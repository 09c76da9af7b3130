/*
 * Posts one event without data and ignores whether the window got it.
 */
#include "KyrUc/Update/CKyrUcUpdHandlerFinished.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"

void CKyrUcUpdHandlerFinished::Execute(CKyrMtEvent*)
{
    (void)CKyrUcNetEvent::PostToDialog(std::make_unique<CKyrUcNetEvent>(CKyrUcNetEvent::kEvtUpdateFinished));
}
