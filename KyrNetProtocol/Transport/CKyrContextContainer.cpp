/*
 * Keeps the socket contexts of one net container, handles their I/O completions, checks them and
 * reports traffic. A context enters through InsertContext into a list of new sockets;
 * CheckContexts moves it to the main list, where it stays until CheckContext lets it be erased.
 * Meanwhile ProcessIOCompletion passes received data to the router and arms the next receive. The
 * two lists have separate locks, and the counts of connections without a node have a third. Clear
 * closes what is left and drains the completion port.
 */
#include "KyrNetProtocol/Transport/CKyrContextContainer.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "KyrNetProtocol/KyrRouterPacket.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"
#include "Utils/IKyrLog.h"

namespace {

constexpr double kTrafficLogPeriod = 60.0;
constexpr double kMegabyte = 1048576.0;

} // namespace

CKyrContextContainer::CKyrContextContainer(IKyrTransportOwner* owner)
    : m_owner(owner), m_contextsLock(CKyrMtCriticalSection::Create()), m_newSockets(new CTmpListOfSockets()),
      m_newSocketsLock(CKyrMtCriticalSection::Create()), m_unadmittedLock(CKyrMtCriticalSection::Create())
{
}

CKyrContextContainer::~CKyrContextContainer()
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONTEXT_CONTAINER, "Destructor");
    Clear();
}

// Server side means here that the peer is the server: SOCKST_CONNECT is the state the connection
// thread gives its outgoing contexts. All other states are counted as client traffic.
bool CKyrContextContainer::IsServerSide(int state)
{
    return state == SOCKST_CONNECT || state == SOCKST_CORRUPTED_PROTOCOL_SV;
}

// On success the new-socket list holds the context and its first receive is running. On failure
// the context is closed here, so the caller only has to drop its pointer.
bool CKyrContextContainer::InsertContext(const CKyrSmartPtr<CKyrSocketContext>& context)
{
    {
        KYR_MONITORED_LOCK_NAMED(m_newSocketsLock, "CKyrContextContainer::InsertContext");
        // Association comes first, because a receive started before it would not report to this
        // port. The lock is held until the push, so neither CheckContexts nor Clear can take the
        // list between the start of the receive and the insertion.
        if (m_port.Associate(context) && context->ReceiveAsync()) {
            m_newSockets->m_sockets.push_back(context);
            return true;
        }
    }
    CloseContext(context, KYR_DR_INITIALIZATION_FAILED);
    return false;
}

// Call with m_unadmittedLock held. True means that the entry was erased and the iterator must not
// be used again.
bool CKyrContextContainer::PruneUnadmitted(std::map<std::string, SUnadmittedIp>::iterator it, double now,
                                           double recentPeriod)
{
    std::deque<double>& recent = it->second.m_recent;
    // Moments are stored oldest first, so the loop can stop at the first young one. With a period
    // of 30 and moments 5 and 20, at time 40 the first goes (35 >= 30) and the second stays (20 <
    // 30), which also keeps the entry.
    while (!recent.empty() && now - recent.front() >= recentPeriod)
        recent.pop_front();
    if (it->second.m_open > 0 || !recent.empty())
        return false;
    m_unadmittedByIp.erase(it);
    return true;
}

