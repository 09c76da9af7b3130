/*
 * Gets a TCP port forwarded to this host by a UPnP gateway and removes the forwarding again.
 * MapPort searches by up to three types and walks each device tree found, until HandleService has
 * a mapping made; true then travels back up and ends every loop on the way. One request record
 * goes down by reference and brings the external address back, while the mapped flag, port and
 * service stay in members for UnmapPort. A mapping must be removed with UnmapPort before MapPort
 * is called again and before the object is destroyed.
 */
#include "KyrUc/Client/P2P/CKyrUpdClientRouterControl.h"

#include <arpa/inet.h>
#include <cinttypes>

#include "Platform/KyrWaitable.h"
#include "Platform/Upnp/CKyrUpnpDeviceFinder.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

#define P2P_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT_P2P, __VA_ARGS__)

namespace {

const char* const kWanIpUrn = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kWanPppUrn = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* const kGatewayUrn = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The three searches, by kind: the type searched for and the service name the statistics get.
struct SSearch
{
    const char* m_typeUrn;
    const char* m_serviceName;
};
// The index is the kind passed through all the Handle methods. HandleServices switches on it and
// HandleServicesOfType takes entries 0 and 1 by number, so the order here must stay in step with
// both.
const SSearch kSearches[] = {
    {kWanIpUrn, "WANIPConnection:1"},
    {kWanPppUrn, "WANPPPConnection:1"},
    {kGatewayUrn, "InternetGatewayDevice:1"},
};

const char* const kMappingDescription = "Orvane updater";

// The %x format takes an unsigned value; a negative code prints as its 32-bit pattern, so -1 gives
// 0xffffffff.
unsigned Hex(int32_t result) { return static_cast<uint32_t>(result); }

bool StopIsSignalled(CKyrMtEvent* stopEvent)
{
    // A time-out of 0 makes this a poll that does not block; without an event there is no stop.
    return stopEvent != nullptr && KyrWaitForSingleObject(stopEvent->GetHandle(), 0) == WAIT_OBJECT_0;
}

} // namespace

// Nothing is unmapped here, so a mapping still held at this point would be left on the router.
CKyrUpdClientRouterControl::~CKyrUpdClientRouterControl() { KyrAssert(!m_portIsMapped); }

// mapped and stopSeen are set on every path, externalIp and externalPort only after a mapping. A
// search that fails, or that finds no service accepting the port, just leads to the next one.
void CKyrUpdClientRouterControl::MapPort(const std::string& localIp, int port, bool& mapped, std::string& externalIp,
                                         int& externalPort, CKyrMtEvent* stopEvent, bool& stopSeen)
{
    P2P_LOG(KYR_LOG_LINE, "MapPort: localIp: %s, localPort: %i", localIp.c_str(), port);
    mapped = false;
    stopSeen = false;
    // A second mapping would overwrite m_service and m_mappedPort, which are all that UnmapPort
    // has to delete the first.
    KyrAssert(!m_portIsMapped);

    SRequest request;
    request.m_localIp = localIp;
    request.m_port = port;
    // One finder for the three searches, so that a gateway's description is read once.
    CKyrUpnpDeviceFinder finder;
    bool done = false;
    for (int kind = 0; kind < 3 && !done; ++kind) {
        // The event is looked at only between searches. A stop that comes during the last one
        // leaves stopSeen false, so the caller learns of it only from the event itself.
        if (StopIsSignalled(stopEvent)) {
            P2P_LOG(KYR_LOG_LINE, "Stop signal is detected");
            stopSeen = true;
            return;
        }
        TDevices devices;
        if (Find(finder, kSearches[kind].m_typeUrn, devices))
            done = HandleDevices(devices, kind, request);
    }
    if (done) {
        mapped = true;
        externalPort = m_mappedPort;
        externalIp = request.m_externalIp;
    }
}

