/*
 * Turns socket errors and addresses into text for the log and wraps the address lookup. The
 * helpers lean on the thread's last Winsock error: a failing call sets it, KyrLogSocketError reads
 * and restores it, and the caller can still test it afterwards. The socket name functions share
 * one path, from the socket to a raw address to KyrSockAddrToString, and the two that return a
 * string answer a failed name query with a fixed text instead of an error code.
 */
#include "KyrNetProtocol/Transport/KyrSocketTools.h"

#include <cstdio>

#include "Utils/IKyrLog.h"

namespace {

struct SErrorName
{
    int code;
    const char* name;
};

const SErrorName kErrorNames[] = {
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10112, "WSAEREFUSED"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};

} // namespace

const char* KyrGetWsaErrorName(int code)
{
    // A linear scan, so the table's order is free. The result is a literal and never null, so it
    // can go straight to %s.
    for (const auto& entry : kErrorNames) {
        if (entry.code == code)
            return entry.name;
    }
    return "";
}

void KyrLogSocketError(const std::string& op, SOCKET socket)
{
    // Read before anything else, because logging may change the last error; 10061 is logged as
    // "err: 10061 (WSAECONNREFUSED)".
    DWORD error = KyrWSAGetLastError();
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket operation failed, op: %s, sock: %i, err: %i (%s)", op.c_str(),
                static_cast<int>(socket), static_cast<int>(error), KyrGetWsaErrorName(static_cast<int>(error)));
    KyrWSASetLastError(error);
}

bool KyrGetAddrInfo(const std::string& host, int port, addrinfo& hints, addrinfo*& result)
{
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    result = nullptr;
    // The pointer arguments select the platform's overload, not this function. Port 8080 goes in
    // as the text "8080".
    int rc = ::KyrGetAddrInfo(host.empty() ? nullptr : host.c_str(), service, &hints, &result);
    if (rc == 0 && result != nullptr)
        return true;
    // The lookup itself reported success, so an error is set here for the log line below to
    // report.
    if (rc == 0) // an empty list: nothing to connect to
        KyrWSASetLastError(WSAHOST_NOT_FOUND);
    KyrFreeAddrInfo(result);
    result = nullptr;
    KyrLogSocketError("getaddrinfo", INVALID_SOCKET);
    return false;
}

std::string KyrSockAddrToString(const sockaddr* address, int length)
{
    char text[65];
    DWORD size = sizeof(text);
    if (KyrWSAAddressToString(address, length, text, &size) != 0) {
        KyrLogSocketError("WSAAddressToString", INVALID_SOCKET);
        return std::string();
    }
    return text;
}

std::string KyrGetSockNameText(SOCKET socket)
{
    if (socket == INVALID_SOCKET)
        return "INVALID";
    // Raw bytes with the alignment of sockaddr_storage, so that the cast to sockaddr is properly
    // aligned; length goes in as the capacity and comes back as the size of the address.
    alignas(sockaddr_storage) char buffer[128];
    int length = sizeof(buffer);
    if (KyrGetSockName(socket, reinterpret_cast<sockaddr*>(buffer), &length) != 0) {
        KyrLogSocketError("getsockname", socket);
        return "INVALID";
    }
    return KyrSockAddrToString(reinterpret_cast<sockaddr*>(buffer), length);
}

bool KyrTryGetPeerNameText(SOCKET socket, std::string& text)
{
    text.clear();
    if (socket == INVALID_SOCKET)
        return false;
    alignas(sockaddr_storage) char buffer[128];
    int length = sizeof(buffer);
    if (KyrGetPeerName(socket, reinterpret_cast<sockaddr*>(buffer), &length) != 0)
        return false;
    // True only says that the socket has a peer: a failed conversion logs its own line and leaves
    // text empty.
    text = KyrSockAddrToString(reinterpret_cast<sockaddr*>(buffer), length);
    return true;
}

std::string KyrGetPeerNameText(SOCKET socket)
{
    // Tested here as well, so that an invalid handle gives its text without a log line.
    if (socket == INVALID_SOCKET)
        return "INVALID";
    std::string text;
    if (!KyrTryGetPeerNameText(socket, text)) {
        KyrLogSocketError("getpeername", socket);
        return "INVALID";
    }
    return text;
}
