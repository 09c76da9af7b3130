// The socket context's identity, state machine, time-outs and lifecycle. The send, receive and
// session-restore paths are in CKyrSocketContextIO.cpp.

#include "KyrNetProtocol/Transport/CKyrSocketContext.h"

#include <cinttypes>

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/KyrSocketTools.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/IKyrLog.h"

namespace {

// Seconds since a moment, or -1 when it never came.
double Since(double now, double moment) { return moment > 0.0 ? now - moment : -1.0; }

} // namespace

// Bad input read from our server is worth a warning; from a client it is a plain line.
CKyrSocketContext::CKyrSocketContext(CKyrContextContainer* container, int initialState)
    : m_owner(container), m_lock(CKyrMtCriticalSection::Create()), m_RecvBuffer(initialState == SOCKST_CONNECT),
      m_recvItem(new CKyrSocketIOContextImpl()), m_state(initialState)
{
    m_stateTime = KyrNow();
    // The flag is true for an accepted connection alone, so connecting and listening contexts both
    // pass false. Without a container or its owner m_restore stays null, and GetSessionRestore()
    // then returns null.
    if (container != nullptr && container->GetOwner() != nullptr)
        m_restore = container->GetOwner()->CreateSessionRestore(initialState == SOCKST_NEW);
}

CKyrSocketContext::~CKyrSocketContext()
{
    // CloseQuietly() leaves m_quiet set for good, so a refused connection adds no line here
    // either.
    if (!m_quiet.load())
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket context destructor, p=%p", static_cast<void*>(this));
}

const SKyrNetContainerCfg* CKyrSocketContext::GetCfg()
{
    CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock();
    if (!container || container->GetOwner() == nullptr)
        return nullptr;
    // This points into the owner's own configuration and is no copy. The methods here ask for it
    // again on every call and test for null, because the container is held weakly and may be gone
    // by then.
    return &container->GetOwner()->GetCfg();
}

std::string CKyrSocketContext::GetLogName()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    char text[48];
    // The prefix takes 7 characters and an int at most 11, so with the terminator 19 of the 48
    // bytes are used at most.
    snprintf(text, sizeof(text), "<sock #%i", static_cast<int>(m_socket.GetSocket()));
    std::string name = text;
    // The address is left out when the socket is not valid. This also prevents endless recursion,
    // since GetPeerAddress() and GetLocalAddress() call GetLogName() for their own log line in
    // exactly that case.
    if (IsValid()) {
        name += " ";
        // A listening socket has no peer, so its own address identifies it.
        name += m_state == SOCKST_ACCEPT ? GetLocalAddress() : GetPeerAddress();
    }
    name += " ";
    name += KyrGetSocketStateName(m_state);
    name += ">";
    return name;
}

std::string CKyrSocketContext::GetPeerAddress()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // For an accepted connection the text saved by Accept() answers even after the close, and it
    // may be empty. An outgoing connection asks the socket each time and so needs a valid one.
    if (m_peerTaken)
        return m_peerAddress;
    if (!IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket address is requested when the socket is not valid. %s, p=%p",
                    GetLogName().c_str(), static_cast<void*>(this));
        return std::string();
    }
    return KyrGetPeerNameText(m_socket.GetSocket());
}

std::string CKyrSocketContext::GetLocalAddress()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    if (!IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket address is requested when the socket is not valid. %s, p=%p",
                    GetLogName().c_str(), static_cast<void*>(this));
        return std::string();
    }
    return KyrGetSockNameText(m_socket.GetSocket());
}

CKyrSmartPtr<CKyrContextContainer> CKyrSocketContext::GetContextContainer() { return m_owner.Lock(); }

bool CKyrSocketContext::IsValid() { return !m_closed.load() && m_socket.IsValid(); }

bool CKyrSocketContext::IsClientSocket()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // Decided by exclusion: a new state counts as an accepted connection unless it is added here.
    // SetState(), the time-outs and the buffer size all depend on this answer.
    return m_state != SOCKST_CONNECT && m_state != SOCKST_ACCEPT && m_state != SOCKST_CORRUPTED_PROTOCOL_SV;
}

