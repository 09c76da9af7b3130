#pragma once
// CKyrSocketContext: one TCP connection of a net container (the client's connection to its server, a
// server's listening socket, or a connection a server accepted) with its state machine, its send and
// receive paths, its time-outs and its session hand-over.
//
// Created by the net container for a context container, which holds it until it is erased; the router
// node and the context container are held weakly. For every overlapped send or receive it posts, the
// context holds one strong reference to itself, which the consumer of the completion takes over and
// releases, so it outlives every pending operation.
//
// Every public member may be called from any thread: each runs under the context's own re-entrant lock,
// reported to the lock monitor. Exceptions: IsClosed and the counters may be read without the lock.

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/Transport/CKyrSocket.h"
#include "KyrNetProtocol/Transport/CKyrSocketIOContextImpl.h"
#include "KyrNetProtocol/Transport/IKyrSessionRestore.h"
#include "KyrNetProtocol/Transport/IKyrTransportNode.h"
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrWeakPtr.h"
#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"

class CKyrContextContainer;
class CKyrMtEvent;
struct SKyrNetContainerCfg;

class CKyrSocketContext : public CKyrRefTarget, public IKyrSocketContextForPackets
{
public:
    // One send in flight: its I/O item (whose buffer holds the bytes on the wire) and what it carries.
    class CKyrSentData : public CKyrRefTarget
    {
    public:
        CKyrSentData() : m_io(new CKyrSocketIOContextImpl()) {}
        std::vector<char>& SendBuffer() { return m_io->GetBuffer(); }

        CKyrSmartPtr<CKyrSocketIOContextImpl> m_io;
        std::vector<int> m_dstNodes;
        int m_packetCount = 1;
        uint8_t m_flag = 0;
        double m_time = 0.0;
    };

    // Data waiting for the sends in flight to drain.
    class CKyrPostponedData : public CKyrRefTarget
    {
    public:
        std::vector<char> m_data;
        CKyrWeakPtr<IKyrTransportNode> m_dstNode;
        int m_packetCount = 1;
    };

    // The traffic counters.
    struct SCounters
    {
        int64_t bytesSent;
        int64_t packetsSent;
        int64_t sendsCompleted;
        int64_t bytesReceived;
        int64_t packetsReceived;
    };

    // initialState: SOCKST_CONNECT (outgoing), SOCKST_ACCEPT (listening) or SOCKST_NEW (accepted).
    CKyrSocketContext(CKyrContextContainer* container, int initialState);
    ~CKyrSocketContext() override;
    CKyrSocketContext(const CKyrSocketContext&) = delete;
    CKyrSocketContext& operator=(const CKyrSocketContext&) = delete;

    // ---- identity and state ----
    // "<sock #<handle> <address> <state>>".
    std::string GetLogName() override;
    std::string GetPeerAddress();
    std::string GetLocalAddress();
    CKyrSmartPtr<CKyrContextContainer> GetContextContainer();
    bool IsValid();
    bool IsClosed() const { return m_closed.load(); }
    // An accepted connection (any state but CONNECT, ACCEPT, CORRUPTED_PROTOCOL_SV).
    bool IsClientSocket();
    int GetState() override;
    bool HasRouterNode() override;
    CKyrSmartPtr<IKyrTransportNode> GetRouterNode();
    CKyrSocket& GetSocket() { return m_socket; }
    SOCKET GetSocketHandle() const { return m_socket.GetSocket(); }

    void SetRequestedDns() override;
    // Binds the context to its router node (empty: unbinds); a client socket becomes READY_TRUSTED or
    // READY_UNTRUSTED by the node's type. False when a node is given to a closed context.
    bool SetRouterNode(const CKyrSmartPtr<IKyrTransportNode>& node);
    void SetNodeTimeout();
    void SetOldUcIsUpdating() override;
    void SetProtocolIsCorrupted() override;
    // The wire settings of the owning net container; false when the context container is gone.
    bool GetWireCfg(SKyrWireCfg& cfg) override;

