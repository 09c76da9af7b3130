#pragma once
// CKyrUpdClientRouterControl: asks the home router to forward the P2P listening port to this host
// (UPnP: a WANIPConnection:1 or WANPPPConnection:1 service found by three searches), and removes that
// mapping at the end of the P2P run. It also keeps what it learned about the router (SKyrUpnpInfo) for
// the engine's statistics. A member of the P2P core; only the P2P thread calls it. MapPort blocks
// while it searches (bounded by the SSDP delay and the HTTP time-outs) and polls the stop event
// before each search.

#include <memory>
#include <string>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientStat.h"
#include "KyrUc/Client/P2P/IKyrUpdClientRouterControl.h"

class CKyrMtEvent;
class CKyrUpnpDevice;
class CKyrUpnpDeviceFinder;
class CKyrUpnpService;
struct SKyrUpnpArg;

class CKyrUpdClientRouterControl : public IKyrUpdClientRouterControl
{
public:
    CKyrUpdClientRouterControl() = default;
    // The owner must have called UnmapPort.
    ~CKyrUpdClientRouterControl() override;
    CKyrUpdClientRouterControl(const CKyrUpdClientRouterControl&) = delete;
    CKyrUpdClientRouterControl& operator=(const CKyrUpdClientRouterControl&) = delete;

    // Maps TCP port (external = internal) to localIp. mapped tells whether it did; externalIp (what
    // the router reported, possibly empty) and externalPort mean something only then. stopSeen: the
    // stop event (may be null) was found signalled before a search, and nothing was mapped.
    void MapPort(const std::string& localIp, int port, bool& mapped, std::string& externalIp, int& externalPort,
                 CKyrMtEvent* stopEvent, bool& stopSeen) override;
    // Deletes the mapping MapPort made, if any.
    void UnmapPort() override;

    // After a mapping: the device that holds the mapped service and that service's type, whichever
    // search found it; else what the last examined gateway device reported.
    SKyrUpnpInfo GetUpnpInfo() override { return m_upnpInfo; }

private:
    typedef std::vector<std::shared_ptr<CKyrUpnpDevice>> TDevices;

    // What one MapPort call maps, and the external address found on the way.
    struct SRequest
    {
        std::string m_localIp;
        int m_port = 0;
        std::string m_externalIp;
    };

    bool Find(CKyrUpnpDeviceFinder& finder, const char* typeUrn, TDevices& devices);
    bool HandleDevices(const TDevices& devices, int kind, SRequest& request);
    bool HandleDevice(const CKyrUpnpDevice& device, int kind, SRequest& request);
    bool HandleServices(const CKyrUpnpDevice& device, int kind, SRequest& request);
    bool HandleServicesOfType(const CKyrUpnpDevice& device, int kind, const char* neededUrn, SRequest& request);
    bool HandleService(const std::shared_ptr<CKyrUpnpService>& service, int kind, SRequest& request);
    // The device's description with the service name into the information record.
    void RecordDevice(const CKyrUpnpDevice& device, const char* serviceName);

    // The actions; each logs its failure.
    bool Invoke(CKyrUpnpService& service, const char* action, const std::vector<SKyrUpnpArg>& inArgs,
                std::vector<std::string>& outArgs, bool logReturnText);
    bool GetNATRSIPStatus(CKyrUpnpService& service);
    bool GetExternalIPAddress(CKyrUpnpService& service, std::string& externalIp);
    bool AddPortMapping(CKyrUpnpService& service, const std::string& localIp, int port);
    bool DeletePortMapping(CKyrUpnpService& service, int port);

    // P2P thread only.
    bool m_portIsMapped = false;
    int m_mappedPort = 0;
    // The connection service of the mapping, kept for its deletion.
    std::shared_ptr<CKyrUpnpService> m_service;
    SKyrUpnpInfo m_upnpInfo;
};