// Counts a new connection of the address if both bounds allow it; a bound of 0 is not checked. all
// and fromIp receive the counts before the addition, on refusal too. Each true result needs one
// matching RemoveUnadmitted, or the connection goes on counting.
bool CKyrContextContainer::TryAddUnadmitted(const std::string& ip, int maxAll, int maxFromIp, double recentPeriod,
                                            int& all, int& fromIp)
{
    KYR_MONITORED_LOCK_NAMED(m_unadmittedLock, "CKyrContextContainer::TryAddUnadmitted");
    const double now = KyrNow();
    // Once per period every entry is pruned, because an address that never returns would otherwise
    // keep its entry. With a period of 0 no moments are stored, so there is nothing to sweep.
    if (recentPeriod > 0.0 && now - m_unadmittedSweepTime >= recentPeriod) {
        m_unadmittedSweepTime = now;
        for (auto it = m_unadmittedByIp.begin(); it != m_unadmittedByIp.end();) {
            // Taken before the prune, which may erase the current entry and invalidate its
            // iterator.
            auto next = std::next(it);
            (void)PruneUnadmitted(it, now, recentPeriod);
            it = next;
        }
    }
    all = m_unadmitted;
    auto found = m_unadmittedByIp.find(ip);
    if (found != m_unadmittedByIp.end() && PruneUnadmitted(found, now, recentPeriod))
        found = m_unadmittedByIp.end();
    fromIp = found != m_unadmittedByIp.end() ? found->second.m_open + static_cast<int>(found->second.m_recent.size()) : 0;
    // With a bound of 3, one open and two recent connections give 1 + 2 = 3, so the attempt is
    // refused and both recent moments move to now. Giving them all the same value keeps the
    // oldest-first order.
    if (maxFromIp > 0 && fromIp >= maxFromIp) {
        // Refused for its own bound: the attempt keeps the address refused for another whole period.
        if (recentPeriod > 0.0 && found != m_unadmittedByIp.end()) {
            for (double& moment : found->second.m_recent)
                moment = now;
        }
        return false;
    }
    // Tested after the address's own bound, so an address over that bound has its moments renewed
    // even while the total is full. A refusal here renews nothing.
    if (maxAll > 0 && all >= maxAll)
        return false;
    ++m_unadmitted;
    ++m_unadmittedByIp[ip].m_open;
    return true;
}

// Undoes one TryAddUnadmitted. A connection that got a node leaves no trace; one that ended
// without a node leaves a moment that counts against its address for the recent period.
void CKyrContextContainer::RemoveUnadmitted(const std::string& ip, bool gotNode, double recentPeriod)
{
    KYR_MONITORED_LOCK_NAMED(m_unadmittedLock, "CKyrContextContainer::RemoveUnadmitted");
    auto found = m_unadmittedByIp.find(ip);
    // A call without a matching open connection changes nothing, so neither count can drop below
    // zero.
    if (found == m_unadmittedByIp.end() || found->second.m_open <= 0 || m_unadmitted <= 0) {
        KyrAssert(found != m_unadmittedByIp.end() && m_unadmitted > 0);
        return;
    }
    --m_unadmitted;
    --found->second.m_open;
    // An address opens a connection only while its open and recent ones stay below its bound, so the
    // recent ones never pass it.
    if (!gotNode && recentPeriod > 0.0)
        found->second.m_recent.push_back(KyrNow());
    if (found->second.m_open <= 0 && found->second.m_recent.empty())
        m_unadmittedByIp.erase(found);
}

// The router is told only if the context was not closed before and does not wait for a restore, so
// closing it again from another path does not repeat the notice. The result is true in every case.
bool CKyrContextContainer::CloseContext(CKyrSocketContext* context, int reason)
{
    bool wasClosed = false;
    bool waitRestore = false;
    context->Close(reason, wasClosed, waitRestore);
    if (!wasClosed && !waitRestore && m_owner != nullptr) {
        if (CKyrSmartPtr<IKyrTransportRouter> router = m_owner->GetTransportRouter())
            router->OnSocketClosed(context, reason);
    }
    return true;
}

void CKyrContextContainer::CheckContexts(bool force)
{
    CKyrSmartPtr<CTmpListOfSockets> taken(new CTmpListOfSockets());
    {
        KYR_MONITORED_LOCK_NAMED(m_newSocketsLock, "CKyrContextContainer::CheckContexts_GetNewSockets");
        // The swap leaves an empty list for InsertContext, so the new-socket lock is held only
        // briefly and never together with m_contextsLock.
        std::swap(taken, m_newSockets);
    }
    // Held for the whole pass, including the router calls made from CheckContext. The erased
    // totals and the last-logged values also change under it.
    KYR_MONITORED_LOCK_NAMED(m_contextsLock, "CKyrContextContainer::CheckContexts");
    m_contexts.splice(m_contexts.end(), taken->m_sockets);
    SAccumulator accumulator;
    for (auto it = m_contexts.begin(); it != m_contexts.end();) {
        if (CheckContext(*it, accumulator))
            it = m_contexts.erase(it);
        else
            ++it;
    }
    LogTraffic(accumulator, force);
}