bool CKyrUpdClientRouterControl::Find(CKyrUpnpDeviceFinder& finder, const char* typeUrn, TDevices& devices)
{
    P2P_LOG(KYR_LOG_LINE, "Find: %s", typeUrn);
    int32_t result = finder.FindByType(typeUrn, devices);
    // Skipped descriptions are logged even if the search succeeds: one unreadable gateway does not
    // spoil the others. Only the result below decides.
    for (const auto& skipped : finder.Skipped())
        P2P_LOG(KYR_LOG_ERROR, "Gateway description skipped: %s, 0x%08x", skipped.m_url.c_str(), Hex(skipped.m_result));
    if (result != KYR_UPNP_OK) {
        P2P_LOG(KYR_LOG_ERROR, "FindByType() failed: 0x%08x", Hex(result));
        return false;
    }
    P2P_LOG(KYR_LOG_LINE, "FindByType() succeeded");
    return true;
}

// Serves both the devices of a search and the children of a device, and stops at the first
// mapping. An empty list gives false.
bool CKyrUpdClientRouterControl::HandleDevices(const TDevices& devices, int kind, SRequest& request)
{
    P2P_LOG(KYR_LOG_LINE, "Handle devices, svcType: %i", kind);
    P2P_LOG(KYR_LOG_LINE, "Num devices: %i", static_cast<int>(devices.size()));
    for (const auto& device : devices)
        if (HandleDevice(*device, kind, request))
            return true;
    return false;
}

bool CKyrUpdClientRouterControl::HandleDevice(const CKyrUpnpDevice& device, int kind, SRequest& request)
{
    P2P_LOG(KYR_LOG_LINE, "Handle device, svcType: %i", kind);
    // The texts are wide strings, hence the %ls in the loop.
    const std::pair<const char*, const std::wstring&> properties[] = {
        {"Description", device.Description()},   {"FriendlyName", device.FriendlyName()},
        {"ManufacturerName", device.ManufacturerName()}, {"ModelName", device.ModelName()},
        {"ModelNumber", device.ModelNumber()},   {"SerialNumber", device.SerialNumber()},
        {"Type", device.Type()},                 {"UniqueDeviceName", device.UniqueDeviceName()},
        {"UPC", device.Upc()},
    };
    for (const auto& property : properties)
        P2P_LOG(KYR_LOG_LINE, "INFO: %s: %ls", property.first, property.second.c_str());
    P2P_LOG(KYR_LOG_LINE, "INFO: isRootDevice: %i", device.IsRootDevice() ? 1 : 0);
    P2P_LOG(KYR_LOG_LINE, "INFO: hasChildren: %i", device.HasChildren() ? 1 : 0);

    // Every device examined overwrites the record; a mapping records its own device and service
    // (HandleServicesOfType), whichever search found them.
    RecordDevice(device, kSearches[kind].m_serviceName);

    // The device's own services come before its children, and a mapping made here ends the walk.
    if (HandleServices(device, kind, request))
        return true;
    // In a UPnP gateway the connection service usually sits in a nested device and not in the
    // root, so a search by gateway type depends on this descent.
    if (!device.HasChildren())
        return false;
    // Depth first; the description parser bounds the depth of the tree.
    P2P_LOG(KYR_LOG_LINE, "Handle child devices");
    return HandleDevices(device.Children(), kind, request);
}

bool CKyrUpdClientRouterControl::HandleServices(const CKyrUpnpDevice& device, int kind, SRequest& request)
{
    switch (kind) {
    case 0: return HandleServicesOfType(device, kind, kWanIpUrn, request);
    case 1: return HandleServicesOfType(device, kind, kWanPppUrn, request);
    // A search by gateway type says nothing of the connection service, so both types are tried.
    // The second is asked only if the first gave no mapping.
    default:
        return HandleServicesOfType(device, kind, kWanIpUrn, request)
               || HandleServicesOfType(device, kind, kWanPppUrn, request);
    }
}