int CKyrSocketContext::GetState()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return m_state;
}

// The weak pointer is promoted and tested, so the answer turns false once the node is destroyed,
// even if nobody unbound it.
bool CKyrSocketContext::HasRouterNode() { return GetRouterNode(); }

bool CKyrSocketContext::GetWireCfg(SKyrWireCfg& wire)
{
    const SKyrNetContainerCfg* cfg = GetCfg();
    // On failure wire is left untouched, so the caller must test the result before reading it.
    if (cfg == nullptr)
        return false;
    wire.m_iMyNodeType = cfg->m_iMyNodeType;
    wire.m_iLoginType = cfg->m_iLoginType;
    wire.m_iNetPacketMaxSize = cfg->m_iNetPacketMaxSize;
    wire.m_iNetPacketMaxSizeWithNode = cfg->m_iNetPacketMaxSizeWithNode;
    wire.m_shortRpcClassIds = cfg->m_shortRpcClassIds;
    wire.m_scrambleRpcCalls = cfg->m_scrambleRpcCalls;
    return true;
}

CKyrSmartPtr<IKyrTransportNode> CKyrSocketContext::GetRouterNode()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return m_routerNode.Lock();
}

bool CKyrSocketContext::IsClientSocketInFinalState()
{
    bool isClientSocket = IsClientSocket();
    // Callers test IsClientSocket() first, as SetState() does. The final states belong to accepted
    // connections; the server connection and the listening socket have none.
    KyrAssert(isClientSocket);
    if (!isClientSocket)
        return false;
    return m_state == SOCKST_OLD_UC_FINISHED || m_state == SOCKST_AUTH_FINISHED || m_state == SOCKST_SSN_REPLACED ||
           m_state == SOCKST_SSN_FAILED || m_state == SOCKST_CORRUPTED_PROTOCOL_CL;
}

void CKyrSocketContext::SetState(int state)
{
    // Asking for the current state does not restart its clock. A context put into
    // DELAYED_DISCONNECTION at 0 s and again at 20 s still times out after 30 s, not 50.
    if (state == m_state)
        return;
    // A final state is never left through this method: a connection in AUTH_FINISHED whose
    // protocol is then reported corrupted stays in AUTH_FINISHED and runs out that state's 30
    // seconds.
    if (IsClientSocket() && IsClientSocketInFinalState()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET,
                    "SetState() is ignored because client is in final state. curSt: %s, requestedSt: %s, sock: %s",
                    KyrGetSocketStateName(m_state), KyrGetSocketStateName(state), GetLogName().c_str());
        return;
    }
    // Logged before the assignment, because both the old state's name and GetLogName() read
    // m_state.
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Change state: %s --> %s, sock: %s", KyrGetSocketStateName(m_state),
                KyrGetSocketStateName(state), GetLogName().c_str());
    m_state = state;
    // IsStateTimedOut() measures from this moment, so m_state and m_stateTime must change together
    // under the lock.
    m_stateTime = KyrNow();
}

void CKyrSocketContext::SetRequestedDns()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // A connection that already has a trusted node may ask again; it stays READY_TRUSTED, and only
    // NEW moves on.
    KyrAssert(m_state == SOCKST_NEW || m_state == SOCKST_READY_TRUSTED);
    if (m_state == SOCKST_NEW)
        SetState(SOCKST_REQUESTED_DNS);
}

bool CKyrSocketContext::SetRouterNode(const CKyrSmartPtr<IKyrTransportNode>& node)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // Only binding needs a live socket. An empty node is accepted on a closed context too, so the
    // binding can still be removed after Close().
    if (node && !IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "SetRouterNode() failed because the socket is not valid");
        return false;
    }
    // Unbinding changes no state, and neither does binding a node to the outgoing connection,
    // which stays in CONNECT.
    if (node && IsClientSocket()) {
        KyrAssert(m_state == SOCKST_REQUESTED_DNS);
        SetState(KyrIsUntrustedNodeType(node->GetNodeType()) ? SOCKST_READY_UNTRUSTED : SOCKST_READY_TRUSTED);
    }
    m_routerNode = node;
    // With a node the connection no longer counts against the unadmitted bounds. Passing true
    // tells the container that it left by admission and not by closing.
    if (node)
        LeaveUnadmitted(true);
    return true;
}