// True tells the caller to erase the context from the list. Otherwise the context is closed if
// IsTimeToErase asked for it through close and reason, and its counters join the sums of this
// pass.
bool CKyrContextContainer::CheckContext(CKyrSocketContext* context, SAccumulator& accumulator)
{
    bool close = false;
    int reason = KYR_DR_NONE;
    if (context->IsTimeToErase(close, reason)) {
        if (context->GetState() != SOCKST_SSN_REPLACED) {
            CKyrSmartPtr<IKyrTransportNode> node = context->GetRouterNode();
            CKyrSmartPtr<IKyrTransportRouter> router = m_owner != nullptr ? m_owner->GetTransportRouter() : nullptr;
            if (node && router)
                router->RemoveNode(node, KYR_DR_STATE_TIMEOUT);
        }
        CKyrSocketContext::SCounters counters = context->GetCounters();
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONTEXT_CONTAINER,
                    "Erase socket context, p: %p, refs: %i, sent\\recv: %" PRId64 "(%" PRId64 ")\\%" PRId64 "(%" PRId64
                    "), allCtxs: %i",
                    static_cast<void*>(context), context->RefTarg_NumRefs(), counters.bytesSent, counters.packetsSent,
                    counters.bytesReceived, counters.packetsReceived, static_cast<int>(m_contexts.size()));
        // The counters vanish with the context, so they are moved to the erased totals. Without
        // that the totals in LogTraffic would fall, and the rates could turn negative.
        if (IsServerSide(context->GetState())) {
            m_erasedSrvSent += counters.bytesSent;
            m_erasedSrvRecv += counters.bytesReceived;
        } else {
            m_erasedClnSent += counters.bytesSent;
            m_erasedClnRecv += counters.bytesReceived;
        }
        return true;
    }
    if (close)
        CloseContext(context, reason);
    CKyrSocketContext::SCounters counters = context->GetCounters();
    if (IsServerSide(context->GetState())) {
        accumulator.srvSent += counters.bytesSent;
        accumulator.srvPackSent += counters.packetsSent;
        accumulator.srvSendsDone += counters.sendsCompleted;
        accumulator.srvRecv += counters.bytesReceived;
        accumulator.srvPackRecv += counters.packetsReceived;
        ++accumulator.srvSockets;
        // Keep-alives go out only on connections to the server. The closed test matters because
        // CloseContext may have run just above.
        if (context->IsTimeForKeepAlive() && !context->IsClosed() && context->IsValid())
            KyrSendKeepAlive(*context);
    } else {
        accumulator.clnSent += counters.bytesSent;
        accumulator.clnPackSent += counters.packetsSent;
        accumulator.clnSendsDone += counters.sendsCompleted;
        accumulator.clnRecv += counters.bytesReceived;
        accumulator.clnPackRecv += counters.packetsReceived;
        ++accumulator.clnSockets;
    }
    return false;
}

