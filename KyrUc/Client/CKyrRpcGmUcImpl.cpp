#include "KyrUc/Client/CKyrRpcGmUcImpl.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "Utils/IKyrLog.h"

bool CKyrRpcGmUcImpl::GetServersReply(CKyrUpdNodeGm* sender, std::string rcHost, int rcPort, std::string ssHost,
                                      int ssPort, std::string csHost, int csPort, int gamePipeNumber,
                                      std::string gamePipeText)
{
    KYR_LOG(KYR_LOG_LINE, "GetServersReply from Gm: Rc=%s:%d, Ss=%s:%d, Cs=%s:%d", rcHost.c_str(), rcPort,
            ssHost.c_str(), ssPort, csHost.c_str(), csPort);
    auto event = std::make_unique<CKyrUcNetEvent>(CKyrUcNetEvent::KIND_GET_SERVERS_REPLY);
    event->m_rcHost = rcHost;
    event->m_rcPort = rcPort;
    event->m_ssHost = ssHost;
    event->m_ssPort = ssPort;
    event->m_csHost = csHost;
    event->m_csPort = csPort;
    event->m_gamePipeNumber = gamePipeNumber;
    event->m_gamePipeText = gamePipeText;
    (void)CKyrUcNetEvent::PostToDialog(m_mainDlg, std::move(event));
    return true;
}
