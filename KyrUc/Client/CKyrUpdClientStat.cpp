/*
 * Collects figures about one run and copies them out on request. The UPnP flag and record are
 * written and read as a pair under the lock, so a reader never gets the flag of one search with
 * the device of another.
 */
#include "KyrUc/Client/CKyrUpdClientStat.h"

#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

CKyrUpdClientStat::CKyrUpdClientStat() : m_lock(CKyrMtCriticalSection::Create()) {}

void CKyrUpdClientStat::ResetFull()
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Reset");
    ResetForReconnect();
}

void CKyrUpdClientStat::ResetForReconnect()
{
    KYR_MONITORED_LOCK(m_lock);
    // The lock does not hold back writers of these two atomics; a value stored during the reset
    // may survive it.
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

void CKyrUpdClientStat::CollectUpdaterInfo(CKyrRpcArgs::CUsUpdaterInfo& info)
{
    KYR_MONITORED_LOCK(m_lock);
    info.m_p2pAcceptLimitAtStart = m_p2pAcceptLimitAtStart;
    info.m_p2pAcceptStableAtEnd = m_p2pAcceptStableAtEnd;
    info.m_upnpIsUsed = m_upnpIsUsed;
    // Without UPnP the device fields of info keep what the caller had in them.
    if (!m_upnpIsUsed)
        return;
    info.m_upnpDeviceIsFound = m_upnpInfo.m_upnpDeviceIsFound;
    info.m_upnpDeviceDescription = m_upnpInfo.m_upnpDeviceDescription;
    info.m_upnpDeviceFriendlyName = m_upnpInfo.m_upnpDeviceFriendlyName;
    info.m_upnpDeviceManufacturer = m_upnpInfo.m_upnpDeviceManufacturer;
    info.m_upnpDeviceModel = m_upnpInfo.m_upnpDeviceModel;
    info.m_upnpService = m_upnpInfo.m_upnpService;
}
