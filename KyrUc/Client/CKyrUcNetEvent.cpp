#include "KyrUc/Client/CKyrUcNetEvent.h"

#include "Utils/IKyrLog.h"

bool CKyrUcNetEvent::PostToDialog(IKyrUcDialog* mainDlg, std::unique_ptr<CKyrUcNetEvent> event)
{
    if (mainDlg == nullptr) {
        KyrAssert(mainDlg != NULL);
        return false;
    }
    mainDlg->PostNetEvent(std::move(event));
    return true;
}
