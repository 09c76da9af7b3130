// The socket context's data path: sends with flow control (sends in flight, the postponed queue, the
// restore history), receives into the receive buffer, completions, and the session hand-over.

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "Utils/CKyrMtThread.h"
#include "Utils/IKyrLog.h"

namespace {

// Flow control.
constexpr int kMaxSendsInFlight = 6;      // fewer sends in flight than this are sent at once
constexpr int64_t kMaxInFlightRatio = 6;  // bytes in flight / new data must stay below this
constexpr int kPostponedLimit = 2000;     // beyond this the age of the oldest send decides
constexpr double kPostponedMaxAge = 30.0; // oldest send age (s) at which the connection is given up
constexpr int kPostponedLogStep = 50;
constexpr int kDrainThreshold = 3; // postponed data is sent once at most this many sends are in flight

// How long a send waits for the context that took over its session to finish restoring, when the
// configuration names no restore time-out.
constexpr double kDefaultRestoreWait = 10.0;

} // namespace

int64_t CKyrSocketContext::BytesInFlight()
{
    int64_t bytes = 0;
    for (const auto& sent : m_SentData)
        bytes += static_cast<int64_t>(sent->SendBuffer().size());
    return bytes;
}

bool CKyrSocketContext::Send(const void* data, int nSize, const std::vector<int>& dstNodes, int packetCount)
{
    KyrAssert(nSize > 0);
    std::vector<char> bytes;
    if (nSize > 0 && data != nullptr)
        bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + nSize);
    return Send(bytes, dstNodes, packetCount, false, 0);
}

bool CKyrSocketContext::Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount)
{
    return Send(data, dstNodes, packetCount, false, 0);
}

bool CKyrSocketContext::Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount, bool resend,
                             uint8_t flag)
{
    KyrAssert(!data.empty());
    bool close = false;
    int reason = KYR_DR_NONE;
    bool sent = SendWithSwap(data, dstNodes, packetCount, resend, flag, close, reason);
    if (close) {
        if (CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock())
            container->CloseContext(this, reason);
    }
    return sent;
}

bool CKyrSocketContext::SendWithSwap(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount,
                                     bool resend, uint8_t flag, bool& close, int& reason)
{
    KYR_CHECKPOINT();
    bool replaced = false;
    CKyrSmartPtr<CKyrSocketContext> replacing;
    bool result =
        SendWithSwap_Internal_Restore(data, dstNodes, packetCount, resend, flag, close, reason, replaced, replacing);
    if (!replaced)
        return result;
    if (!replacing) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Session is replaced but new transport is NULL. oldSock: %s",
                    GetLogName().c_str());
        return false;
    }
    // The context that took the session may still be restoring it: wait a bounded time, yielding.
    double limit = kDefaultRestoreWait;
    if (const SKyrNetContainerCfg* cfg = GetCfg()) {
        if (cfg->m_fRestoreSsnTimeout > 0.0f)
            limit = cfg->m_fRestoreSsnTimeout;
        else if (cfg->m_fAcceptRestoreSsnTimeout > 0.0f)
            limit = cfg->m_fAcceptRestoreSsnTimeout;
    }
    double t0 = KyrNow();
    while (replacing->GetState() == SOCKST_SSN_RESTORING) {
        if (KyrNow() - t0 >= limit) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_SOCKET,
                        "Session restore did not finish in time, send is dropped. oldSock: %s, newSock: %s, "
                        "dataSize: %i",
                        GetLogName().c_str(), replacing->GetLogName().c_str(), static_cast<int>(data.size()));
            return false;
        }
        CKyrMtThread::Sleep(0.001f);
    }
    return replacing->Send(data, dstNodes, packetCount, resend, flag);
}

