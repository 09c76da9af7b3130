/*
 * Answers queries for network adapters and TCP counters from getifaddrs, /sys/class/net and
 * /proc/net/snmp, behind the steps of a library loaded at run time. A caller takes the handle,
 * looks a function up by name and casts the pointer back to the matching typedef before calling
 * it. The fake is consulted only at load and look-up, under g_fakeLock, so a pointer handed out
 * earlier keeps calling what it was resolved to. The system functions themselves use no shared
 * state and run without the lock.
 */
#include "Platform/KyrIpHelper.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <mutex>
#include <net/if_arp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"

namespace {

std::mutex g_fakeLock;
// Guarded by g_fakeLock, as is g_fake, whose contents are read only while this is true.
bool g_faked = false;
SKyrIpHelperFake g_fake{};

// The one module handle of the library (any non-null value).
HANDLE const kModule = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1b7));

// Widens byte by byte without decoding, so the result has as many characters as the input has
// bytes.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Gives the first line without its newline, or an empty string when the file cannot be opened.
std::string ReadLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string DriverName(const std::string& ifName)
{
    char target[PATH_MAX];
    std::string link = "/sys/class/net/" + ifName + "/device/driver";
    // readlink writes no terminator; the byte held back here is the room for it below.
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // An interface without a device behind it, such as loopback, has no such link; the empty
    // result makes the caller use the interface name.
    if (n <= 0)
        return std::string();
    target[n] = '\0';
    // The link ends in the driver's folder: a target of ../../bus/pci/drivers/e1000e gives e1000e.
    const char* base = strrchr(target, '/');
    return base != nullptr ? base + 1 : target;
}

DWORD InterfaceType(const std::string& ifName)
{
    std::string base = "/sys/class/net/" + ifName;
    struct stat info;
    // Tested before the ARP type, because a wireless interface usually reports itself there as
    // Ethernet.
    if (stat((base + "/wireless").c_str(), &info) == 0)
        return IF_TYPE_IEEE80211;
    // An unreadable type file gives an empty line, which atoi turns into 0, and that ends in
    // IF_TYPE_OTHER.
    int arpType = atoi(ReadLine(base + "/type").c_str());
    switch (arpType) {
    case ARPHRD_ETHER: return IF_TYPE_ETHERNET_CSMACD;
    case ARPHRD_IEEE802_TR: return IF_TYPE_ISO88025_TOKENRING;
    case ARPHRD_PPP: return IF_TYPE_PPP;
    case ARPHRD_LOOPBACK: return IF_TYPE_SOFTWARE_LOOPBACK;
    case ARPHRD_ATM: return IF_TYPE_ATM;
    case ARPHRD_IEEE80211: return IF_TYPE_IEEE80211;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return IF_TYPE_TUNNEL;
    case ARPHRD_IEEE1394: return IF_TYPE_IEEE1394;
    default: return IF_TYPE_OTHER;
    }
}

// The size the answer takes in the library's own layout: a record per adapter, one per address, and
// the texts as UTF-16 with terminators.
DWORD LayoutSize(const std::vector<SKyrIpAdapter>& adapters)
{
    size_t size = 0;
    for (const auto& adapter : adapters) {
        // Driver e1000e and interface eth0 with one address: 448 + 2 * (6 + 4 + 2) + 64 = 536,
        // plus 64 for the address, is 600. The 2 inside the parentheses counts the two
        // terminators.
        size += 448 + 2 * (adapter.description.size() + adapter.friendlyName.size() + 2) + 64;
        size += 64 * adapter.unicastAddresses.size();
    }
    // Capped so that the narrowing cast cannot wrap a huge answer round to a small size.
    return size > 0xffffffffu ? 0xffffffffu : static_cast<DWORD>(size);
}

// Collects all adapters first and measures them afterwards; flags has no effect here. On either
// error the list comes back empty, so a caller told ERROR_BUFFER_OVERFLOW has to ask again with a
// larger bufferSize.
DWORD SystemGetAdaptersAddresses(int family, DWORD flags, std::vector<SKyrIpAdapter>& adapters, DWORD bufferSize)
{
    adapters.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return KyrWin32FromErrno(errno);
    // getifaddrs gives one entry per address, so an interface can come up several times; entries
    // are gathered under one adapter by name.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        // Points into the vector and holds for this pass only, since a later push_back may move
        // the elements.
        SKyrIpAdapter* adapter = nullptr;
        std::wstring name = Widen(entry->ifa_name);
        for (auto& known : adapters) {
            if (known.friendlyName == name)
                adapter = &known;
        }
        // The adapter is added before its address is looked at, so an interface with no address of
        // the wanted family is still listed, with an empty address list.
        if (adapter == nullptr) {
            std::string driver = DriverName(entry->ifa_name);
            adapters.push_back(SKyrIpAdapter{Widen(driver.empty() ? entry->ifa_name : driver), name,
                                             InterfaceType(entry->ifa_name), {}});
            adapter = &adapters.back();
        }
        if (entry->ifa_addr == nullptr)
            continue;
        int addressFamily = entry->ifa_addr->sa_family;
        if (addressFamily != AF_INET && addressFamily != AF_INET6)
            continue;
        if (family != AF_UNSPEC && addressFamily != family)
            continue;
        SKyrIpAdapterAddress address{};
        address.length = addressFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // The family decides how many bytes are behind ifa_addr; copying a whole sockaddr_storage
        // would read past the smaller structures.
        memcpy(&address.address, entry->ifa_addr, static_cast<size_t>(address.length));
        adapter->unicastAddresses.push_back(address);
    }
    freeifaddrs(list);
    // An answer of exactly bufferSize bytes still fits.
    if (LayoutSize(adapters) > bufferSize) {
        adapters.clear();
        return ERROR_BUFFER_OVERFLOW;
    }
    return 0;
}