void CKyrSocketContext::SetNodeTimeout()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    bool isClientSocket = IsClientSocket();
    KyrAssert(IsClientSocket());
    // Starts the 30 second limit of this state. IsTimeToErase() then asks for the close, so
    // nothing is closed here.
    if (isClientSocket)
        SetState(SOCKST_DELAYED_DISCONNECTION);
}

void CKyrSocketContext::SetOldUcIsUpdating()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    KyrAssert(m_state == SOCKST_NEW);
    SetState(SOCKST_OLD_UC_UPDATING);
}

void CKyrSocketContext::SetProtocolIsCorrupted()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // The side is taken from the state before the change. Neither corrupted state has a waiting
    // time: IsStateTimedOut() reports both at once, and the next IsTimeToErase() poll can ask for
    // the close.
    SetState(IsClientSocket() ? SOCKST_CORRUPTED_PROTOCOL_CL : SOCKST_CORRUPTED_PROTOCOL_SV);
}

size_t CKyrSocketContext::ReceiveBufferSize()
{
    const SKyrNetContainerCfg* cfg = GetCfg();
    // A missing configuration gives 0, which the next test turns into the default size.
    int size = cfg != nullptr ? cfg->m_iNetReceiveBufferSize : 0;
    // A receive into an empty buffer completes with 0 bytes, which reads as the peer's close.
    if (size <= 0)
        size = KYR_DEFAULT_RECV_BUFFER_SIZE;
    // Limits the memory that a connection without a node can tie up. It only lowers the size, so a
    // smaller configured value is kept, and once a node is bound the full size is returned.
    if (IsClientSocket() && !m_routerNode.Lock() && size > KYR_UNADMITTED_RECV_BUFFER_SIZE)
        size = KYR_UNADMITTED_RECV_BUFFER_SIZE;
    return static_cast<size_t>(size);
}

void CKyrSocketContext::PrepareReceiveBuffer() { m_recvItem->ResizeBuffer(ReceiveBufferSize()); }

bool CKyrSocketContext::Connect(const std::string& address, int port, CKyrMtEvent& abortEvent, float timeoutSeconds)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    const SKyrNetContainerCfg* cfg = GetCfg();
    // The configuration supplies the local address to connect from, so there is no attempt without
    // it.
    if (cfg == nullptr)
        return false;
    if (!m_socket.Connect(address, port, abortEvent, timeoutSeconds, cfg->m_strLocalAddress))
        return false;
    // A failure here is ignored, since the connection works without the option and only small
    // sends may be delayed.
    if (cfg->m_bNoDelay)
        (void)m_socket.SetNoDelay();
    m_connectionTime = KyrNow();
    PrepareReceiveBuffer();
    return true;
}

bool CKyrSocketContext::Accept(CKyrSocketContext& listening)
{
    KYR_CHECKPOINT();
    // Tested before the blocking wait so that no client is taken for a container that is already
    // gone. It is tested again afterwards because the container may go during the wait.
    if (GetCfg() == nullptr)
        return false;
    // The wait for a client holds no lock: this context is the acceptor's own until it is inserted,
    // and a peer server may wait for its next client longer than the lock monitor lets a lock be
    // held. The listening context's lock is not taken either: its close from another thread ends
    // the blocked accept.
    if (!listening.m_socket.Accept(m_socket))
        return false;
    // From here on the context holds a live connection, and its fields are written under the lock
    // like everywhere else.
    KYR_MONITORED_LOCK(m_lock);
    const SKyrNetContainerCfg* cfg = GetCfg();
    if (cfg == nullptr)
        return false;
    // Read once: the peer of an accepted connection does not change, and one that reset it already
    // has none (HasPeer), which a line per connection would tell a flood.
    m_peerTaken = true;
    (void)KyrTryGetPeerNameText(m_socket.GetSocket(), m_peerAddress);
    if (cfg->m_bNoDelay)
        (void)m_socket.SetNoDelay();
    m_connectionTime = KyrNow();
    // The acceptor makes the context before it waits for a client: the time without a node counts
    // from the client's arrival, not from the start of that wait.
    m_stateTime = m_connectionTime;
    PrepareReceiveBuffer();
    return true;
}

