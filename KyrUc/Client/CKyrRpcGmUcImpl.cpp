#include "KyrUc/Client/CKyrRpcGmUcImpl.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

bool CKyrRpcGmUcImpl::GetServersReply(CKyrUpdNodeGm* sender, std::string rcHost, int rcPort, std::string ssHost,
                                      int ssPort, std::string csHost, int csPort, int gamePipeNumber,
                                      std::string gamePipeText)
{
    KYR_LOG(KYR_LOG_LINE, "GetServersReply from Gm: Rc=%s:%d, Ss=%s:%d, Cs=%s:%d", KyrLogText(rcHost, KYR_LOG_ADDRESS_BYTES).c_str(),
            rcPort, KyrLogText(ssHost, KYR_LOG_ADDRESS_BYTES).c_str(), ssPort, KyrLogText(csHost, KYR_LOG_ADDRESS_BYTES).c_str(), csPort);
    (void)CKyrUcNetEvent::PostToDialog(
        CKyrUcNetEvent::Servers(rcHost, rcPort, ssHost, ssPort, csHost, csPort, gamePipeNumber, gamePipeText));
    return true;
}
