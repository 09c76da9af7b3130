/*
 * Wraps one TCP socket handle behind Winsock-style calls and turns most of their results into true
 * or false, with the last error left for the caller. Connect looks the host up, ConnectToAddresses
 * walks the list, and WaitForConnection waits for an attempt that does not finish at once. The
 * methods share m_socket alone. Freeing an address list or closing a socket may change the last
 * error, so it is saved before such cleanup and restored after a failure.
 */
#include "KyrNetProtocol/Transport/CKyrSocket.h"

#include <netinet/tcp.h>

#include "KyrNetProtocol/Transport/KyrSocketTools.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtThread.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"

namespace {

constexpr float kNoTimeout = 1e10f;

} // namespace

CKyrSocket::~CKyrSocket()
{
    if (m_socket != INVALID_SOCKET) {
        Shutdown();
        Close();
    }
}

bool CKyrSocket::Connect(const std::string& host, int port, CKyrMtEvent& abortEvent, float timeoutSeconds,
                         const std::string& localAddress)
{
    addrinfo hints{};
    addrinfo* list = nullptr;
    if (!KyrGetAddrInfo(host, port, hints, list))
        return false;
    bool connected = ConnectToAddresses(list, abortEvent, timeoutSeconds, localAddress);
    DWORD error = KyrWSAGetLastError();
    KyrFreeAddrInfo(list);
    if (!connected)
        KyrWSASetLastError(error);
    return connected;
}

// When no address works, the error left is that of the last one tried, or 0 for an empty list.
// Since each address gets the whole time-out, three silent addresses at 5 s can block for about 15
// s.
bool CKyrSocket::ConnectToAddresses(const addrinfo* list, CKyrMtEvent& abortEvent, float timeoutSeconds,
                                    const std::string& localAddress)
{
    CKyrMtEvent connectEvent(true);
    DWORD lastError = 0;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // Overwrites the handle, so the object must hold no socket on entry; the failing paths
        // below close theirs before the next address.
        m_socket = KyrWSASocket(entry->ai_family, entry->ai_socktype, entry->ai_protocol, true);
        if (m_socket == INVALID_SOCKET) {
            KyrLogSocketError("WSASocket", INVALID_SOCKET);
            lastError = KyrWSAGetLastError();
            continue;
        }
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is created, sock: %i", static_cast<int>(m_socket.load()));
        if (!localAddress.empty() && !BindLocal(localAddress, entry->ai_family)) {
            lastError = KyrWSAGetLastError();
            Close();
            continue;
        }
        // A signal left by the previous address would end the wait for this one at once.
        connectEvent.Reset();
        // Selecting the event makes the socket non-blocking, so the connect below returns at once
        // and the abort event can end the wait. It comes before the connect so that the outcome is
        // not missed.
        if (KyrWSAEventSelect(m_socket, connectEvent.GetHandle(), FD_CONNECT) != 0) {
            KyrLogSocketError("WSAEventSelect", m_socket);
            lastError = KyrWSAGetLastError();
            Close();
            continue;
        }
        std::string addressText = KyrSockAddrToString(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Start connection, sock: %i, addr: %s", static_cast<int>(m_socket.load()),
                    addressText.c_str());
        if (KyrConnect(m_socket, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is successfully connected, sock: %i, addr: %s",
                        static_cast<int>(m_socket.load()), KyrGetPeerNameText(m_socket).c_str());
            return true;
        }
        if (KyrWSAGetLastError() != WSAEWOULDBLOCK) {
            KyrLogSocketError("connect", m_socket);
            lastError = KyrWSAGetLastError();
            Close();
            continue;
        }
        bool interrupted = false;
        if (WaitForConnection(connectEvent, abortEvent, timeoutSeconds, interrupted))
            return true;
        if (interrupted) {
            Close();
            // Set after the close, which may change it. An abort leaves 0, but so does a failed
            // wait on the last address.
            KyrWSASetLastError(0);
            return false;
        }
        lastError = KyrWSAGetLastError();
        Close();
    }
    KyrWSASetLastError(lastError);
    return false;
}