void CKyrContextContainer::LogTraffic(const SAccumulator& a, bool force)
{
    double now = KyrNow();
    if (!force) {
        // The first unforced call only starts the clock, as there is no earlier moment to measure
        // from.
        if (m_lastTrafficLogTime == 0.0) {
            m_lastTrafficLogTime = now;
            return;
        }
        if (now - m_lastTrafficLogTime < kTrafficLogPeriod)
            return;
    }
    double elapsed = now - m_lastTrafficLogTime;
    // Moves on even if no line is written below, as the rate bases do, so a rate covers the time
    // since the last evaluation and not since the last logged line.
    m_lastTrafficLogTime = now;

    int srvNodes = 0;
    int clnNodes = 0;
    if (m_owner != nullptr) {
        if (CKyrSmartPtr<IKyrTransportRouter> router = m_owner->GetTransportRouter())
            router->GetNodeCounts(srvNodes, clnNodes);
    }
    int64_t srvSent = a.srvSent + m_erasedSrvSent;
    int64_t srvRecv = a.srvRecv + m_erasedSrvRecv;
    int64_t clnSent = a.clnSent + m_erasedClnSent;
    int64_t clnRecv = a.clnRecv + m_erasedClnRecv;
    double srvRate = 0.0;
    double clnRate = 0.0;
    if (elapsed > 0.0) {
        // The server rate counts received bytes, the client rate sent bytes. For example,
        // 125829120 more bytes in 60 seconds give 125829120 / 60 / 1048576 = 2.00 M/s.
        srvRate = static_cast<double>(srvRecv - m_lastRecvForRate) / elapsed / kMegabyte;
        clnRate = static_cast<double>(clnSent - m_lastSentForRate) / elapsed / kMegabyte;
        m_lastRecvForRate = srvRecv;
        m_lastSentForRate = clnSent;
    }

    std::string text;
    char line[256];
    char socketLine[512];
    bool srvAny = srvSent != 0 || srvRecv != 0 || a.srvSockets != 0 || srvNodes != 0;
    bool clnAny = clnSent != 0 || clnRecv != 0 || a.clnSockets != 0 || clnNodes != 0;
    if (srvAny) {
        snprintf(line, sizeof(line), "Srv sent\\recv %" PRId64 "\\%" PRId64 " (%0.2f M/s)", srvSent, srvRecv, srvRate);
        text += line;
    }
    if (clnAny) {
        snprintf(line, sizeof(line), "Cln sent\\recv %" PRId64 " (%0.2f M/s)\\%" PRId64, clnSent, clnRate, clnRecv);
        text += text.empty() ? "" : ", ";
        text += line;
    }
    // The socket parts show live contexts only, whereas the totals above include erased ones.
    if (srvAny) {
        snprintf(socketLine, sizeof(socketLine),
                 "SrvSock[%i, %i nodes] sent\\recv b(p): %" PRId64 "(%" PRId64 ":%" PRId64 ")\\%" PRId64 "(%" PRId64 ")",
                 a.srvSockets, srvNodes, a.srvSent, a.srvPackSent, a.srvSendsDone, a.srvRecv, a.srvPackRecv);
        text += text.empty() ? "" : ", ";
        text += socketLine;
    }
    if (clnAny) {
        snprintf(socketLine, sizeof(socketLine),
                 "ClnSocks[%i, %i nodes] sent\\recv b(p): %" PRId64 "(%" PRId64 ":%" PRId64 ")\\%" PRId64 "(%" PRId64
                 ")",
                 a.clnSockets, clnNodes, a.clnSent, a.clnPackSent, a.clnSendsDone, a.clnRecv, a.clnPackRecv);
        text += text.empty() ? "" : ", ";
        text += socketLine;
    }
    if (!force && text.empty())
        return;

    int64_t totalBytes = srvSent + srvRecv + clnSent + clnRecv;
    int64_t totalPackets = a.srvPackSent + a.srvPackRecv + a.clnPackSent + a.clnPackRecv;
    int sockets = a.srvSockets + a.clnSockets;
    int64_t byteMove = totalBytes - m_lastLoggedBytes;
    int64_t packetMove = totalPackets - m_lastLoggedPackets;
    // Holds for forced calls too. Packet sums cover live contexts only and can fall when one is
    // erased, hence the absolute values. The bases change only when a line is written, so small
    // moves add up: 600 bytes and later another 600 make 1200, which passes the 1024 limit.
    if ((byteMove < 0 ? -byteMove : byteMove) < 1024 && (packetMove < 0 ? -packetMove : packetMove) < 60 &&
        sockets == m_lastLoggedSockets)
        return;

    CKyrSerializerPacked::SPackingStats packing = CKyrSerializerPacked::GetPackingStats();
    snprintf(line, sizeof(line), ", Ser wr\\rd (orig:pack): (%i:%i)\\(%i:%i)", packing.writeOriginal,
             packing.writePacked, packing.readOriginal, packing.readPacked);
    text += line;
    int zip[4] = {0, 0, 0, 0};
    int invalidPackets = 0;
    if (m_owner != nullptr) {
        m_owner->StatZipGet(zip);
        invalidPackets = m_owner->GetInvalidPacketCount();
    }
    if (zip[0] != 0) {
        snprintf(line, sizeof(line), ", Zip num:n100+:n95:n90: %i:%i:%i:%i", zip[0], zip[1], zip[2], zip[3]);
        text += line;
    }
    if (invalidPackets != 0) {
        snprintf(line, sizeof(line), ", InvPacks: %i", invalidPackets);
        text += line;
    }
    KYR_LOG_SRC(KYR_LOG_INFO, KYR_LOGSRC_STAT, "%s", text.c_str());
    m_lastStatText = text;
    m_lastLoggedBytes = totalBytes;
    m_lastLoggedPackets = totalPackets;
    m_lastLoggedSockets = sockets;
}

