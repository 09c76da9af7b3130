/*
 * Takes the listening port, accepts connections on it and hands those within the configured bounds
 * to the context container. Run creates the listening context, TakePort repeats TryTakePort until
 * the port listens, and AcceptLoop then blocks in accept and asks IsWithinBounds about each
 * connection it gets. Stop comes from another thread and works through m_stopped, the stop event
 * and the close of the listening context. m_lock guards m_stopped and m_listening; it is not held
 * during the retry pause, the wait for the router or the accept.
 */
#include "KyrNetProtocol/Transport/CKyrServerAcceptorThread.h"

#include <algorithm>
#include <cinttypes>

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "KyrNetProtocol/Transport/KyrSocketTools.h"
#include "Platform/KyrSockets.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"

namespace {

const char* const kThreadName = "KyrAcceptorThread";
// After a failed accept (a lasting one such as too many open files would otherwise spin).
constexpr float kFailedAcceptPause = 0.05f;
// The shortest pause between two attempts to take a port, whatever the configuration says.
constexpr float kMinBindRetryPause = 0.01f;
// Lines of connections closed at once written per cause and minute before they are only counted.
constexpr uint32_t kClosedAtOnceLines = 10;
constexpr double kClosedAtOncePeriod = 60.0;
// The causes, as the count's line names them ("Connections closed at once from ...").
const char* const kCauseDescriptors = "any address while too few descriptors are left";
const char* const kCauseAddress = "addresses at their limit of connections without a node";
const char* const kCauseAll = "any address while all connections without a node are taken";
const char* const kCauseGone = "peers that reset them before they were taken";

bool IsListeningUsable(CKyrSocketContext* listening) { return !listening->IsClosed() && listening->GetSocket().IsValid(); }

} // namespace

CKyrServerAcceptorThread::CKyrServerAcceptorThread(int listeningPort, IKyrTransportOwner* container)
    : m_listeningPort(listeningPort), m_container(container), m_lock(CKyrMtCriticalSection::Create()),
      m_stopEvent(new CKyrMtEvent(true)),
      m_closedAtOnce("Connections closed at once", kClosedAtOnceLines, kClosedAtOncePeriod)
{
}

CKyrSmartPtr<CKyrSocketContext> CKyrServerAcceptorThread::GetListening()
{
    CKyrMtCriticalSectionLock lock(m_lock);
    return m_listening;
}

uint32_t CKyrServerAcceptorThread::Run()
{
    SetCurrentThreadName(kThreadName);
    if (IKyrEnv* env = KyrEnv())
        env->LockMonRegisterThread(kThreadName);
    const SKyrNetContainerCfg& cfg = m_container->GetCfg();
    // A configured local address wins even when m_bLocalOnly is set; with neither, netIface stays
    // null and Bind takes any address.
    const char* netIface = !cfg.m_strLocalAddress.empty() ? cfg.m_strLocalAddress.c_str()
                           : cfg.m_bLocalOnly             ? "localhost"
                                                          : nullptr;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Initialization...");
    if (!m_container->GetContextContainer()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because the context container does not exist");
        return 0;
    }
    CKyrSmartPtr<CKyrSocketContext> listening = m_container->CreateSocketContext(SOCKST_ACCEPT);
    if (!listening) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because socket was not created");
        return 0;
    }
    if (TakePort(listening, netIface)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Listening SUCCESS");
        m_container->OnListening(true);
        AcceptLoop();
        m_container->OnListening(false);
    }
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        m_listening = nullptr;
    }
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Exiting from ThreadProc()");
    return 0;
}

bool CKyrServerAcceptorThread::TakePort(const CKyrSmartPtr<CKyrSocketContext>& listening, const char* netIface)
{
    {
        // The flag test and the registration share one hold of m_lock: either Stop came first and
        // no socket is made, or Stop finds m_listening and closes it.
        CKyrMtCriticalSectionLock lock(m_lock);
        if (m_stopped) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because it was stopped before it listened");
            return false;
        }
        m_listening = listening;
    }
    // A configured pause of 0 or less becomes 0.01 s, so a held port cannot make the loop spin; 5
    // s stays 5 s.
    const float pause = std::max(m_container->GetCfg().m_fBindRetryPause, kMinBindRetryPause);
    for (;;) {
        const char* op = nullptr;
        DWORD error = 0;
        if (TryTakePort(*listening, netIface, op, error)) {
            if (m_failedAttempts.load() > 0) {
                KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Port %i is taken after %i failed attempts", m_listeningPort,
                            m_failedAttempts.load());
            }
            return true;
        }
        // No named operation means that another attempt is pointless: the acceptor was stopped,
        // the router is missing or the listening context was closed during the wait.
        if (op == nullptr)
            return false;
        // Said once: a port another process holds may stay held for the whole run.
        if (m_failedAttempts.fetch_add(1) == 0) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_ACCEPTOR,
                        "Port %i cannot be taken: %s failed, err: %i (%s); it is tried again every %.0f s until it "
                        "is taken, without a line of its own",
                        m_listeningPort, op, static_cast<int>(error), KyrGetWsaErrorName(static_cast<int>(error)),
                        static_cast<double>(pause));
        }
        CKyrMtWaiter waiter;
        waiter.Add(m_stopEvent->GetHandle());
        // The stop event is the only handle, so any result but the time-out means a stop or a
        // failed wait. Both end the thread, since going on after a failed wait would retry without
        // a pause.
        if (waiter.Wait(false, pause) != static_cast<int>(WAIT_TIMEOUT)) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread before its port was taken");
            return false;
        }
    }
}