bool CKyrUpdClientRouterControl::HandleServicesOfType(const CKyrUpnpDevice& device, int kind, const char* neededUrn,
                                                      SRequest& request)
{
    P2P_LOG(KYR_LOG_LINE, "Handle services, svcType: %i, neededUrn: %s", kind, neededUrn);
    P2P_LOG(KYR_LOG_LINE, "Num services: %i", static_cast<int>(device.Services().size()));
    // A matching service that refuses the mapping does not end the loop; the next one is tried.
    for (const auto& service : device.Services()) {
        P2P_LOG(KYR_LOG_LINE, "Found service type: %s", service->ServiceTypeIdentifier().c_str());
        // Exact and case-sensitive: a later version of the service is not taken.
        if (service->ServiceTypeIdentifier() == neededUrn && HandleService(service, kind, request)) {
            // Replaces what HandleDevice recorded. With kind 2 and a PPP service,
            // "InternetGatewayDevice:1" becomes "WANPPPConnection:1". The walk ends here, so no
            // later device overwrites it. The std::string makes this a comparison of text, not of
            // pointers.
            RecordDevice(device, neededUrn == std::string(kWanIpUrn) ? kSearches[0].m_serviceName
                                                                     : kSearches[1].m_serviceName);
            return true;
        }
    }
    return false;
}

void CKyrUpdClientRouterControl::RecordDevice(const CKyrUpnpDevice& device, const char* serviceName)
{
    // Stays true once any device was examined, even if no mapping follows.
    m_upnpInfo.m_upnpDeviceIsFound = true;
    m_upnpInfo.m_upnpDeviceDescription = device.Description();
    m_upnpInfo.m_upnpDeviceFriendlyName = device.FriendlyName();
    m_upnpInfo.m_upnpDeviceManufacturer = device.ManufacturerName();
    m_upnpInfo.m_upnpDeviceModel = device.ModelName();
    m_upnpInfo.m_upnpService = serviceName;
}

bool CKyrUpdClientRouterControl::HandleService(const std::shared_ptr<CKyrUpnpService>& service, int kind,
                                               SRequest& request)
{
    P2P_LOG(KYR_LOG_LINE, "Handle service, svcType: %i", kind);
    (void)GetNATRSIPStatus(*service);
    // Drops an address reported by an earlier service whose mapping failed, so that it is not
    // paired with this one.
    request.m_externalIp.clear();
    // The mapping is worth making without the external address.
    (void)GetExternalIPAddress(*service, request.m_externalIp);
    if (!AddPortMapping(*service, request.m_localIp, request.m_port))
        return false;
    // The state changes only after the router has accepted the mapping, so a failure leaves
    // nothing to undo.
    m_portIsMapped = true;
    m_mappedPort = request.m_port;
    // Shared ownership keeps the service alive after MapPort's finder and device lists are gone.
    m_service = service;
    return true;
}

// Common path of the actions: true means that the call succeeded, and the callers still check the
// values in outArgs. The router's own text is logged only where the caller asks for it.
bool CKyrUpdClientRouterControl::Invoke(CKyrUpnpService& service, const char* action,
                                        const std::vector<SKyrUpnpArg>& inArgs, std::vector<std::string>& outArgs,
                                        bool logReturnText)
{
    std::string returnText;
    int32_t result = service.InvokeAction(action, inArgs, outArgs, returnText);
    if (result != KYR_UPNP_OK) {
        if (logReturnText)
            P2P_LOG(KYR_LOG_ERROR, "InvokeAction() failed: 0x%08x, retVal: %s", Hex(result), returnText.c_str());
        else
            P2P_LOG(KYR_LOG_ERROR, "InvokeAction() failed: 0x%08x", Hex(result));
        return false;
    }
    P2P_LOG(KYR_LOG_LINE, "InvokeAction() succeeded");
    return true;
}

// Serves the log only. True means that the answer could be read, not that NAT is on, and
// HandleService ignores it.
bool CKyrUpdClientRouterControl::GetNATRSIPStatus(CKyrUpnpService& service)
{
    P2P_LOG(KYR_LOG_LINE, "GetNATRSIPStatus");
    std::vector<std::string> out;
    if (!Invoke(service, "GetNATRSIPStatus", {}, out, false))
        return false;
    // The wanted value is the second of the answer, so fewer than two values cannot be used.
    if (out.size() < 2) {
        P2P_LOG(KYR_LOG_ERROR, "SafeArrayGetElement(NATEnabled) failed: 0x%08x", Hex(KYR_UPNP_E_BAD_ANSWER));
        return false;
    }
    // A SOAP boolean.
    const std::string& value = out[1];
    bool isTrue = value == "1" || value == "true" || value == "yes";
    // The spellings are case-sensitive: "True" matches neither group and is reported as
    // unexpected.
    if (!isTrue && value != "0" && value != "false" && value != "no") {
        P2P_LOG(KYR_LOG_ERROR, "Unexpected NATEnabled value: %s", value.c_str());
        return false;
    }
    P2P_LOG(KYR_LOG_LINE, "NATEnabled: %i", isTrue ? 1 : 0);
    return true;
}

