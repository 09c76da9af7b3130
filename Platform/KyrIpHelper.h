#pragma once
// The IP helper library stand-in: network adapters with their IPv4 addresses (getifaddrs, with names,
// drivers and interface types from /sys/class/net) and the host's TCP counters (/proc/net/snmp),
// reached the way a library loaded at run time is: load, look a function up by name, free.
//
// Every function may be called from any thread. Tests replace the library with a fake
// (KyrSetIpHelperForTest).

#include <string>
#include <vector>
#include <netinet/in.h>

#include "Platform/KyrWinTypes.h"

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// IANA interface types used by the adapters here.
constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_ISO88025_TOKENRING = 9;
constexpr DWORD IF_TYPE_PPP = 23;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr DWORD IF_TYPE_ATM = 37;
constexpr DWORD IF_TYPE_IEEE80211 = 71;
constexpr DWORD IF_TYPE_TUNNEL = 131;
constexpr DWORD IF_TYPE_IEEE1394 = 144;

struct SKyrIpAdapterAddress
{
    sockaddr_storage address;
    int length;
};

// One adapter: its description (the driver's name, or the interface's when it has no device), its
// friendly name (the interface name; either may be empty), type and unicast addresses in list order.
struct SKyrIpAdapter
{
    std::wstring description;
    std::wstring friendlyName;
    DWORD ifType;
    std::vector<SKyrIpAdapterAddress> unicastAddresses;
};

struct MIB_TCPSTATS
{
    DWORD dwRtoAlgorithm;
    DWORD dwRtoMin;
    DWORD dwRtoMax;
    DWORD dwMaxConn;
    DWORD dwActiveOpens;
    DWORD dwPassiveOpens;
    DWORD dwAttemptFails;
    DWORD dwEstabResets;
    DWORD dwCurrEstab;
    DWORD dwInSegs;
    DWORD dwOutSegs;
    DWORD dwRetransSegs;
    DWORD dwInErrs;
    DWORD dwOutRsts;
    DWORD dwNumConns;
};

// "GetAdaptersAddresses": the adapters with addresses of the family (AF_INET or AF_UNSPEC). 0, or
// ERROR_BUFFER_OVERFLOW when the answer would need more than bufferSize bytes in the library's layout.
typedef DWORD (*KyrGetAdaptersAddressesProc)(int family, DWORD flags, std::vector<SKyrIpAdapter>& adapters,
                                              DWORD bufferSize);
// "GetTcpStatistics": 0, or an error code.
typedef DWORD (*KyrGetTcpStatisticsProc)(MIB_TCPSTATS* statistics);

// Null with ERROR_MOD_NOT_FOUND when the library is not there.
HANDLE KyrLoadIpHelperLibrary();
// A function by its name; null with ERROR_PROC_NOT_FOUND for an unknown one.
void* KyrGetIpHelperProcAddress(HANDLE module, const char* name);
void KyrFreeIpHelperLibrary(HANDLE module);

// Test seam: a fake library. missing makes the load fail; a null function is not found by name.
struct SKyrIpHelperFake
{
    bool missing;
    KyrGetAdaptersAddressesProc getAdaptersAddresses;
    KyrGetTcpStatisticsProc getTcpStatistics;
};
// Null restores the system's library.
void KyrSetIpHelperForTest(const SKyrIpHelperFake* fake);
