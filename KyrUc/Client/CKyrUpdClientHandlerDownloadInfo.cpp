/*
 * Sends one request for the build information and sleeps until the storage signals the answer or a
 * stop event fires. The answer itself is not touched here: it reaches the storage by another path,
 * and the event is the only link between the two.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerDownloadInfo.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"

void CKyrUpdClientHandlerDownloadInfo::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    const SKyrUpdClientEngineParams& params = engine.GetParams();
    IKyrUpdClientStorage& storage = engine.GetStorage();
    CKyrSmartPtr<IKyrUpdNodeUs> node = engine.GetNodeUs();
    if (!node) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    // The launcher takes slot 0 and the game's applications follow in parameter order, so two game
    // ids make three entries.
    std::vector<CKyrRpcArgs::CUpdatableApplication> applications(1 + params.m_appIds.size());
    applications[0].m_updAppId = params.m_updaterAppId;
    for (size_t i = 0; i < params.m_appIds.size(); ++i)
        applications[i + 1].m_updAppId = params.m_appIds[i];

    // The hash of the build information the install folder holds tells the server whether it is
    // still current; without one (or when it cannot be had) the hash stays empty.
    CKyrRpcArgs::CUsHash hash;
    if (CKyrSmartPtr<IKyrUpdClientBuildInfo> loaded = storage.GetLoadedBuildInfo()) {
        std::vector<char> value;
        if (loaded->GetHash(value))
            hash.m_hash = value;
    }

    // The server's silence is counted from just before the request, not from some earlier
    // exchange.
    engine.NoteServerActivity();
    if (!node->GetBuildInfo(applications, hash)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(storage.GetBuildInfoIsReceivedEvent());
    // An answer is owed during the whole wait, hence the constant true. Results 0 to 2 (two stops,
    // the answer) all end without an error here.
    int result = engine.WaitForServer(waiter, [] { return true; });
    if (result < 0 || result > 2)
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
}