// m_lock is taken once for the bind and once for the listen, and is free during the wait for the
// router. Stop can come in between, so m_stopped is tested again before the listen.
bool CKyrServerAcceptorThread::TryTakePort(CKyrSocketContext& listening, const char* netIface, const char*& op,
                                           DWORD& error)
{
    op = nullptr;
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        if (m_stopped)
            return false;
        // Bind also looks the address up and creates the socket, so op says "bind" for a failure
        // of those steps too. It is quiet because TakePort writes the line, once.
        if (!listening.GetSocket().Bind(netIface, m_listeningPort, true)) {
            op = "bind";
            error = KyrWSAGetLastError();
            return false;
        }
    }
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Socket is bound: %s, netIface: %s, p=%p",
                listening.GetLogName().c_str(), netIface != nullptr ? netIface : "any", static_cast<void*>(&listening));
    CKyrSmartPtr<IKyrTransportRouter> router = m_container->GetTransportRouter();
    if (!router) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because the router does not exist");
        return false;
    }
    bool waited = false;
    // The port is bound but not yet listened on, so peers cannot connect before the router can
    // serve them. Stop ends this wait by closing the context, which the usability test notices
    // within about 0.1 s.
    while (!router->IsReady()) {
        if (!waited) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "The router is not ready yet. Sleep for a while.");
            waited = true;
        }
        if (!IsListeningUsable(&listening)) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because the socket is not valid");
            return false;
        }
        Sleep(0.1f);
    }
    if (waited)
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "The router is ready. Continue initialization.");
    CKyrMtCriticalSectionLock lock(m_lock);
    if (m_stopped)
        return false;
    if (!listening.GetSocket().Listen(true)) {
        op = "listen";
        // Read before the close below, which may change the last error.
        error = KyrWSAGetLastError();
        // The next attempt binds a new socket.
        listening.GetSocket().Close(true);
        return false;
    }
    return true;
}

void CKyrServerAcceptorThread::AcceptLoop()
{
    CKyrSmartPtr<CKyrContextContainer> contexts = m_container->GetContextContainer();
    CKyrSmartPtr<CKyrSocketContext> listening = GetListening();
    if (!contexts || !listening)
        return;
    int64_t failedTotal = 0;
    int64_t acceptedTotal = 0;
    int failedInWindow = 0;
    int acceptedInWindow = 0;
    float localMax = 0.0f;
    float globalMax = 0.0f;
    int64_t failedAtReport = 0;
    int64_t acceptedAtReport = 0;
    double windowStart = KyrNow();
    double reportStart = windowStart;
    for (;;) {
        bool accepted = false;
        {
            // The inner scope drops this reference before the pause or the next blocking accept. A
            // context that could not be created counts as a failed accept.
            CKyrSmartPtr<CKyrSocketContext> context = m_container->CreateSocketContext(SOCKST_NEW);
            if (context && context->Accept(*listening)) {
                // A connection beyond the bounds is closed at once, before it costs a receive buffer
                // or a worker's time: it counts as accepted (the listening socket works).
                accepted = true;
                if (IsWithinBounds(*context) && contexts->InsertContext(context)) {
                    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Accepted %s, p=%p", context->GetLogName().c_str(),
                                static_cast<void*>(context.Get()));
                }
            }
        }

        double now = KyrNow();
        // Tested only when an attempt has ended, so a quiet spell stretches the window and lowers
        // the rate. The attempt just ended is counted further down, in the next window: 30 counted
        // attempts in 1.5 s give 20 per second.
        if (now - windowStart > 1.0) {
            float rate = static_cast<float>((failedInWindow + acceptedInWindow) / (now - windowStart));
            if (rate > localMax)
                localMax = rate;
            // At most one line in 60 s, and none while the totals stand still. localMax is the
            // peak since the last report; globalMax keeps the highest peak of all reports.
            if (now - reportStart > 60.0 && (failedTotal != failedAtReport || acceptedTotal != acceptedAtReport)) {
                if (localMax > globalMax)
                    globalMax = localMax;
                KYR_LOG_SRC(KYR_LOG_INFO, KYR_LOGSRC_STAT,
                            "Incoming connections: failed+accepted: %" PRId64 "+%" PRId64
                            ", num/sec localMax\\globalMax: %.2f\\%.2f",
                            failedTotal, acceptedTotal, static_cast<double>(localMax), static_cast<double>(globalMax));
                reportStart = now;
                localMax = 0.0f;
                failedAtReport = failedTotal;
                acceptedAtReport = acceptedTotal;
            }
            windowStart = now;
            failedInWindow = 0;
            acceptedInWindow = 0;
        }

        if (accepted) {
            ++acceptedTotal;
            ++acceptedInWindow;
            continue;
        }
        // A stop closes the listening context and so makes accept fail; that failure ends the loop
        // uncounted. Other failures are counted and followed by the pause, which keeps them to
        // about 20 per second (1 / 0.05).
        if (!IsListeningUsable(listening)) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Stop thread because the listening socket is not valid");
            return;
        }
        ++failedTotal;
        ++failedInWindow;
        Sleep(kFailedAcceptPause);
    }
}

