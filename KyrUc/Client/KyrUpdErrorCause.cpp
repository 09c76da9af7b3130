#include "KyrUc/Client/KyrUpdErrorCause.h"

#include <algorithm>
#include <cstdio>

#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"

namespace {

std::string IdList(const std::vector<int>& ids)
{
    std::string text;
    for (int id : ids)
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text.empty() ? "none" : text;
}

} // namespace

std::string KyrUpdFileErrorCause(const std::wstring& path)
{
    std::string failure = CKyrFile::TakeLastFailure();
    if (!failure.empty())
        return failure;
    const std::string error = KyrDescribeLastError();
    if (path.empty())
        return "a file operation failed: " + error;
    return "'" + CKyrStrConversion::WideToUtf8(path) + "': " + error;
}

std::string KyrUpdConnectErrorCause(const std::string& host, int port, bool connected, int connectError, double seconds)
{
    const std::string address = host + ":" + std::to_string(port);
    char limit[32];
    snprintf(limit, sizeof(limit), "%g", seconds);
    if (connected)
        return "the update server at " + address + " stopped answering: connected, but no answer within " + limit + " s";
    // A reset while connecting is the same loss as one just after: the server took the connection
    // and dropped it.
    if (connectError == static_cast<int>(WSAECONNRESET))
        return KyrUpdLostConnectionCause(host, port, KYR_DR_IO_ERROR);
    if (connectError != 0)
        return "cannot connect to the update server at " + address + ": " +
               KyrDescribeError(static_cast<DWORD>(connectError));
    return "cannot connect to the update server at " + address + ": no connection within " + std::string(limit) + " s";
}

std::string KyrUpdLostConnectionCause(const std::string& host, int port, int reason)
{
    const std::string server = "the update server at " + host + ":" + std::to_string(port);
    switch (reason) {
    case KYR_DR_IO_ERROR:
    case KYR_DR_INITIALIZATION_FAILED:
        // An orderly close and a reset look alike from here: the socket's receive ends, or cannot
        // even be posted on a connection the server has already reset.
        return server + " closed the connection";
    case KYR_DR_IO_TIMEOUT:
        return "the connection to " + server + " timed out";
    case KYR_DR_PROTOCOL_CORRUPTED:
        return server + " sent data that breaks the protocol";
    default: {
        const char* name = KyrGetDisconnectReasonName(reason);
        return "the connection to " + server + " was closed (" + (*name != '\0' ? name : std::to_string(reason)) + ")";
    }
    }
}

std::string KyrUpdMissingAppsCause(const std::vector<int>& buildIds, const std::vector<int>& wantedIds)
{
    for (int wanted : wantedIds) {
        if (std::find(buildIds.begin(), buildIds.end(), wanted) == buildIds.end())
            return "the build holds applications " + IdList(buildIds) + ", the launcher updates applications " +
                   IdList(wantedIds);
    }
    return std::string();
}
