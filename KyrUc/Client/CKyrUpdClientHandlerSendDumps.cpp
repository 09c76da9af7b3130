#include "KyrUc/Client/CKyrUpdClientHandlerSendDumps.h"

#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Platform/KyrLogDefs.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"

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
    const size_t sentDumps = dumpList.size();
    const size_t sentLogs = logList.size();
    // Only a reply to this call may let the files go, not one left over from before.
    engine.GetDumpsReplyEvent().Reset();
    engine.NoteServerActivity();
    if (!node->UploadCrashDumps(dumpList, logList, sysInfo, updaterInfo)) {
        // The files stay for a later run.
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(engine.GetDumpsReplyEvent().GetHandle());
    // The reply is waited for at most the server's idle limit, counted from when the upload has left
    // (a large upload on a slow line is no silence) or the server's last answer.
    bool left = false;
    double silence = 0.0;
    const int result = engine.WaitForServer(
        waiter,
        [&] {
            if (left)
                return true;
            if (node->IsSendingCalls()) {
                engine.NoteServerActivity();
                return false;
            }
            left = true;
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT,
                        "The upload (%zu dumps, %zu logs) has left; its reply is awaited at most %.0f s", sentDumps,
                        sentLogs, static_cast<double>(params.m_serverIdleLimit));
            return true;
        },
        &silence);
    if (result == static_cast<int>(WAIT_TIMEOUT)) {
        // The update itself is complete; what the upload carried is sent by a later run.
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                    "Dumps and logs are kept for a later run: the update server did not answer their upload (%zu "
                    "dumps, %zu logs) for %.0f s (limit %.0f s)",
                    sentDumps, sentLogs, silence, static_cast<double>(params.m_serverIdleLimit));
        return;
    }
    if (result == 0 || result == 1)
        return; // stopped, or an error elsewhere: nothing is deleted
    if (result != 2) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    // The server has the files now.
    dumps.DeleteCollected();
}
