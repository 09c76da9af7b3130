/*
 * Passes the error the engine holds to the window and ignores whether posting worked.
 */
#include "KyrUc/Update/CKyrUcUpdHandlerError.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"

void CKyrUcUpdHandlerError::Execute(CKyrMtEvent*)
{
    (void)CKyrUcNetEvent::PostToDialog(CKyrUcNetEvent::UpdateError(m_engine->GetError()));
}