bool CKyrSocketContext::HasPeer()
{
    KYR_MONITORED_LOCK(m_lock);
    // A context that has not been through Accept() has no saved address to judge by and is
    // reported as having a peer.
    return !m_peerTaken || !m_peerAddress.empty();
}

bool CKyrSocketContext::CountAsUnadmitted(int& all, int& fromIp)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // Both counts stay 0 when the call fails before the container is asked.
    all = 0;
    fromIp = 0;
    const SKyrNetContainerCfg* cfg = GetCfg();
    CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock();
    // A connection already counted is refused here and not added twice, so one RemoveUnadmitted()
    // matches each successful TryAddUnadmitted().
    if (cfg == nullptr || !container || !m_unadmittedIp.empty())
        return false;
    std::string ip = GetPeerAddress();
    // The port is cut off so that connections from one host share a count: "host:4021" becomes
    // "host". Without a colon find() returns npos and the whole text is kept.
    ip = ip.substr(0, ip.find(':'));
    if (!container->TryAddUnadmitted(ip, cfg->m_iMaxUnadmitted, cfg->m_iMaxUnadmittedPerAddress,
                                     cfg->m_fUnadmittedRecentPeriod, all, fromIp))
        return false;
    // Set only after the container has counted the connection. The text is both the mark that it
    // is counted and the key under which LeaveUnadmitted() takes it back.
    m_unadmittedIp = ip;
    return true;
}

void CKyrSocketContext::LeaveUnadmitted(bool gotNode)
{
    // Makes a second call harmless: a connection that got its node has left already, so its later
    // Close() does not lower the count again.
    if (m_unadmittedIp.empty())
        return;
    const SKyrNetContainerCfg* cfg = GetCfg();
    // If the container is gone its counts went with it, and only the mark is cleared.
    if (CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock())
        container->RemoveUnadmitted(m_unadmittedIp, gotNode, cfg != nullptr ? cfg->m_fUnadmittedRecentPeriod : 0.0);
    m_unadmittedIp.clear();
}

bool CKyrSocketContext::IsStateTimedOut()
{
    // Each case that reaches the comparison sets its own limit in seconds; the others return
    // directly.
    double limit = -1.0;
    switch (m_state) {
    case SOCKST_NEW: {
        // An accepted connection that has not asked for a node (a serving side that bounds them).
        const SKyrNetContainerCfg* cfg = GetCfg();
        // Zero or less switches this limit off, so a connection may then stay in NEW without end.
        if (cfg == nullptr || cfg->m_fUnadmittedTimeout <= 0.0f)
            return false;
        limit = cfg->m_fUnadmittedTimeout;
        break;
    }
    // The fixed limits are exclusive: AUTH_FINISHED entered at 100.0 s is not timed out at 130.0
    // but is just after it.
    case SOCKST_OLD_UC_FINISHED: limit = 600.0; break;
    case SOCKST_AUTH_FINISHED: limit = 30.0; break;
    case SOCKST_REQUESTED_DNS: limit = 180.0; break;
    case SOCKST_DELAYED_DISCONNECTION: limit = 30.0; break;
    case SOCKST_WAIT_SSN_RESTORING: {
        const SKyrNetContainerCfg* cfg = GetCfg();
        if (cfg == nullptr)
            return false;
        // Unlike the limit for NEW, zero does not mean unlimited here: the wait ends as soon as
        // any time has passed.
        limit = cfg->m_fAcceptRestoreSsnTimeout;
        break;
    }
    case SOCKST_CORRUPTED_PROTOCOL_CL:
    case SOCKST_CORRUPTED_PROTOCOL_SV:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Immediate disconnection, sock: %s", GetLogName().c_str());
        return true;
    // The ready states, CONNECT and ACCEPT have no limit of their own. For them IsTimeToErase()
    // relies on the send and receive time-outs.
    default: return false;
    }
    double elapsed = KyrNow() - m_stateTime;
    if (elapsed > limit) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "State timed out. elapsed: %.2f, sock: %s", elapsed,
                    GetLogName().c_str());
        return true;
    }
    return false;
}

