#pragma once
// The outgoing-connection report: once the connection thread has connected to the server it logs one
// line with both addresses, the adapter that carries the local address, its interface type and the
// host's TCP counters, and stores the adapter's description, friendly name and type in the socket
// context. The IP helper library is loaded for this only. Any thread (the connection thread uses it).

#include <string>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrSocketContext;

// Holds the loaded IP helper library; frees it when destroyed. Owned by one caller.
struct KyrIpHlpModule
{
    KyrIpHlpModule() = default;
    ~KyrIpHlpModule();
    KyrIpHlpModule(const KyrIpHlpModule&) = delete;
    KyrIpHlpModule& operator=(const KyrIpHlpModule&) = delete;

    HANDLE m_module = nullptr;
};

// Loads the library into the holder (true when already loaded); a failure logs one warning.
bool KyrLoadIpHelper(KyrIpHlpModule& module);
// "tcpStat: [inSegs: %u, outSegs: %u, retranSegs: %u, inErrs: %u]", or empty after a logged failure.
std::string KyrGetTcpStatisticsText(KyrIpHlpModule& module);
// Logs the report of the context's connection; true when the adapter was found and the line written.
bool KyrLogOutgoingConnectionInfo(CKyrSocketContext* context, KyrIpHlpModule& module);
// The interface type's name ("TYPE_SOFTWARE_LOOPBACK"); other numbers as "type %i".
std::string KyrGetIfTypeName(int ifType);

class CKyrIpHlpTools
{
public:
    // Stores each text that is given, and the type, in the context.
    static void SetAdapterInfo(CKyrSocketContext* context, const std::wstring* description,
                               const std::wstring* friendlyName, int ifType);
};