bool CKyrSocketContext::SendWithSwap_Internal_Restore(std::vector<char>& data, const std::vector<int>& dstNodes,
                                                      int packetCount, bool resend, uint8_t flag, bool& close,
                                                      int& reason, bool& replaced,
                                                      CKyrSmartPtr<CKyrSocketContext>& replacing)
{
    KYR_MONITORED_LOCK(m_lock);
    close = false;
    reason = KYR_DR_NONE;
    replaced = false;
    const SKyrNetContainerCfg* cfg = GetCfg();
    bool verbose = cfg != nullptr && cfg->m_bRestoreSsnVerbose;
    if (m_state == SOCKST_SSN_REPLACED) {
        replacing = m_replacedBy.Lock();
        if (verbose) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Ssn is replaced. Use another transport. replaced: %s, dataSize: %i",
                        replacing ? replacing->GetLogName().c_str() : "", static_cast<int>(data.size()));
        }
        replaced = true;
        return true;
    }
    const bool recorded = !resend && !dstNodes.empty() && m_restore;
    if (recorded)
        m_restore->RecordSent(data, dstNodes, packetCount);
    // The socket is shut down for a restore: recorded data is sent by the restore, nothing else goes.
    if (m_restorePending)
        return recorded;
    if (m_state == SOCKST_WAIT_SSN_RESTORING) {
        if (verbose) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Send is not possible. Wait restore. %s, dataSize: %i",
                        GetLogName().c_str(), static_cast<int>(data.size()));
        }
        return true;
    }
    if (!IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Send is called after the socket context was closed. %s, dataSize: %i",
                    GetLogName().c_str(), static_cast<int>(data.size()));
        return false;
    }
    // An empty block has no size to weigh the bytes in flight against, and nothing to send.
    if (data.empty()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "An empty block is not sent. %s", GetLogName().c_str());
        return false;
    }
    bool sendNow = resend || (m_postponed.empty() && m_sentDataCount < kMaxSendsInFlight &&
                              BytesInFlight() / static_cast<int64_t>(data.size()) < kMaxInFlightRatio);
    if (sendNow)
        return SendNow(data, dstNodes, packetCount, flag, close, reason);
    KyrAssert(dstNodes.size() <= 1);
    return PostponeData(data, packetCount, close, reason);
}

bool CKyrSocketContext::SendNow(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount,
                                uint8_t flag, bool& close, int& reason)
{
    CKyrSmartPtr<CKyrSentData> sent(new CKyrSentData());
    sent->m_time = KyrNow();
    m_SentData.push_back(sent);
    ++m_sentDataCount;
    sent->m_io->SwapBuffer(data);
    sent->m_dstNodes = dstNodes;
    sent->m_packetCount = packetCount;
    sent->m_flag = flag;
    // The pending operation's reference: the completion's consumer releases it.
    RefTarg_AddRefCopy();
    bool posted = m_socket.SendAsync(*sent->m_io);
    m_lastSendCallTime = KyrNow();
    if (posted)
        return true;
    RefTarg_Release();
    sent->m_io->SwapBuffer(data);
    m_SentData.remove(sent);
    --m_sentDataCount;
    // A restore the reading worker will run withdraws the failure; the data is in the history.
    if (TryRestoreAfterFailure(KYR_FUNCTION, false))
        return true;
    m_socket.Close();
    close = true;
    reason = KYR_DR_IO_ERROR;
    return false;
}

bool CKyrSocketContext::PostponeData(std::vector<char>& data, int packetCount, bool& close, int& reason)
{
    // The queue length counts the entry being added.
    int count = m_postponedCount + 1;
    if (count >= m_postponedLogMark + kPostponedLogStep) {
        m_postponedLogMark += kPostponedLogStep;
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Postponed data queue, size: %i, %s", count, GetLogName().c_str());
    } else {
        int lower = m_postponedLogMark > kPostponedLogStep ? m_postponedLogMark - kPostponedLogStep : 0;
        if (count < lower)
            m_postponedLogMark = lower;
    }
    if (count > kPostponedLimit) {
        if (m_SentData.empty()) {
            KyrAssert(!m_SentData.empty());
        } else {
            double elapsed = KyrNow() - m_SentData.front()->m_time;
            if (elapsed > kPostponedMaxAge) {
                KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET,
                            "Postponed data queue exceeded the limit, size: %i, elapsed(s): %.2f, %s", count, elapsed,
                            GetLogName().c_str());
                if (TryRestoreAfterFailure(KYR_FUNCTION, false))
                    return true;
                m_socket.Close();
                close = true;
                reason = KYR_DR_IO_ERROR;
                return false;
            }
        }
    }
    CKyrSmartPtr<CKyrPostponedData> postponed(new CKyrPostponedData());
    postponed->m_data.swap(data);
    postponed->m_packetCount = packetCount;
    m_postponed.push_back(postponed);
    ++m_postponedCount;
    return true;
}

bool CKyrSocketContext::SendPostponed(bool& close, int& reason)
{
    // One copy of each byte at most: a single entry is sent as it is, several into a buffer sized once.
    std::vector<char> block;
    int packets = 0;
    size_t total = 0;
    for (const auto& entry : m_postponed)
        total += entry->m_data.size();
    if (m_postponed.size() == 1)
        block.swap(m_postponed.front()->m_data);
    else
        block.reserve(total);
    for (const auto& entry : m_postponed) {
        block.insert(block.end(), entry->m_data.begin(), entry->m_data.end());
        packets += entry->m_packetCount;
    }
    m_postponed.clear();
    m_postponedCount = 0;
    // No destinations: the entries went into the restore history when they were queued.
    return SendWithSwap(block, std::vector<int>(), packets, false, 0, close, reason);
}