    // ---- lifecycle (the transport threads and the context container) ----
    // Connects (blocking, bounded by the time-out and the abort event) and prepares the receive buffer.
    [[nodiscard]] bool Connect(const std::string& address, int port, CKyrMtEvent& abortEvent, float timeoutSeconds);
    // Accepts the listening context's next connection into this context (blocks the acceptor) and
    // reads its peer's address once; the connection's time in its state counts from here.
    [[nodiscard]] bool Accept(CKyrSocketContext& listening);
    // False for an accepted connection whose peer was gone (reset) by the time it was taken.
    bool HasPeer();
    // Counts the accepted connection among the unadmitted ones of its context container, unless that
    // would pass the configured bounds (then false: the caller closes it at once); the count is taken
    // back when the connection gets its node or closes. all and fromIp: the counts found.
    [[nodiscard]] bool CountAsUnadmitted(int& all, int& fromIp);
    // Closes the context. wasClosed: it was closed before; waitRestore: its session waits for a restore.
    // The caller tells the router only when both come back false.
    void Close(int reason, bool& wasClosed, bool& waitRestore);
    // Closes a connection the acceptor refuses as soon as it took it (the router never knew it),
    // without the close line or the destructor's: the acceptor's own counted line stands for it.
    void CloseQuietly(int reason);
    // Polled by the context container: true when the context may be erased; close and reason ask the
    // container to close it first.
    bool IsTimeToErase(bool& close, int& reason);
    bool IsTimeForKeepAlive();

    // ---- send and receive ----
    // Sends a copy of the bytes / the vector's bytes (swapped out, not copied) to the given destination
    // nodes. When the send must give the connection up, the context is closed through its container.
    bool Send(const void* data, int nSize, const std::vector<int>& dstNodes, int packetCount) override;
    bool Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount) override;
    // resend: the data is resent after a restore (no flow control, not recorded again); flag is kept
    // with the send record.
    bool Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount, bool resend, uint8_t flag);
    // The send without the close: close and reason tell the caller to close the context.
    bool SendWithSwap(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount, bool resend,
                      uint8_t flag, bool& close, int& reason);
    // Posts one overlapped receive (none while waiting for a session restore).
    bool ReceiveAsync(bool forRestore = false);
    // Accounts one completion (called by the worker that dequeued it). opCode: KYR_IO_OP_SEND or
    // KYR_IO_OP_RECV; dstNodes: the completed send's destinations; on failure closeReason may name why.
    bool OnIOOperation(OVERLAPPED* overlapped, DWORD bytes, int& opCode, std::vector<int>& dstNodes, int& closeReason);
    // A completion failed with error: may restore the session (retry: wait for the next completion).
    // Returns whether the caller logs the error text (the first failure of a context only).
    bool HandleIOCPError(DWORD error, bool& retry);
    // A zero-byte completion of our server connection: may restore the session the same way.
    void DebugHandleIOCPClose(bool& retry);
    // The error text of a failed completion, with its level.
    static void LogIOCPError(DWORD error, const void* pSock);

    bool IsSending();
    // Flow-control figures: sends in flight and entries of the postponed queue.
    int GetSendsInFlight();
    int GetPostponedCount();
    bool IsSendTimedOut();
    // Nothing arrived within the receive time-out: an accepted connection's (by its node's type), or
    // the connection to the server's when the configuration gives it one. Logged.
    bool IsReceiveTimedOut();
    // A receive is posted and waits for data (its idle time counts from its post).
    bool IsReceivePosted();
    // Called by the reader of the receive just completed when it held nothing but keep-alives from
    // our server, which a server has no reason to send: the next receive's idle time goes on from
    // the last receive that brought something, so a server cannot hold the connection with them.
    void SetReceiveWasIdle();

    // The bytes received and not yet read by the router. Only the receiving worker reads it.
    CKyrSerMemReaderDynamic& GetRecvBuffer() { return m_RecvBuffer; }
    void AddPacketsReceived(int64_t count);
    SCounters GetCounters();

    // ---- session restore ----
    // Client side: reconnects this context and restores its session.
    bool RestoreSession();
    // Server side, on the new context: takes over the old context's session.
    bool AcceptRestoreSession(const CKyrSmartPtr<CKyrSocketContext>& old);
    // Server side, on the old context: hands its session to the new context.
    bool StealSession(const CKyrSmartPtr<CKyrSocketContext>& newSock);
    IKyrSessionRestore* GetSessionRestore() { return m_restore; }
    // The two session counters that a hand-over carries.
    void GetSessionCounters(int& first, int& second);
    void SetSessionCounters(int first, int second);

    // ---- adapter of an outgoing connection ----
    void SetAdapterInfo(const std::wstring* description, const std::wstring* friendlyName, int ifType);
    void GetAdapterInfo(std::wstring& description, std::wstring& friendlyName, int& ifType);