bool CKyrSocket::WaitForConnection(CKyrMtEvent& connectEvent, CKyrMtEvent& abortEvent, float timeoutSeconds,
                                   bool& interrupted)
{
    interrupted = false;
    CKyrMtWaiter waiter;
    // The order of adding fixes the results tested below: 0 is the abort event, 1 the connect
    // event.
    waiter.Add(abortEvent.GetHandle());
    waiter.Add(connectEvent.GetHandle());
    int result = waiter.Wait(false, timeoutSeconds);
    if (result == 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Connection is interrupted due to exit signal, sock: %i",
                    static_cast<int>(m_socket.load()));
        interrupted = true;
        return false;
    }
    if (result == 1) {
        WSANETWORKEVENTS events{};
        // The connect event is signalled for a refused connection too; the error code stored for
        // FD_CONNECT tells the outcome. It is made the last error below, for the log and the
        // caller.
        if (KyrWSAEnumNetworkEvents(m_socket, connectEvent.GetHandle(), &events) != 0) {
            KyrLogSocketError("WSAEnumNetworkEvents", m_socket);
            return false;
        }
        int error = events.iErrorCode[FD_CONNECT_BIT];
        if (error == 0) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is successfully connected, sock: %i, addr: %s",
                        static_cast<int>(m_socket.load()), KyrGetPeerNameText(m_socket).c_str());
            return true;
        }
        KyrWSASetLastError(static_cast<DWORD>(error));
        KyrLogSocketError("Connection", m_socket);
        return false;
    }
    if (result == static_cast<int>(WAIT_TIMEOUT)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_SOCKET, "Connection has timed out, sock: %i, timeout: %.2f s",
                    static_cast<int>(m_socket.load()), static_cast<double>(timeoutSeconds));
        KyrWSASetLastError(WSAETIMEDOUT);
        return false;
    }
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_SOCKET, "Wait failed, sock: %i", static_cast<int>(m_socket.load()));
    KyrWSASetLastError(0);
    return false;
}

bool CKyrSocket::BindLocal(const std::string& localAddress, int family)
{
    addrinfo hints{};
    // Keeps the lookup to the family of the socket, as a bind to an address of another family
    // would fail. Port 0 lets the system choose the local port.
    hints.ai_family = family;
    addrinfo* list = nullptr;
    if (!KyrGetAddrInfo(localAddress, 0, hints, list))
        return false;
    const bool bound = KyrBind(m_socket, list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0;
    if (!bound)
        KyrLogSocketError("bind", m_socket);
    DWORD error = KyrWSAGetLastError();
    KyrFreeAddrInfo(list);
    KyrWSASetLastError(error);
    return bound;
}

// Uses only the first address of the lookup. After a failure no socket is held, so TryTakePort can
// call it again on the same object.
bool CKyrSocket::Bind(const char* host, int port, bool quiet)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (!KyrGetAddrInfo(host != nullptr ? host : "", port, hints, list))
        return false;
    bool bound = false;
    m_socket = KyrWSASocket(list->ai_family, list->ai_socktype, list->ai_protocol, true);
    if (m_socket == INVALID_SOCKET) {
        if (!quiet)
            KyrLogSocketError("WSASocket", INVALID_SOCKET);
    } else if (KyrBind(m_socket, list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0) {
        if (!quiet)
            KyrLogSocketError("bind", m_socket);
    } else {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is successfully bound, sock: %i, addr: %s",
                    static_cast<int>(m_socket.load()), KyrGetSockNameText(m_socket).c_str());
        bound = true;
    }
    DWORD error = KyrWSAGetLastError();
    KyrFreeAddrInfo(list);
    if (!bound) {
        if (m_socket != INVALID_SOCKET)
            Close(quiet);
        KyrWSASetLastError(error);
    }
    return bound;
}

bool CKyrSocket::Listen(bool quiet)
{
    // The largest int as backlog leaves the length of the queue to the system's own limit.
    if (KyrListen(m_socket, 0x7fffffff) != 0) {
        if (!quiet)
            KyrLogSocketError("listen", m_socket);
        return false;
    }
    return true;
}