void CKyrSocketContext::SnapshotRecvBuffer()
{
    // A frame the reader has begun waits for the rest of its bytes.
    m_recvPendingFrame = m_RecvBuffer.IsBlockLimitSet() ? m_RecvBuffer.GetBlockLimit() : 0;
    // With 120 bytes held of a frame limit of 500, the close line shows "120 of 500+sz".
    m_recvHeld = m_RecvBuffer.GetAvailableSize();
}

void CKyrSocketContext::LogClose(const std::string& logName, int reason)
{
    double now = KyrNow();
    // The receive buffer as the reading worker last left it: a close may come from any thread, and
    // only that worker may look into the buffer.
    int64_t pendingFrame = m_recvPendingFrame;
    int held = m_recvHeld;
    CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
    // The caller passes the name in because GetLogName() would by now leave out the address. A "+"
    // marks sends not yet completed or a receive still posted, and an elapsed time of -1.00 means
    // the event never happened.
    KYR_LOG_NET(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, node.Get(),
                "Close socket context %s, reason=%s, p=%p, refs=%d, sent\\recv: %" PRId64 "(%" PRId64 ":%" PRId64
                ",q%i,p%i)\\%" PRId64 "(%" PRId64 "), elapsed sec conn\\callSend(%s)\\sent(%i b)\\callRecv(%s)\\recv(%i "
                "b, %i of %i+sz): %.2f\\%.2f\\%.2f\\%.2f\\%.2f",
                logName.c_str(), KyrGetDisconnectReasonName(reason), static_cast<void*>(this), RefTarg_NumRefs(),
                m_bytesSent.load(), m_packetsSent.load(), m_sendsCompleted.load(), m_sentDataCount, m_postponedCount,
                m_bytesReceived.load(), m_packetsReceived.load(), m_SentData.empty() ? "-" : "+",
                static_cast<int>(m_lastSendBytes), m_recvStarted ? "+" : "-", static_cast<int>(m_lastRecvBytes), held,
                static_cast<int>(pendingFrame), Since(now, m_connectionTime), Since(now, m_lastSendCallTime),
                Since(now, m_lastSendDoneTime), Since(now, m_lastRecvCallTime), Since(now, m_lastRecvDoneTime));
}

void CKyrSocketContext::Close(int reason, bool& wasClosed, bool& waitRestore)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    wasClosed = m_closed.load();
    waitRestore = false;
    if (wasClosed) {
        // A waiting session can be closed again, for example by a late failure of the old socket.
        // I/O errors and time-outs let the wait go on; another reason, such as the wait's own
        // time-out, or a lost or disconnecting node ends it.
        if (m_state == SOCKST_WAIT_SSN_RESTORING) {
            CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
            if (node && !node->IsDisconnecting() && (reason == KYR_DR_IO_TIMEOUT || reason == KYR_DR_IO_ERROR))
                waitRestore = true;
            else
                wasClosed = false; // the caller finishes the session now
        }
        return;
    }
    m_closeTime = KyrNow();
    // Taken before m_closed is set, because GetLogName() drops the address of a closed context.
    std::string logName = GetLogName();
    // Set before the socket is closed, so that lock-free readers of IsClosed() and IsValid() see
    // the context as closed before its handle goes.
    m_closed.store(true);
    LeaveUnadmitted(false);
    if (m_socket.IsValid())
        m_socket.Close(m_quiet.load());
    if (!m_quiet.load())
        LogClose(logName, reason);
    // Only a lost or replaced connection of an untrusted node may wait for its session. After any
    // other reason the session ends with the connection.
    if (m_state == SOCKST_READY_UNTRUSTED &&
        (reason == KYR_DR_IO_TIMEOUT || reason == KYR_DR_IO_ERROR || reason == KYR_DR_SSN_REPLACED)) {
        const SKyrNetContainerCfg* cfg = GetCfg();
        CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
        if (cfg != nullptr && cfg->m_bAcceptRestoreSsn && node && !node->IsDisconnecting())
            SetState(SOCKST_WAIT_SSN_RESTORING);
    }
    // Read from the state and not from the conditions above, because SetState() decides whether
    // the change took place.
    waitRestore = m_state == SOCKST_WAIT_SSN_RESTORING;
}

