#include "KyrUc/Client/CKyrUpdClientHandlerSendDumps.h"

#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"

void CKyrUpdClientHandlerSendDumps::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    CKyrSmartPtr<IKyrUpdNodeUs> node = engine.GetNodeUs();
    if (!node) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    const SKyrUpdClientEngineParams& params = engine.GetParams();
    CKyrUpdClientDumps dumps(params);
    if (params.m_sysInfo.m_ProblemType == 1)
        dumps.CollectForError();
    else
        dumps.Collect();

    std::vector<CKyrRpcArgs::CUsCrashDump> dumpList;
    std::vector<CKyrRpcArgs::CUsLogFile> logList;
    dumps.FillRpcArgs(dumpList, logList);
    CKyrRpcArgs::CUsUpdaterInfo updaterInfo;
    engine.CollectUpdaterInfo(updaterInfo);
    CKyrRpcArgs::CUsUserSysInfo sysInfo;
    sysInfo = params.m_sysInfo;
    // Only a reply to this call may let the files go, not one left over from before.
    engine.GetDumpsReplyEvent().Reset();
    if (!node->UploadCrashDumps(dumpList, logList, sysInfo, updaterInfo)) {
        // The files stay for a later run.
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(engine.GetDumpsReplyEvent().GetHandle());
    const int result = waiter.Wait(false, 1e10);
    if (result == 0 || result == 1)
        return; // stopped, or an error elsewhere: nothing is deleted
    if (result != 2) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    // The server has the files now.
    dumps.DeleteCollected();
}