bool CKyrSocket::Accept(CKyrSocket& _socket)
{
    KyrAssert(_socket.m_socket == INVALID_SOCKET);
    alignas(sockaddr_storage) char address[128];
    int length = sizeof(address);
    _socket.m_socket = KyrWSAAccept(m_socket, reinterpret_cast<sockaddr*>(address), &length);
    if (_socket.m_socket != INVALID_SOCKET)
        return true;
    // An accept is interrupted when the listening socket is closed from another thread, so this
    // gets a plain line instead of an error. The code is set again in case logging changed it.
    if (KyrWSAGetLastError() == WSAEINTR) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Accepting was interrupted");
        KyrWSASetLastError(WSAEINTR);
        return false;
    }
    KyrLogSocketError("WSAAccept", m_socket);
    return false;
}

bool CKyrSocket::SetNoDelay()
{
    // Turns Nagle's algorithm off, so small writes are sent without waiting for earlier data to be
    // acknowledged.
    int on = 1;
    if (KyrSetSockOpt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        KyrLogSocketError("setsockopt(NODELAY)", m_socket);
        return false;
    }
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "SetNoDelay, sock: %i, noDelay: %i", static_cast<int>(m_socket.load()), on);
    return true;
}

// Polls until all is sent: of 1000 bytes, a first send of 600 leaves 400 for the next round. After
// false, part of the data may have gone out, so sending the whole buffer again would repeat bytes
// in the stream.
bool CKyrSocket::SendAll(const char* data, int size, float timeoutSeconds)
{
    double t0 = KyrNow();
    int sent = 0;
    while (sent < size) {
        int n = KyrSend(m_socket, data + sent, size - sent, 0);
        if (n < 0) {
            if (KyrWSAGetLastError() != WSAEWOULDBLOCK) {
                KyrLogSocketError("send", m_socket);
                return false;
            }
            // Would block counts as nothing sent; adding the negative n would move sent backwards.
            n = 0;
        }
        sent += n;
        // A send that has completed counts, whatever the clock says.
        if (sent >= size)
            return true;
        // The clock is read only after a try, so even a time-out of 0 gets one send.
        if (timeoutSeconds != kNoTimeout) {
            double elapsed = KyrNow() - t0;
            if (elapsed >= timeoutSeconds) {
                KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET,
                            "Send failed due to timeout, dataSize: %i, sentDataSize: %i, elapsed: %.2f", size, sent,
                            elapsed);
                return false;
            }
        }
        CKyrMtThread::Sleep(0);
    }
    return true;
}

// The item and its buffer must outlive the call, as a pending send still uses them.
bool CKyrSocket::SendAsync(CKyrSocketIOContextImpl& item)
{
    if (KyrWSASend(m_socket, item.GetWsaBuf(), item.GetOverlapped()) != 0 &&
        KyrWSAGetLastError() != WSA_IO_PENDING) {
        KyrLogSocketError("WSASend", m_socket);
        return false;
    }
    return true;
}

bool CKyrSocket::ReceiveAsync(CKyrSocketIOContextImpl& item)
{
    if (KyrWSARecv(m_socket, item.GetWsaBuf(), item.GetOverlapped()) != 0 &&
        KyrWSAGetLastError() != WSA_IO_PENDING) {
        KyrLogSocketError("WSARecv", m_socket);
        return false;
    }
    return true;
}

int CKyrSocket::Receive(char* buffer, int size)
{
    int n = KyrRecv(m_socket, buffer, size, 0);
    if (n < 0 && KyrWSAGetLastError() != WSAEWOULDBLOCK)
        KyrLogSocketError("recv", m_socket);
    return n;
}

bool CKyrSocket::Shutdown()
{
    if (KyrShutdown(m_socket, SD_BOTH) != 0) {
        KyrLogSocketError("shutdown", m_socket);
        return false;
    }
    return true;
}

void CKyrSocket::Close(bool quiet)
{
    if (m_socket == INVALID_SOCKET)
        return;
    SOCKET socket = m_socket;
    // Dropped before the system call, so an acceptor woken from its accept by this close already
    // finds the socket invalid, and a later Close or the destructor does not close the same handle
    // again.
    m_socket = INVALID_SOCKET;
    if (KyrCloseSocket(socket) != 0)
        KyrLogSocketError("closesocket", socket);
    else if (!quiet)
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is closed, sock: %i", static_cast<int>(socket));
}