bool CKyrSocketContext::TryRestoreAfterFailure(const char* function, bool inPlace)
{
    if (!m_restore || !m_restore->ShouldRestore(*this, function))
        return false;
    if (inPlace)
        return RestoreSession();
    // Away from the reading worker a restore would race that worker for the old socket's completions
    // and its receive buffer. The socket is shut down instead: the posted receive (or the next one)
    // completes empty, and the worker that takes that completion restores the session. The socket
    // stays open until then, so its completions are still accounted; what is sent meanwhile waits in
    // the restore history.
    if (!m_restorePending) {
        m_restorePending = true;
        (void)m_socket.Shutdown();
    }
    return true;
}

bool CKyrSocketContext::ReceiveAsync(bool forRestore)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    // The reading worker is done with the buffer until the next completion: its figures for the close
    // line are taken here, where no other thread reads it.
    SnapshotRecvBuffer();
    if (m_recvStarted) {
        KyrAssert(!m_recvStarted);
        return false;
    }
    if (m_state == SOCKST_WAIT_SSN_RESTORING)
        return true;
    if (!IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Read is called after the socket context was closed. %s",
                    GetLogName().c_str());
        return false;
    }
    if (m_owner.IsExpired())
        return false;
    RefTarg_AddRefCopy();
    if (!m_socket.ReceiveAsync(*m_recvItem)) {
        RefTarg_Release();
        m_socket.Close();
        return !forRestore && TryRestoreAfterFailure(KYR_FUNCTION, true);
    }
    m_recvStarted = true;
    m_lastRecvCallTime = KyrNow();
    if (!m_receiveWasIdle)
        m_idleSince = m_lastRecvCallTime;
    m_receiveWasIdle = false;
    return true;
}

bool CKyrSocketContext::OnIOOperation(OVERLAPPED* overlapped, DWORD iNumberOfBytes, int& opCode,
                                      std::vector<int>& dstNodes, int& closeReason)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    dstNodes.clear();
    closeReason = KYR_DR_NONE;
    if (overlapped == m_recvItem->GetOverlapped()) {
        opCode = KYR_IO_OP_RECV;
        KyrAssert(m_recvStarted);
        m_recvStarted = false;
        KyrAssert(iNumberOfBytes);
        if (iNumberOfBytes == 0) {
            // The peer closed its side: nothing to add.
            closeReason = KYR_DR_IO_ERROR;
            return false;
        }
        std::vector<char>& received = m_recvItem->GetBuffer();
        KyrAssert(iNumberOfBytes <= received.size());
        if (iNumberOfBytes > received.size()) {
            closeReason = KYR_DR_ERROR;
            return false;
        }
        // A well-filled buffer moves into the reader as it is; the next receive gets a spare (or a
        // new buffer) of the configured size, as it does once a connection got its node.
        m_RecvBuffer.AddBuffer(received, static_cast<int>(iNumberOfBytes));
        if (received.empty() || received.size() != ReceiveBufferSize())
            PrepareReceiveBuffer();
        else
            m_recvItem->ResizeBuffer(received.size());
        SnapshotRecvBuffer();
        m_bytesReceived.fetch_add(iNumberOfBytes);
        m_lastRecvDoneTime = KyrNow();
        m_lastRecvBytes = iNumberOfBytes;
        return true;
    }

    opCode = KYR_IO_OP_SEND;
    auto it = m_SentData.begin();
    while (it != m_SentData.end() && (*it)->m_io->GetOverlapped() != overlapped)
        ++it;
    if (it == m_SentData.end()) {
        if (m_SentData.empty())
            KyrAssert(!m_SentData.empty());
        else
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_SOCKET, "Completed IO operation is not found in the list, sock: %s",
                        GetLogName().c_str());
        return false;
    }
    CKyrSmartPtr<CKyrSentData> sent = *it;
    KyrAssert(iNumberOfBytes == sent->SendBuffer().size());
    m_bytesSent.fetch_add(iNumberOfBytes);
    m_sendsCompleted.fetch_add(1);
    m_packetsSent.fetch_add(sent->m_packetCount);
    m_lastSendDoneTime = KyrNow();
    m_lastSendBytes = iNumberOfBytes;
    dstNodes = sent->m_dstNodes;
    m_SentData.erase(it);
    --m_sentDataCount;

    if (!m_postponed.empty() && m_sentDataCount <= kDrainThreshold) {
        if (!m_slowSocket) {
            m_slowSocket = true;
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Socket is marked as slow: %s", GetLogName().c_str());
        }
        bool close = false;
        int reason = KYR_DR_NONE;
        if (!SendPostponed(close, reason)) {
            closeReason = reason;
            return false;
        }
    }
    return true;
}

