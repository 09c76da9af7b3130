#include "KyrUc/Client/CKyrUpdClientStat.h"

#include "Utils/IKyrLog.h"
#include "Utils/KyrLogDefs.h"

CKyrUpdClientStat::CKyrUpdClientStat() : m_lock(CKyrMtCriticalSection::Create()) {}

void CKyrUpdClientStat::ResetFull()
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Reset");
    ResetForReconnect();
}

void CKyrUpdClientStat::ResetForReconnect()
{
    KYR_MONITORED_LOCK(m_lock);
    m_p2pAcceptLimitAtStart = 0;
    m_p2pAcceptStableAtEnd = 0;
    m_upnpIsUsed = false;
    m_upnpInfo = SKyrUpnpInfo();
}

void CKyrUpdClientStat::SetUpnpInfo(bool upnpIsUsed, const SKyrUpnpInfo& info)
{
    KYR_MONITORED_LOCK(m_lock);
    m_upnpIsUsed = upnpIsUsed;
    m_upnpInfo = info;
}

void CKyrUpdClientStat::GetUpnpInfo(bool& upnpIsUsed, SKyrUpnpInfo& info)
{
    KYR_MONITORED_LOCK(m_lock);
    upnpIsUsed = m_upnpIsUsed;
    info = m_upnpInfo;
}
