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
    // The time-out counts from before the first attempt is started, so that it covers all of them.
    const CKyrUpdClientEngine::SConnectAttempt attempt = engine.BeginConnectAttempt();
    const double start = attempt.m_since;
    const std::string& lastLoss = attempt.m_lastLoss;
    const bool lowLevel = params.m_usCfg.m_iLoginType == 2;
    // Whether a TCP connection stood at some point of this attempt: then the server, not the path,
    // kept silent.
    bool connected = false;
    auto timedOut = [&] {
        if (params.m_connectionTimeout <= 0 || KyrNow() - start <= params.m_connectionTimeout)
            return false;
        // What the last attempt met: its socket error, else the loss of the attempt before (a
        // listener that takes each connection and closes it), else the server's silence.
        const int connectError = container.GetLastConnectError();
        engine.SetErrorIsDetected(CKyrUpdClientEngine::CONNECTION_TIMEOUT,
                                  connectError == 0 && !lastLoss.empty()
                                      ? lastLoss
                                      : KyrUpdConnectErrorCause(params.m_usCfg.m_strAddress, params.m_usCfg.m_iPort,
                                                                connected, connectError, params.m_connectionTimeout));
        return true;
    };

    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(engine.GetLowLevel().GetEventHandle());
    // One short wait: true when the handler is to return (stopped, the launcher's files arrived, or
    // the wait failed).
    auto waitAMoment = [&] {
        const int result = waiter.Wait(false, 0.001);
        if (result == 0 || result == 1 || result == 2)
            return true;
        if (result != 258) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return true;
        }
        return false;
    };

    if (attempt.m_lost > 0) {
        // The attempt before was lost: the pause the engine set from the loss. An attempt that
        // follows it is made, however late this runs (the terminal said so); without one the
        // time-out is all that comes.
        while (KyrNow() < attempt.m_resumeAt || !attempt.m_follows) {
            if (waitAMoment() || timedOut())
                return;
        }
    }
    if (!container.Init(params.m_usCfg) || !container.Run(true)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }

    for (;;) {
        if (waitAMoment())
            return; // stopped, or the launcher's files arrived
        const bool socketConnected = container.IsServerSocketConnected();
        connected = connected || socketConnected;
        if (lowLevel) {
            // The update arrives while the connection stands; no time-out meanwhile.
            if (socketConnected)
                continue;
        } else if (engine.GetNodeUs()) {
            return; // connected
        }
        if (timedOut())
            return;
    }
}
