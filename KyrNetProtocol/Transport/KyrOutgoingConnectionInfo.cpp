/*
 * Builds one log line about a connected socket by matching its local IPv4 address against the
 * host's adapter list. The library is loaded first, since both later lookups take their function
 * from the module handle; then the addresses are read, the adapter is searched, and the TCP
 * counters are added if they can be had. The caller keeps the module holder, so later reports
 * reuse the loaded library. The context is changed only after the line with a found adapter is
 * logged; every earlier return leaves its adapter data as it was.
 */
#include "KyrNetProtocol/Transport/KyrOutgoingConnectionInfo.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/KyrSocketTools.h"
#include "Platform/KyrIpHelper.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

// The buffer the adapters are read into.
constexpr DWORD kAdapterBufferSize = 0x19000;

} // namespace

KyrIpHlpModule::~KyrIpHlpModule()
{
    // The null test covers a holder whose load failed or was never tried.
    if (m_module != nullptr)
        KyrFreeIpHelperLibrary(m_module);
}

bool KyrLoadIpHelper(KyrIpHlpModule& module)
{
    if (module.m_module != nullptr)
        return true;
    // A failed load leaves the handle null, so the next call tries again.
    module.m_module = KyrLoadIpHelperLibrary();
    if (module.m_module == nullptr) {
        KYR_LOG(KYR_LOG_WARNING, "Failed to load Iphlpapi.dll, error: %i", static_cast<int>(KyrGetLastError()));
        return false;
    }
    return true;
}

std::string KyrGetIfTypeName(int ifType)
{
    switch (ifType) {
    case 1: return "TYPE_OTHER";
    case 6: return "TYPE_ETHERNET_CSMACD";
    case 9: return "TYPE_ISO88025_TOKENRING";
    case 23: return "TYPE_PPP";
    case 24: return "TYPE_SOFTWARE_LOOPBACK";
    case 37: return "TYPE_ATM";
    case 71: return "TYPE_IEEE80211";
    case 131: return "TYPE_TUNNEL";
    case 144: return "TYPE_IEEE1394";
    default: {
        // 32 bytes hold the longest result: "type -2147483648" is 16 characters.
        char text[32];
        snprintf(text, sizeof(text), "type %i", ifType);
        return text;
    }
    }
}

std::string KyrGetTcpStatisticsText(KyrIpHlpModule& module)
{
    auto proc = reinterpret_cast<KyrGetTcpStatisticsProc>(KyrGetIpHelperProcAddress(module.m_module, "GetTcpStatistics"));
    if (proc == nullptr) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to get proc address. error: %i",
                    static_cast<int>(KyrGetLastError()));
        return std::string();
    }
    MIB_TCPSTATS statistics{};
    // GetTcpStatistics returns its error code as its result, so that code is logged here; the last
    // error is used only for the failed lookup above.
    DWORD result = proc(&statistics);
    if (result != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to get tcp statistics. error: %i", static_cast<int>(result));
        return std::string();
    }
    char text[256];
    snprintf(text, sizeof(text), "tcpStat: [inSegs: %u, outSegs: %u, retranSegs: %u, inErrs: %u]", statistics.dwInSegs,
             statistics.dwOutSegs, statistics.dwRetransSegs, statistics.dwInErrs);
    return text;
}

// Failures before the adapter search drop the unfinished line and log only their own message. A
// search without a match still logs the addresses, ending in "adapter: not found", and returns
// false.
bool KyrLogOutgoingConnectionInfo(CKyrSocketContext* context, KyrIpHlpModule& module)
{
    if (!KyrLoadIpHelper(module))
        return false;
    SOCKET socket = context->GetSocketHandle();
    sockaddr_in local{};
    int length = sizeof(local);
    if (KyrGetSockName(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to get socket name. error: %i",
                    static_cast<int>(KyrWSAGetLastError()));
        return false;
    }
    if (local.sin_family != AF_INET) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_SOCKET, "Unexpected address family: %i", static_cast<int>(local.sin_family));
        return false;
    }
    char head[128];
    snprintf(head, sizeof(head), " Sock: %i, Remote addr: ", static_cast<int>(socket));
    std::string line = "Outgoing connection info.";
    line += head;
    line += KyrGetPeerNameText(socket);
    line += ", Local addr: ";
    line += KyrGetSockNameText(socket);
    line += ", adapter: ";

    auto proc =
        reinterpret_cast<KyrGetAdaptersAddressesProc>(KyrGetIpHelperProcAddress(module.m_module, "GetAdaptersAddresses"));
    if (proc == nullptr) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to get proc address. error: %i",
                    static_cast<int>(KyrGetLastError()));
        return false;
    }
    std::vector<SKyrIpAdapter> adapters;
    DWORD result = proc(AF_INET, 0, adapters, kAdapterBufferSize);
    if (result != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to get adapters. error: %i", static_cast<int>(result));
        return false;
    }
    const SKyrIpAdapter* found = nullptr;
    for (const auto& adapter : adapters) {
        for (const auto& unicast : adapter.unicastAddresses) {
            // An IPv4 sockaddr_in takes 16 bytes, so a shorter entry must be skipped before the
            // cast below reads it.
            if (unicast.length < 16 || unicast.address.ss_family != AF_INET)
                continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(&unicast.address);
            // Both sides are in network byte order, so they compare without conversion; the port
            // plays no part.
            if (address->sin_addr.s_addr == local.sin_addr.s_addr) {
                // Points into adapters, which must therefore stay unchanged until SetAdapterInfo
                // below has been given the texts.
                found = &adapter;
                break;
            }
        }
        // The break above leaves only the inner loop.
        if (found != nullptr)
            break;
    }
    if (found == nullptr) {
        line += "not found";
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "%s", line.c_str());
        return false;
    }
    // Appended piece by piece: g++ 12 at -O3 warns falsely about concatenated temporaries here.
    auto bracket = [&line](const std::string& text, const char* after) {
        line.append("[").append(text).append("]").append(after);
    };
    // With both names and type 6 the line ends like "adapter: [description] [friendly name]
    // [TYPE_ETHERNET_CSMACD], tcpStat: [...]"; an empty name is left out together with its
    // brackets, and missing TCP counters only shorten the line.
    if (!found->description.empty())
        bracket(CKyrStrConversion::WideToStr(found->description), " ");
    if (!found->friendlyName.empty())
        bracket(CKyrStrConversion::WideToStr(found->friendlyName), " ");
    bracket(KyrGetIfTypeName(static_cast<int>(found->ifType)), "");
    std::string tcp = KyrGetTcpStatisticsText(module);
    if (!tcp.empty())
        line.append(", ").append(tcp);
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "%s", line.c_str());
    CKyrIpHlpTools::SetAdapterInfo(context, &found->description, &found->friendlyName, static_cast<int>(found->ifType));
    return true;
}

void CKyrIpHlpTools::SetAdapterInfo(CKyrSocketContext* context, const std::wstring* description,
                                    const std::wstring* friendlyName, int ifType)
{
    context->SetAdapterInfo(description, friendlyName, ifType);
}
