#include "KyrUc/Client/P2P/CKyrUpdClientP2PThread.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PCore.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

CKyrUpdClientP2PThread::CKyrUpdClientP2PThread(const CKyrSmartPtr<CKyrUpdClientEngine>& engine,
                                               const CKyrSmartPtr<CKyrMtEvent>& stopEvent)
    : m_engine(engine), m_stopEvent(stopEvent)
{
}

CKyrUpdClientP2PThread::~CKyrUpdClientP2PThread() = default;

uint32_t CKyrUpdClientP2PThread::Run()
{
    SetCurrentThreadName("KyrUcP2PThread");
    if (IKyrEnv* env = KyrEnv())
        env->LockMonRegisterThread("KyrUcP2PThread");
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT_P2P, "p2p thread is started");

    // The references go with this frame: the thread object may stay in its wrapper's table long
    // after the run, and must not keep the engine alive meanwhile.
    CKyrSmartPtr<CKyrUpdClientEngine> engine = std::move(m_engine);
    CKyrSmartPtr<CKyrMtEvent> stopEvent = std::move(m_stopEvent);
    {
        CKyrUpdClientP2PCore core;
        core.Run(engine.Get(), stopEvent.Get());
    }
    if (IKyrEnv* env = KyrEnv())
        env->LockMonUnregisterThread();
    // The teardown has ended: the engine may reset what the run used. Before the engine's reference
    // goes, which may be its last. Last of all: a shutdown that waited for it may return at once, and
    // what its owner holds (the environment too) may go.
    engine->P2PRunEnds();
    return 0;
}
