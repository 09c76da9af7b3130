#pragma once
// CKyrUpdClientStat: what the update server is told about the peer-to-peer side of one run: the
// accept figures of the P2P core and the result of the UPnP search on the home router. A member of
// the engine, which copies it into the updater information of a crash-dump upload.
// The P2P core writes the two counters directly on the P2P thread while the engine reads and resets
// them on its own threads, so they are atomic; the UPnP record is guarded by m_lock. Any thread.

#include <atomic>
#include <string>

#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrMtCriticalSection.h"

// The outcome of the UPnP device search.
struct SKyrUpnpInfo
{
    bool m_upnpDeviceIsFound = false;
    std::wstring m_upnpDeviceDescription;
    std::wstring m_upnpDeviceFriendlyName;
    std::wstring m_upnpDeviceManufacturer;
    std::wstring m_upnpDeviceModel;
    std::string m_upnpService;
};

class CKyrUpdClientStat
{
public:
    CKyrUpdClientStat();
    CKyrUpdClientStat(const CKyrUpdClientStat&) = delete;
    CKyrUpdClientStat& operator=(const CKyrUpdClientStat&) = delete;

    void ResetFull();
    void ResetForReconnect();
    void SetUpnpInfo(bool upnpIsUsed, const SKyrUpnpInfo& info);

    // Copies the two counters and whether UPnP was used into info, and the device found only when it
    // was; the other fields of info are the engine's.
    void CollectUpdaterInfo(CKyrRpcArgs::CUsUpdaterInfo& info);

    // Written by the P2P core: the accept limit when its run starts, the stable accept value when it
    // ends.
    std::atomic<int> m_p2pAcceptLimitAtStart{0};
    std::atomic<int> m_p2pAcceptStableAtEnd{0};

private:
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Guarded by m_lock.
    bool m_upnpIsUsed = false;
    SKyrUpnpInfo m_upnpInfo;
};
