#pragma once
// CKyrSocket: one IPv4 TCP socket of the transport (connect with abort and time-out over an address
// list, bind, listen, accept, no-delay, blocking and overlapped send and receive, shutdown, close).
// Owned by its socket context, which serialises its use; it has no lock of its own. Connect blocks the
// connection thread (bounded by the time-out and the abort event), Accept the acceptor thread, SendAll
// its caller; the overlapped calls return at once. Every failure is logged through KyrLogSocketError
// (but a quiet bind or listen) and leaves the Winsock error set for the caller.

#include <atomic>
#include <string>

#include "KyrNetProtocol/Transport/CKyrSocketIOContextImpl.h"
#include "Platform/KyrSockets.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtEvent;

class CKyrSocket : public CKyrRefTarget
{
public:
    CKyrSocket() = default;
    // Shuts a held socket down both ways and closes it.
    ~CKyrSocket() override;
    CKyrSocket(const CKyrSocket&) = delete;
    CKyrSocket& operator=(const CKyrSocket&) = delete;

    // Looks the host up and connects to its addresses in order; see ConnectToAddresses.
    // localAddress: the IP to connect from (empty: any).
    [[nodiscard]] bool Connect(const std::string& host, int port, CKyrMtEvent& abortEvent, float timeoutSeconds,
                               const std::string& localAddress = std::string());
    // Tries each address in order, each with the whole time-out; a refused or failing one is skipped,
    // the abort event stops the walk at once (last error 0). The socket stays non-blocking.
    [[nodiscard]] bool ConnectToAddresses(const addrinfo* list, CKyrMtEvent& abortEvent, float timeoutSeconds,
                                          const std::string& localAddress = std::string());
    // Waits for the connect event or the abort event; interrupted tells that the abort event ended it.
    [[nodiscard]] bool WaitForConnection(CKyrMtEvent& connectEvent, CKyrMtEvent& abortEvent, float timeoutSeconds,
                                         bool& interrupted);
    // Binds the created, unconnected socket to the IP of that family, any port.
    [[nodiscard]] bool BindLocal(const std::string& localAddress, int family);
    // Creates a socket bound to host (null or empty: any address) and port. quiet: a failure writes
    // no line (a caller that tries again logs its own, once).
    [[nodiscard]] bool Bind(const char* host, int port, bool quiet = false);
    [[nodiscard]] bool Listen(bool quiet = false);
    // Accepts the next connection into target, which must hold no socket.
    [[nodiscard]] bool Accept(CKyrSocket& target);
    [[nodiscard]] bool SetNoDelay();
    // Sends every byte, retrying while the socket would block, until the time-out (1e10: none) has
    // passed; a send that has completed is reported as done even when the deadline has passed too.
    [[nodiscard]] bool SendAll(const char* data, int size, float timeoutSeconds);
    // Overlapped send and receive of the item's one buffer; pending counts as success.
    [[nodiscard]] bool SendAsync(CKyrSocketIOContextImpl& item);
    [[nodiscard]] bool ReceiveAsync(CKyrSocketIOContextImpl& item);
    // One recv: bytes, 0 at the end of the stream, or SOCKET_ERROR (logged unless WSAEWOULDBLOCK).
    int Receive(char* buffer, int size);
    bool Shutdown();
    // Always drops the handle, also when the close fails. quiet: without the line of a close that
    // went well (a connection the acceptor refused, whose own line stands for it).
    void Close(bool quiet = false);

    SOCKET GetSocket() const { return m_socket.load(); }
    bool IsValid() const { return m_socket.load() != INVALID_SOCKET; }

private:
    // Atomic because closing the listening socket from another thread is how a blocked Accept ends.
    std::atomic<SOCKET> m_socket{INVALID_SOCKET};
};