void CKyrContextContainer::ProcessIOCompletion(SKyrIOCompletion& record)
{
    CKyrSocketContext* context = record.context;
    if (!record.ok) {
        if (context != nullptr)
            CloseContext(context, KYR_DR_IO_ERROR);
        return;
    }
    // A record without an overlapped structure belongs to no send or receive, so there is nothing
    // to process.
    if (record.overlapped == nullptr)
        return;
    // On a stream socket a receive that completes with zero bytes means that the peer has closed
    // its side.
    if (record.bytes == 0) {
        CloseContext(context, KYR_DR_IO_ERROR);
        return;
    }
    // The context may have been closed while this completion was still queued; its data must no
    // longer reach the router.
    if (context->IsClosed() || !context->GetSocket().IsValid()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONTEXT_CONTAINER, "IO event is ignored because the socket is already closed");
        return;
    }
    int opCode = -1;
    std::vector<int> dstNodes;
    int closeReason = KYR_DR_NONE;
    // Fills in the operation code and, for sends, the nodes to notify. A failure that names no
    // reason is closed with the general error.
    if (!context->OnIOOperation(record.overlapped, record.bytes, opCode, dstNodes, closeReason)) {
        CloseContext(context, closeReason != KYR_DR_NONE ? closeReason : KYR_DR_ERROR);
        return;
    }
    CKyrSmartPtr<IKyrTransportRouter> router = m_owner != nullptr ? m_owner->GetTransportRouter() : nullptr;
    if (!router) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_CONTEXT_CONTAINER,
                    "IO operation is ignored because router is already closed. op: %i", opCode);
        return;
    }
    if (opCode == KYR_IO_OP_SEND) {
        if (!dstNodes.empty())
            router->OnSendCompleted(context, dstNodes);
    } else if (opCode == KYR_IO_OP_RECV) {
        // The next receive starts only after the router has handled the current data, so received
        // data is handled in order. On failure the state, read afterwards, tells a corrupted
        // protocol from other errors.
        if (!router->OnDataReceived(context)) {
            int state = context->GetState();
            bool corrupted = state == SOCKST_CORRUPTED_PROTOCOL_CL || state == SOCKST_CORRUPTED_PROTOCOL_SV;
            CloseContext(context, corrupted ? KYR_DR_PROTOCOL_CORRUPTED : KYR_DR_ERROR);
        } else if (!context->ReceiveAsync()) {
            CloseContext(context, KYR_DR_IO_ERROR);
        }
    } else {
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_CONTEXT_CONTAINER, "Unknown IO operation code is received: %i", opCode);
    }
}

