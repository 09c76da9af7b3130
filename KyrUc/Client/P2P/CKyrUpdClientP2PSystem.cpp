#include "KyrUc/Client/P2P/CKyrUpdClientP2PSystem.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PThread.h"
#include "Platform/KyrThread.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

#define P2P_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT_P2P, __VA_ARGS__)

CKyrUpdClientP2PSystem::CKyrUpdClientP2PSystem(CKyrUpdClientEngine& engine)
    : m_engine(engine),
      m_lock(CKyrMtCriticalSection::Create()),
      m_stopEvent(new CKyrMtEvent(true)),
      m_threads(new CKyrMtThreadWrapper())
{
}

CKyrUpdClientP2PSystem::~CKyrUpdClientP2PSystem()
{
    Stop();
    CKyrMtCriticalSectionLock lock(m_lock);
    // Gone on the P2P thread itself: the thread finishes without its system.
    if (m_thread && m_thread->GetThreadId() == KyrGetCurrentThreadId())
        m_threads->Forget(m_thread->GetThreadId());
    m_thread = nullptr;
}

bool CKyrUpdClientP2PSystem::IsStarted()
{
    CKyrMtCriticalSectionLock lock(m_lock);
    return m_started;
}

void CKyrUpdClientP2PSystem::WaitForThreads()
{
    m_threads->RemoveFinishedThreads();
    if (m_thread && m_thread->GetThreadId() == KyrGetCurrentThreadId())
        return;
    if (!m_threads->GetFirstThread())
        return;
    CKyrMtWaiter waiter;
    m_threads->AddThreadsToWaiter(waiter);
    (void)waiter.Wait(true, 1e10);
    m_threads->RemoveFinishedThreads();
}

void CKyrUpdClientP2PSystem::Start()
{
    KYR_CHECKPOINT();
    CKyrMtCriticalSectionLock lock(m_lock);
    if (m_started || !m_engine.GetParams().m_p2pEnabled)
        return;
    P2P_LOG(KYR_LOG_LINE, "Start p2p system");
    // A thread that was let go after its Stop may still be finishing: it must see its stop event
    // signalled, so the event is reset only once it has ended.
    WaitForThreads();
    m_stopEvent->Reset();
    CKyrSmartPtr<CKyrUpdClientP2PThread> thread(new CKyrUpdClientP2PThread(&m_engine, m_stopEvent));
    // Counted before the thread runs, so that the engine never resets what it is about to use.
    m_engine.P2PRunBegins();
    if (m_threads->Start(CKyrSmartPtr<CKyrMtThread>(thread.Get()), false) == 0) {
        m_engine.P2PRunEnds();
        return;
    }
    m_thread = thread;
    m_started = true;
}

void CKyrUpdClientP2PSystem::Stop()
{
    KYR_CHECKPOINT();
    CKyrMtCriticalSectionLock lock(m_lock);
    if (!m_started)
        return;
    P2P_LOG(KYR_LOG_LINE, "Stop p2p system");
    m_stopEvent->Set();
    m_started = false;
    // On the P2P thread this only signals: waiting would wait for the caller itself.
    WaitForThreads();
}