void CKyrSocketContext::CloseQuietly(int reason)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // Must come before Close(), which reads it to leave out its log line. The two results are
    // dropped because there is no router to tell.
    m_quiet.store(true);
    bool wasClosed = false;
    bool waitRestore = false;
    Close(reason, wasClosed, waitRestore);
}

bool CKyrSocketContext::IsTimeToErase(bool& close, int& reason)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    close = false;
    reason = KYR_DR_NONE;
    // Tested before m_closed, since a waiting context is closed already and would otherwise be
    // erased after 10 seconds, however long the restore may take.
    if (m_state == SOCKST_WAIT_SSN_RESTORING) {
        CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
        // Nobody is left to restore the session for, so the context can go without another close.
        if (!node || node->IsDisconnecting())
            return true;
        if (IsStateTimedOut()) {
            // Asks for a second Close(), whose reason is not an I/O one. That ends the wait and
            // lets the caller finish the session.
            close = true;
            reason = KYR_DR_STATE_TIMEOUT;
        }
        return false;
    }
    // A closed context is kept for 10 seconds: closed at 50.0 s, it may be erased from 60.0 s on.
    if (m_closed.load())
        return KyrNow() - m_closeTime >= 10.0;
    // The socket was shut down on purpose and the reading worker will reconnect it. Without this
    // return the tests below could close the context in the middle of its restore.
    if (m_restorePending)
        return false;
    if (!m_socket.IsValid()) {
        close = true;
        reason = KYR_DR_IO_ERROR;
        return false;
    }
    if (IsSendTimedOut()) {
        close = true;
        reason = KYR_DR_IO_TIMEOUT;
        // This thread only checks, so it passes inPlace as false and leaves the reconnect to the
        // reading worker. On success the close request is withdrawn.
        if (TryRestoreAfterFailure(KYR_FUNCTION, false))
            close = false;
        return false;
    }
    if (IsReceiveTimedOut()) {
        close = true;
        reason = KYR_DR_IO_TIMEOUT;
        return false;
    }
    if (IsStateTimedOut()) {
        close = true;
        reason = KYR_DR_STATE_TIMEOUT;
        return false;
    }
    // A test aid: it drops a healthy connection with an I/O reason, which Close() accepts for the
    // restore wait, so the whole restore path is exercised.
    if (IsClientSocket() && m_state == SOCKST_READY_UNTRUSTED) {
        const SKyrNetContainerCfg* cfg = GetCfg();
        if (cfg != nullptr && cfg->m_bAcceptRestoreSsn && cfg->m_bRestoreSsnDebugDisconnection &&
            KyrNow() - m_stateTime > cfg->m_fTestDisconnectionOfSessions) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_SOCKET, "Initiate debug disconnection. %s", GetLogName().c_str());
            close = true;
            reason = KYR_DR_IO_ERROR;
        }
    }
    return false;
}

bool CKyrSocketContext::IsTimeForKeepAlive()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    const SKyrNetContainerCfg* cfg = GetCfg();
    // Nothing is due before the first send, and a pause of zero or less turns keep-alives off.
    if (cfg == nullptr || m_lastSendCallTime <= 0.0 || cfg->m_fKeepAlivePause <= 0.0f)
        return false;
    return KyrNow() - m_lastSendCallTime > cfg->m_fKeepAlivePause;
}