// Records a session only when this side accepts restores, and not for an outgoing or merely
// accepted context. The table holds a weak pointer, so it does not keep the context alive.
void CKyrContextContainer::RegisterSession(int64_t id, CKyrSocketContext* context)
{
    if (m_owner == nullptr || !m_owner->GetCfg().m_bAcceptRestoreSsn)
        return;
    int state = context->GetState();
    if (state == SOCKST_CONNECT || state == SOCKST_ACCEPT || state == SOCKST_CORRUPTED_PROTOCOL_SV)
        return;
    m_sessions.Set(id, CKyrWeakPtr<CKyrSocketContext>(context));
}

CKyrSmartPtr<CKyrSocketContext> CKyrContextContainer::FindSession(int64_t id)
{
    CKyrWeakPtr<CKyrSocketContext> weak;
    if (!m_sessions.Find(id, weak))
        return nullptr;
    // Gives null if the context is already gone although its id is still in the table.
    return weak.Lock();
}

// The result tells whether the id was in the table, even if its context no longer exists.
bool CKyrContextContainer::EraseSession(int64_t id)
{
    CKyrWeakPtr<CKyrSocketContext> weak;
    if (!m_sessions.Find(id, weak))
        return false;
    m_sessions.Erase(id);
    return true;
}

// Stops at the first failed post, so false can mean that some of the wake-ups were queued.
bool CKyrContextContainer::PostWakeUps(int count)
{
    for (int i = 0; i < count; ++i) {
        if (!m_port.PostEmpty())
            return false;
    }
    return true;
}

// Contexts still in the new-socket list are not counted until CheckContexts takes them over.
int CKyrContextContainer::GetContextCount()
{
    KYR_MONITORED_LOCK(m_contextsLock);
    return static_cast<int>(m_contexts.size());
}

void CKyrContextContainer::Clear()
{
    // Collects the contexts of both lists, so that closing and releasing them happens outside both
    // locks.
    std::list<CKyrSmartPtr<CKyrSocketContext>> dropped;
    {
        KYR_MONITORED_LOCK_NAMED(m_newSocketsLock, "CKyrContextContainer::Clear");
        for (auto& context : m_newSockets->m_sockets)
            context->SetRouterNode(nullptr);
        dropped.splice(dropped.end(), m_newSockets->m_sockets);
    }
    {
        KYR_MONITORED_LOCK_NAMED(m_contextsLock, "CKyrContextContainer::Clear");
        for (auto& context : m_contexts)
            context->SetRouterNode(nullptr);
        dropped.splice(dropped.end(), m_contexts);
    }
    // A context with an operation in flight holds itself; closing its socket completes the operation
    // as aborted, and taking those completions here gives the references back, so nothing outlives
    // the container.
    for (auto& context : dropped) {
        bool wasClosed = false;
        bool waitRestore = false;
        // Called directly and not through CloseContext, so the router gets no notice of these
        // closes.
        context->Close(KYR_DR_CLEANUP, wasClosed, waitRestore);
    }
    dropped.clear();
    if (m_port.GetHandle() != nullptr) {
        for (;;) {
            DWORD bytes = 0;
            uintptr_t key = 0;
            OVERLAPPED* overlapped = nullptr;
            // The zero time-out makes the call return at once. Failure with a null overlapped
            // means the queue is empty; failure with one set is an aborted operation whose
            // reference must still be released.
            bool ok = KyrGetQueuedCompletionStatus(m_port.GetHandle(), &bytes, &key, &overlapped, 0);
            if (!ok && overlapped == nullptr)
                break;
            // The completion key is the context pointer. Posted wake-ups carry no operation and
            // are just discarded.
            if (overlapped != nullptr && key != 0)
                reinterpret_cast<CKyrSocketContext*>(key)->RefTarg_Release();
        }
    }
    // Closed last, because the loop above needs the port to collect the aborted operations.
    m_port.Close();
}
