#include "KyrUc/Client/CKyrUpdClientHandlerConnectToUs.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrEnv.h"

void CKyrUpdClientHandlerConnectToUs::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    const SKyrUpdClientEngineParams& params = engine.GetParams();
    IKyrUpdNetContainer& container = engine.GetNetContainer();
    // The time-out counts from before the connection is started, so that it covers all of it.
    const double start = KyrNow();
    if (!container.Init(params.m_usCfg) || !container.Run(true)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }

    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(engine.GetLowLevel().GetEventHandle());
    const bool lowLevel = params.m_usCfg.m_iLoginType == 2;
    // Whether a TCP connection stood at some point: then the server, not the path, kept silent.
    bool connected = false;
    for (;;) {
        int result = waiter.Wait(false, 0.001);
        if (result == 0 || result == 1 || result == 2)
            return; // stopped, or the launcher's files arrived
        if (result != 258) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return;
        }
        const bool socketConnected = container.IsServerSocketConnected();
        connected = connected || socketConnected;
        if (lowLevel) {
            // The update arrives while the connection stands; no time-out meanwhile.
            if (socketConnected)
                continue;
        } else if (engine.GetNodeUs()) {
            return; // connected
        }
        if (params.m_connectionTimeout > 0 && KyrNow() - start > params.m_connectionTimeout) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::CONNECTION_TIMEOUT,
                                      KyrUpdConnectErrorCause(params.m_usCfg.m_strAddress, params.m_usCfg.m_iPort,
                                                              connected, container.GetLastConnectError(),
                                                              params.m_connectionTimeout));
            return;
        }
    }
}
