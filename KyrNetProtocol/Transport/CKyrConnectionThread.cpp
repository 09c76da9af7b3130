/*
 * Runs the thread that makes the client's connection to its server. Connect creates a socket
 * context per attempt, pauses after a failure, and leaves the loop once a connected context is in
 * the context container. It then gives that context to the router and polls until the router is
 * ready. The abort event ends the connection attempt and both waits.
 */
#include "KyrNetProtocol/Transport/CKyrConnectionThread.h"

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "KyrNetProtocol/Transport/KyrOutgoingConnectionInfo.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"

namespace {

const char* const kThreadName = "KyrConnectionThread";
constexpr float kConnectTimeout = 60.0f;
constexpr double kRouterReadyLimit = 10.0;

} // namespace

CKyrConnectionThread::CKyrConnectionThread(IKyrTransportOwner* container) : m_abortEvent(true), m_container(container)
{
}

uint32_t CKyrConnectionThread::Run()
{
    SetCurrentThreadName(kThreadName);
    if (IKyrEnv* env = KyrEnv())
        env->LockMonRegisterThread(kThreadName);
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Thread is started");
    Connect();
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Exiting from ThreadProc()");
    return 0;
}

void CKyrConnectionThread::Connect()
{
    CKyrSmartPtr<CKyrContextContainer> contexts = m_container->GetContextContainer();
    if (!contexts) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Stop thread because the context container does not exist");
        return;
    }
    const SKyrNetContainerCfg& cfg = m_container->GetCfg();
    CKyrSmartPtr<CKyrSocketContext> context;
    for (;;) {
        context = m_container->CreateSocketContext(SOCKST_CONNECT);
        if (!context) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Stop thread because socket was not created");
            return;
        }
        // Two failures lead to the pause: a failed connect, reported to the owner if an error code
        // is set, and a failed insertion, where InsertContext has already closed the context.
        if (context->Connect(cfg.m_strAddress, cfg.m_iPort, m_abortEvent, kConnectTimeout)) {
            if (contexts->InsertContext(context))
                break;
        } else if (const DWORD error = KyrGetLastError(); error != 0) {
            m_container->OnConnectFailed(static_cast<int>(error));
        }
        CKyrMtWaiter waiter;
        waiter.Add(m_abortEvent.GetHandle());
        // Index 0 is the abort event, the only handle added; any other result means the pause ran
        // out and the next attempt follows.
        if (waiter.Wait(false, cfg.m_fConnectionPause) == 0) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Connection is interrupted due to exit signal");
            return;
        }
        context = nullptr;
    }
    CKyrSmartPtr<IKyrTransportRouter> router = m_container->GetTransportRouter();
    if (!router) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_CONNECT, "Stop thread because the router does not exist");
        return;
    }
    KyrIpHlpModule ipHelper;
    KyrLogOutgoingConnectionInfo(context, ipHelper);
    // The context is already in the container with its first receive running when the router gets
    // it.
    router->SetServerSocket(context);
    double t0 = KyrNow();
    while (!router->IsReady()) {
        CKyrMtWaiter waiter;
        waiter.Add(m_abortEvent.GetHandle());
        if (waiter.Wait(false, 0.01) == 0)
            return;
        double elapsed = KyrNow() - t0;
        // Giving up ends only this thread; the connection is not closed here.
        if (elapsed >= kRouterReadyLimit) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_CONNECT, "Exit connection thread before router is ready. Elapsed: %i",
                        static_cast<int>(elapsed));
            return;
        }
    }
}