bool CKyrSocketContext::IsSendTimedOut()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    const SKyrNetContainerCfg* cfg = GetCfg();
    // With no send in flight there is nothing to time, and a limit of zero or less turns the check
    // off.
    if (cfg == nullptr || m_SentData.empty() || cfg->m_fNetSockTimeoutSend <= 0.0f)
        return false;
    // Only the record at the front of the list is measured; data still in the postponed queue has
    // no age here.
    double elapsed = KyrNow() - m_SentData.front()->m_time;
    if (elapsed <= cfg->m_fNetSockTimeoutSend)
        return false;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET,
                "Send operation has timed out. %s, Limit(s): %i, Elapsed(s): %i, Queue size: %i", GetLogName().c_str(),
                static_cast<int>(cfg->m_fNetSockTimeoutSend), static_cast<int>(elapsed), m_postponedCount);
    return true;
}

bool CKyrSocketContext::IsReceiveTimedOut()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    const SKyrNetContainerCfg* cfg = GetCfg();
    // Without a posted receive the silence says nothing about the peer.
    if (cfg == nullptr || !m_recvStarted)
        return false;
    // Zero means no limit, which is what a listening socket keeps.
    float limit = 0.0f;
    if (m_state == SOCKST_CONNECT) {
        limit = cfg->m_fNetSockTimeoutRecvToServer;
    } else if (IsClientSocket()) {
        limit = cfg->m_fNetSockTimeoutRecv;
        CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
        if (node) {
            auto it = cfg->m_recvTimeoutByNodeType.find(node->GetNodeType());
            // The most specific setting wins: an entry for the node's type, then the general limit
            // with a node, then the one without. An entry of 0 therefore switches the time-out off
            // for that type even if the general limit is 60.
            limit = it != cfg->m_recvTimeoutByNodeType.end() ? it->second : cfg->m_fNetSockTimeoutRecvWithNode;
        }
    }
    if (limit <= 0.0f)
        return false;
    // Counted from m_idleSince and not from the last post, so that receives holding only
    // keep-alives do not restart the time.
    double elapsed = KyrNow() - m_idleSince;
    if (elapsed <= limit)
        return false;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Receive operation has timed out. %s, Limit(s): %i, Elapsed(s): %i",
                GetLogName().c_str(), static_cast<int>(limit), static_cast<int>(elapsed));
    return true;
}

bool CKyrSocketContext::IsReceivePosted()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_recvStarted;
}

void CKyrSocketContext::SetReceiveWasIdle()
{
    KYR_MONITORED_LOCK(m_lock);
    m_receiveWasIdle = true;
}

bool CKyrSocketContext::IsSending()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return !m_SentData.empty();
}

int CKyrSocketContext::GetSendsInFlight()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return m_sentDataCount;
}

int CKyrSocketContext::GetPostponedCount()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return m_postponedCount;
}

void CKyrSocketContext::AddPacketsReceived(int64_t count) { m_packetsReceived.fetch_add(count); }

CKyrSocketContext::SCounters CKyrSocketContext::GetCounters()
{
    // Five separate atomic reads without the lock: each figure is whole, but together they may
    // come from slightly different moments.
    return SCounters{m_bytesSent.load(), m_packetsSent.load(), m_sendsCompleted.load(), m_bytesReceived.load(),
                     m_packetsReceived.load()};
}

void CKyrSocketContext::GetSessionCounters(int& first, int& second)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // Both are read under one lock, so a hand-over cannot pick up one old and one new value.
    first = m_ssnCounter1;
    second = m_ssnCounter2;
}

void CKyrSocketContext::SetSessionCounters(int first, int second)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    m_ssnCounter1 = first;
    m_ssnCounter2 = second;
}

void CKyrSocketContext::SetAdapterInfo(const std::wstring* description, const std::wstring* friendlyName, int ifType)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // A null text keeps the one stored earlier, while the interface type is overwritten on every
    // call.
    if (description != nullptr)
        m_adapterDescription = *description;
    if (friendlyName != nullptr)
        m_adapterFriendlyName = *friendlyName;
    m_adapterIfType = ifType;
}

void CKyrSocketContext::GetAdapterInfo(std::wstring& description, std::wstring& friendlyName, int& ifType)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    description = m_adapterDescription;
    friendlyName = m_adapterFriendlyName;
    ifType = m_adapterIfType;
}