void CKyrSocketContext::LogIOCPError(DWORD error, const void* pSock)
{
    switch (error) {
    case ERROR_CONNECTION_ABORTED:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_IOCP, "GetQueuedCompletionStatus() failed: connection aborted, pSock=%p", pSock);
        break;
    case ERROR_OPERATION_ABORTED:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_IOCP, "GetQueuedCompletionStatus() failed: operation aborted, pSock=%p", pSock);
        break;
    case ERROR_NETNAME_DELETED:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_IOCP, "GetQueuedCompletionStatus() failed: netname deleted, pSock=%p", pSock);
        break;
    case ERROR_SEM_TIMEOUT:
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_IOCP, "GetQueuedCompletionStatus() failed: semaphore timeout, pSock=%p", pSock);
        break;
    default:
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_IOCP, "GetQueuedCompletionStatus() failed: %i, pSock=%p",
                    static_cast<int>(error), pSock);
        break;
    }
}

bool CKyrSocketContext::HandleIOCPError(DWORD error, bool& retry)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    retry = false;
    if (m_restore && m_restore->ShouldRestore(*this, KYR_FUNCTION)) {
        LogIOCPError(error, this);
        retry = RestoreSession();
        return false;
    }
    bool report = !m_iocpErrorReported;
    m_iocpErrorReported = true;
    return report;
}

void CKyrSocketContext::DebugHandleIOCPClose(bool& retry)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    retry = false;
    if (m_restore && m_restore->ShouldRestore(*this, KYR_FUNCTION))
        retry = RestoreSession();
}

bool CKyrSocketContext::RestoreSession()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    m_socket.Close();
    m_restorePending = false;
    bool receiveWasPosted = m_recvStarted;
    int sendsInFlight = m_sentDataCount;
    m_RecvBuffer = CKyrSerMemReaderDynamic(m_state == SOCKST_CONNECT);
    m_recvStarted = false;
    m_SentData.clear();
    m_sentDataCount = 0;
    m_postponed.clear();
    m_postponedCount = 0;
    m_postponedLogMark = 0;
    m_iocpErrorReported = false;
    if (!m_restore || !m_restore->Reconnect(*this, receiveWasPosted, sendsInFlight))
        return false;
    const SKyrNetContainerCfg* cfg = GetCfg();
    if (cfg != nullptr && cfg->m_bNoDelay)
        (void)m_socket.SetNoDelay();
    CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock();
    if (!container || !container->GetIOCP().Associate(this))
        return false;
    if (!ReceiveAsync(true))
        return false;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Session is restored, sock: %s", GetLogName().c_str());
    return true;
}

bool CKyrSocketContext::AcceptRestoreSession(const CKyrSmartPtr<CKyrSocketContext>& old)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    SetState(SOCKST_SSN_RESTORING);
    if (!old || !old->StealSession(this)) {
        SetState(SOCKST_SSN_FAILED);
        return false;
    }
    CKyrSmartPtr<IKyrTransportNode> node = m_routerNode.Lock();
    if (!node) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Failed to restore session because node is NULL. newSock: %s",
                    GetLogName().c_str());
        SetState(SOCKST_SSN_FAILED);
        return false;
    }
    node->SetTransport(this);
    if (!AcceptRestoreSession_InitClient()) {
        SetState(SOCKST_SSN_FAILED);
        return false;
    }
    return true;
}

bool CKyrSocketContext::StealSession(const CKyrSmartPtr<CKyrSocketContext>& _newSock)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    KyrAssert(_newSock->GetState() == SOCKST_SSN_RESTORING);
    if (m_state == SOCKST_READY_UNTRUSTED) {
        if (CKyrSmartPtr<CKyrContextContainer> container = m_owner.Lock()) {
            container->CloseContext(this, KYR_DR_SSN_REPLACED);
        } else {
            bool wasClosed = false;
            bool waitRestore = false;
            Close(KYR_DR_SSN_REPLACED, wasClosed, waitRestore);
        }
    }
    if (m_state != SOCKST_WAIT_SSN_RESTORING) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET,
                    "Session cannot be restored because old socket state is unexpected. Sock: %s", GetLogName().c_str());
        return false;
    }
    if (m_socket.IsValid())
        m_socket.Close();
    {
        KYR_MONITORED_LOCK(_newSock->m_lock);
        _newSock->m_slowSocket = m_slowSocket;
        _newSock->m_ssnCounter1 = m_ssnCounter1;
        _newSock->m_ssnCounter2 = m_ssnCounter2;
        if (m_restore && _newSock->m_restore)
            m_restore->MoveHistoryTo(*_newSock->m_restore);
        _newSock->m_routerNode = m_routerNode;
    }
    m_replacedBy = _newSock;
    SetState(SOCKST_SSN_REPLACED);
    return true;
}

bool CKyrSocketContext::AcceptRestoreSession_InitClient()
{
    if (!m_restore || !m_restore->InitRestoredClient(*this))
        return false;
    SetState(SOCKST_READY_UNTRUSTED);
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_SOCKET, "Client session is restored, sock: %s", GetLogName().c_str());
    return true;
}
