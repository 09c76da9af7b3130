#pragma once
// The UPnP control point: what the router control needs to find an Internet gateway on the home
// network and to call actions on its connection services. Devices are found by SSDP (or, for tests,
// from a fixed list of root description addresses), their descriptions are read into a tree of
// CKyrUpnpDevice with their CKyrUpnpService objects, and actions are SOAP calls over HTTP.
//
// Everything that comes from the network is bounded: a description or answer above
// KYR_UPNP_MAX_XML_SIZE, with more than KYR_UPNP_MAX_XML_TAGS tags or with devices nested deeper than
// KYR_UPNP_MAX_DEVICE_DEPTH is refused; every wait is bounded (the SSDP delay, socket time-outs).
// Failures are result codes in the style of COM results (0 = success, negative = failure); the table
// is in docs/Upnp.md. Any thread may call these; objects are not shared between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t KYR_UPNP_OK = 0;
// The SSDP search could not be sent.
constexpr int32_t KYR_UPNP_E_DISCOVERY = static_cast<int32_t>(0x8004F001u);
// The device could not be reached, or did not answer in time, or answered with an HTTP error.
constexpr int32_t KYR_UPNP_E_NO_ANSWER = static_cast<int32_t>(0x8004F002u);
// The answer is not what was asked for: malformed XML, another element, a fault without a code.
constexpr int32_t KYR_UPNP_E_BAD_ANSWER = static_cast<int32_t>(0x8004F003u);
// A description or answer beyond the size, tag or depth bounds.
constexpr int32_t KYR_UPNP_E_TOO_LARGE = static_cast<int32_t>(0x8004F004u);
constexpr int32_t KYR_UPNP_E_TOO_DEEP = static_cast<int32_t>(0x8004F005u);
// An address that is not an http:// URL, or a control address on another host than its description.
constexpr int32_t KYR_UPNP_E_BAD_URL = static_cast<int32_t>(0x8004F006u);
// An argument the call cannot carry (an action or value too long for the SOAP client).
constexpr int32_t KYR_UPNP_E_INVALID_ARG = static_cast<int32_t>(0x8004F007u);

// A SOAP fault with UPnP error code e (1..4095) is the failure 0x80040000 + e: 718 is 0x800402CE.
constexpr int32_t KYR_UPNP_FAULT_BASE = static_cast<int32_t>(0x80040000u);
constexpr int32_t KyrUpnpFaultResult(int errorCode) { return KYR_UPNP_FAULT_BASE + errorCode; }

constexpr size_t KYR_UPNP_MAX_XML_SIZE = 64 * 1024;
constexpr size_t KYR_UPNP_MAX_XML_TAGS = 2048;
// The root device is at depth 1.
constexpr int KYR_UPNP_MAX_DEVICE_DEPTH = 8;
// Root descriptions read per search (the first distinct addresses that SSDP reports).
constexpr size_t KYR_UPNP_MAX_GATEWAYS = 16;
// How long one SSDP search waits for answers. The search asks devices to answer within the whole
// seconds of it (MX 1), and a device may hold its answer back for a random part of that: the wait
// goes on for most of a second more, so that an answer held to the end still comes in.
constexpr int KYR_UPNP_DISCOVERY_DELAY_MS = 1999;

// One in-argument of an action: its name and its value as text.
struct SKyrUpnpArg
{
    std::string m_name;
    std::string m_value;
};

// The discovery override: with it, a search reads these root description addresses instead of
// sending SSDP (an empty list: there is no gateway). Without it, a search multicasts. It starts from
// the environment variable KYR_UPNP_DESCRIPTION_URLS (addresses separated by blanks; set and empty
// means no gateway); the test programs set that variable, so no test multicasts on a real network.
// An entry "type=address" (type a "urn:" text) stands for a gateway that answers only the search for
// that type, as a router that answers only the search for its root device does.
void KyrUpnpSetDescriptionUrls(const std::vector<std::string>& urls);
// Back to what the environment variable says.
void KyrUpnpResetDescriptionUrls();
// False when searches multicast; else true with the list.
bool KyrUpnpGetDescriptionUrls(std::vector<std::string>& urls);