DWORD SystemGetTcpStatistics(MIB_TCPSTATS* statistics)
{
    if (statistics == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::ifstream file("/proc/net/snmp");
    if (!file)
        return ERROR_NOT_SUPPORTED;
    std::string header;
    std::string values;
    std::string line;
    // The file holds two lines starting with Tcp:, first the field names, then their values in the
    // same order.
    while (std::getline(file, line)) {
        if (line.rfind("Tcp:", 0) != 0)
            continue;
        if (header.empty())
            header = line;
        else
            values = line;
    }
    if (header.empty() || values.empty())
        return ERROR_NOT_SUPPORTED;
    std::istringstream names(header.substr(4));
    std::istringstream numbers(values.substr(4));
    memset(statistics, 0, sizeof(*statistics));
    std::string fieldName;
    // Signed, because MaxConn is reported as -1 when there is no fixed limit; the cast turns that
    // into the largest DWORD.
    long long value = 0;
    // Names and values are paired by position. A name not known below still uses up its value,
    // which keeps the two streams in step, and fields never named stay zero from the memset.
    while (names >> fieldName && numbers >> value) {
        DWORD v = static_cast<DWORD>(value);
        if (fieldName == "RtoAlgorithm") statistics->dwRtoAlgorithm = v;
        else if (fieldName == "RtoMin") statistics->dwRtoMin = v;
        else if (fieldName == "RtoMax") statistics->dwRtoMax = v;
        else if (fieldName == "MaxConn") statistics->dwMaxConn = v;
        else if (fieldName == "ActiveOpens") statistics->dwActiveOpens = v;
        else if (fieldName == "PassiveOpens") statistics->dwPassiveOpens = v;
        else if (fieldName == "AttemptFails") statistics->dwAttemptFails = v;
        else if (fieldName == "EstabResets") statistics->dwEstabResets = v;
        else if (fieldName == "CurrEstab") statistics->dwCurrEstab = v;
        else if (fieldName == "InSegs") statistics->dwInSegs = v;
        else if (fieldName == "OutSegs") statistics->dwOutSegs = v;
        else if (fieldName == "RetransSegs") statistics->dwRetransSegs = v;
        else if (fieldName == "InErrs") statistics->dwInErrs = v;
        else if (fieldName == "OutRsts") statistics->dwOutRsts = v;
    }
    return 0;
}

} // namespace

HANDLE KyrLoadIpHelperLibrary()
{
    std::lock_guard<std::mutex> guard(g_fakeLock);
    if (g_faked && g_fake.missing) {
        KyrSetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return kModule;
}

// A foreign handle, a null or unknown name and a null function in the fake all leave proc null and
// end in the same error. The last error is left alone on success.
void* KyrGetIpHelperProcAddress(HANDLE module, const char* name)
{
    std::lock_guard<std::mutex> guard(g_fakeLock);
    void* proc = nullptr;
    if (module == kModule && name != nullptr) {
        if (strcmp(name, "GetAdaptersAddresses") == 0)
            proc = reinterpret_cast<void*>(g_faked ? g_fake.getAdaptersAddresses : &SystemGetAdaptersAddresses);
        else if (strcmp(name, "GetTcpStatistics") == 0)
            proc = reinterpret_cast<void*>(g_faked ? g_fake.getTcpStatistics : &SystemGetTcpStatistics);
    }
    if (proc == nullptr)
        KyrSetLastError(ERROR_PROC_NOT_FOUND);
    return proc;
}

// Nothing to release: the handle is a constant and no library was opened for it.
void KyrFreeIpHelperLibrary(HANDLE module) {}

// The fake is copied, so the caller's structure may go away after the call. Functions looked up
// before the switch are not redirected; look them up again.
void KyrSetIpHelperForTest(const SKyrIpHelperFake* fake)
{
    std::lock_guard<std::mutex> guard(g_fakeLock);
    g_faked = fake != nullptr;
    if (fake != nullptr)
        g_fake = *fake;
}