// A failed call or an answer without values leaves externalIp as it was, an unusable value clears
// it. HandleService empties it beforehand, so each failure ends with an empty address.
bool CKyrUpdClientRouterControl::GetExternalIPAddress(CKyrUpnpService& service, std::string& externalIp)
{
    P2P_LOG(KYR_LOG_LINE, "GetExternalIPAddress");
    std::vector<std::string> out;
    if (!Invoke(service, "GetExternalIPAddress", {}, out, false))
        return false;
    if (out.empty()) {
        P2P_LOG(KYR_LOG_ERROR, "SafeArrayGetElement(ExternalIPAddress) failed: 0x%08x", Hex(KYR_UPNP_E_BAD_ANSWER));
        return false;
    }
    if (out[0].empty()) {
        externalIp.clear();
        P2P_LOG(KYR_LOG_ERROR, "Empty external IP is returned");
        return false;
    }
    // The address goes to the update server, which hands it to other launchers: only an IPv4 address
    // in dotted form is taken from the router.
    in_addr address;
    // inet_pton returns 1 only for a valid dotted IPv4 text; a host name or an IPv6 text gives 0.
    // The binary form is not used further.
    if (inet_pton(AF_INET, out[0].c_str(), &address) != 1) {
        externalIp.clear();
        P2P_LOG(KYR_LOG_ERROR, "Failed to convert IP: %s", out[0].c_str());
        return false;
    }
    externalIp = out[0];
    P2P_LOG(KYR_LOG_LINE, "External IP: %s", externalIp.c_str());
    return true;
}

bool CKyrUpdClientRouterControl::AddPortMapping(CKyrUpnpService& service, const std::string& localIp, int port)
{
    P2P_LOG(KYR_LOG_LINE, "AddPortMapping, port: %i, internalClient: %s", port, localIp.c_str());
    // One text serves as external and internal port: 4120 is forwarded to 4120 on localIp.
    std::string portText = CKyrStrConversion::Itoa(port);
    // Any remote host, no expiry.
    std::vector<SKyrUpnpArg> in = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", portText},
        {"NewProtocol", "TCP"},
        {"NewInternalPort", portText},
        {"NewInternalClient", localIp},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", kMappingDescription},
        {"NewLeaseDuration", "0"},
    };
    std::vector<std::string> out;
    return Invoke(service, "AddPortMapping", in, out, true);
}

bool CKyrUpdClientRouterControl::DeletePortMapping(CKyrUpnpService& service, int port)
{
    P2P_LOG(KYR_LOG_LINE, "DeletePortMapping, port: %i", port);
    // Remote host, external port and protocol name the mapping to delete, so they must equal what
    // AddPortMapping sent.
    std::vector<SKyrUpnpArg> in = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", CKyrStrConversion::Itoa(port)},
        {"NewProtocol", "TCP"},
    };
    std::vector<std::string> out;
    return Invoke(service, "DeletePortMapping", in, out, true);
}

void CKyrUpdClientRouterControl::UnmapPort()
{
    // Without a mapping there is nothing to do, so a repeated call has no effect.
    if (!m_portIsMapped)
        return;
    KyrAssert(m_service != nullptr);
    // A failed deletion is only logged: the mapping stays on the router until the router drops it.
    if (m_service != nullptr)
        (void)DeletePortMapping(*m_service, m_mappedPort);
    // The record is cleared whether or not the router deleted the mapping. The deletion is
    // therefore not tried again, and MapPort and the destructor find the flag down.
    m_service.reset();
    m_mappedPort = 0;
    m_portIsMapped = false;
}