// The first test that fails names the cause, and CountAsUnadmitted is reached only when the peer
// and descriptor tests have passed. Admit decides only whether a line is written; the connection
// is closed either way.
bool CKyrServerAcceptorThread::IsWithinBounds(CKyrSocketContext& context)
{
    const SKyrNetContainerCfg& cfg = m_container->GetCfg();
    // A reserve of 0 or less turns the test off, and the descriptors left are not looked up. With
    // a reserve of 50, 49 left refuses the connection and 50 lets it through.
    const int left = cfg.m_iDescriptorReserve > 0 ? KyrSocketDescriptorsLeft(context.GetSocketHandle()) : 0;
    int all = 0;
    int fromIp = 0;
    if (!context.HasPeer()) {
        if (m_closedAtOnce.Admit(kCauseGone))
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR, "Connection is closed at once: its peer has gone. %s",
                        context.GetLogName().c_str());
    } else if (cfg.m_iDescriptorReserve > 0 && left < cfg.m_iDescriptorReserve) {
        if (m_closedAtOnce.Admit(kCauseDescriptors)) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR,
                        "Connection is closed at once: %i descriptors are left, the reserve is %i. %s", left,
                        cfg.m_iDescriptorReserve, context.GetLogName().c_str());
        }
    } else if (!context.CountAsUnadmitted(all, fromIp)) {
        // When both limits are reached, the address is named as the cause. With a limit of 5 per
        // address, fromIp 5 blames the address and fromIp 4 the total; a limit of 0 always blames
        // the total.
        if (cfg.m_iMaxUnadmittedPerAddress > 0 && fromIp >= cfg.m_iMaxUnadmittedPerAddress) {
            if (m_closedAtOnce.Admit(kCauseAddress)) {
                KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR,
                            "Connection is closed at once: %i connections from its address have no node or ended "
                            "without one lately, the limit is %i. %s",
                            fromIp, cfg.m_iMaxUnadmittedPerAddress, context.GetLogName().c_str());
            }
        } else if (m_closedAtOnce.Admit(kCauseAll)) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ACCEPTOR,
                        "Connection is closed at once: %i connections have no node, the limit is %i. %s", all,
                        cfg.m_iMaxUnadmitted, context.GetLogName().c_str());
        }
    } else {
        return true;
    }
    // The line above (or its count) stands for the connection: its close writes none of its own.
    context.CloseQuietly(KYR_DR_SERVER_UNAVAILABLE);
    return false;
}

void CKyrServerAcceptorThread::Stop()
{
    CKyrSmartPtr<CKyrSocketContext> listening;
    {
        // The copy keeps the context alive for the close even when Run clears m_listening
        // meanwhile, and lets the close run without m_lock.
        CKyrMtCriticalSectionLock lock(m_lock);
        m_stopped = true;
        listening = m_listening;
    }
    // Ends the retry pause in TakePort, where no socket is held whose close could wake the thread.
    m_stopEvent->Set();
    if (!listening)
        return;
    // The router never knew the listening context, so it is closed without telling it.
    bool wasClosed = false;
    bool waitRestore = false;
    listening->Close(KYR_DR_CLEANUP, wasClosed, waitRestore);
}