private:
    void SetState(int state);
    bool IsClientSocketInFinalState();
    bool IsStateTimedOut();
    // The configuration of the owning net container, or null when the context container is gone.
    const SKyrNetContainerCfg* GetCfg();
    // The size of the next receive: the configured one, a small one while an accepted connection has
    // no node.
    size_t ReceiveBufferSize();
    void PrepareReceiveBuffer();
    bool SendWithSwap_Internal_Restore(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount,
                                       bool resend, uint8_t flag, bool& close, int& reason, bool& replaced,
                                       CKyrSmartPtr<CKyrSocketContext>& replacing);
    bool SendNow(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount, uint8_t flag,
                 bool& close, int& reason);
    bool PostponeData(std::vector<char>& data, int packetCount, bool& close, int& reason);
    bool SendPostponed(bool& close, int& reason);
    // After a failure: the client may restore the session. True when it did, or (inPlace false: a
    // sending or checking thread) when the reading worker will.
    bool TryRestoreAfterFailure(const char* function, bool inPlace);
    bool AcceptRestoreSession_InitClient();
    int64_t BytesInFlight();
    void LogClose(const std::string& logName, int reason);
    // Called by the reading worker under m_lock.
    void SnapshotRecvBuffer();
    // Under m_lock: no longer counted as unadmitted; gotNode: it left by getting its node (else it
    // counts as a recent connection of its address).
    void LeaveUnadmitted(bool gotNode);

    // Set at construction.
    CKyrWeakPtr<CKyrContextContainer> m_owner;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    CKyrSmartPtr<IKyrSessionRestore> m_restore;

    // Guarded by m_lock.
    CKyrSocket m_socket;
    double m_closeTime = 0.0;
    std::atomic<bool> m_closed{false};
    // Closed by CloseQuietly: no line of its close or destruction. Read by the destructor too.
    std::atomic<bool> m_quiet{false};
    double m_connectionTime = 0.0;
    CKyrSerMemReaderDynamic m_RecvBuffer;
    // The receive buffer's figures for the close line, taken by the reading worker under m_lock.
    int64_t m_recvPendingFrame = 0;
    int m_recvHeld = 0;
    CKyrSmartPtr<CKyrSocketIOContextImpl> m_recvItem;
    bool m_recvStarted = false;
    double m_lastRecvCallTime = 0.0;
    // What the receive time-out counts from: the post of the first receive after one that brought
    // something.
    double m_idleSince = 0.0;
    bool m_receiveWasIdle = false;
    double m_lastRecvDoneTime = 0.0;
    uint32_t m_lastRecvBytes = 0;
    std::list<CKyrSmartPtr<CKyrSentData>> m_SentData;
    int m_sentDataCount = 0;
    double m_lastSendCallTime = 0.0;
    double m_lastSendDoneTime = 0.0;
    uint32_t m_lastSendBytes = 0;
    std::list<CKyrSmartPtr<CKyrPostponedData>> m_postponed;
    int m_postponedCount = 0;
    int m_postponedLogMark = 0;
    bool m_slowSocket = false;
    int m_ssnCounter1 = 0;
    int m_ssnCounter2 = 0;
    bool m_iocpErrorReported = false;
    // The socket was shut down for a restore that the reading worker runs.
    bool m_restorePending = false;
    CKyrWeakPtr<CKyrSocketContext> m_replacedBy;
    CKyrWeakPtr<IKyrTransportNode> m_routerNode;
    // An accepted connection's peer address, read at its accept (empty: its peer was gone).
    bool m_peerTaken = false;
    std::string m_peerAddress;
    // The peer IP under which the connection is counted as unadmitted; empty when it is not.
    std::string m_unadmittedIp;
    int m_state;
    double m_stateTime = 0.0;
    std::wstring m_adapterDescription;
    std::wstring m_adapterFriendlyName;
    int m_adapterIfType = 0;

    // Written under m_lock, read by the context container's statistics without it.
    std::atomic<int64_t> m_bytesSent{0};
    std::atomic<int64_t> m_packetsSent{0};
    std::atomic<int64_t> m_sendsCompleted{0};
    std::atomic<int64_t> m_bytesReceived{0};
    std::atomic<int64_t> m_packetsReceived{0};
};
