#include "KyrUc/Client/CKyrUpdClientHandlerRestart.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrProcess.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

void CKyrUpdClientHandlerRestart::Execute(CKyrMtEvent* threadStopEvent)
{
    const std::wstring commandLine = KyrRestartApplication(std::wstring());
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Restarting application with command line: '%ls'",
                commandLine.c_str());
    std::string failure;
    {
        // Released at once: the new copy runs on its own and waits for this process to end.
        CKyrSmartPtr<CKyrMtProcess> process =
            KyrUpdStartProgram(commandLine, std::wstring(), m_engine->GetStorage().GetValidBuildInfo(), failure);
    }
    if (!failure.empty()) {
        // Ending now would leave the player without a launcher.
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Failed to start the new instance of the application: %s",
                    KyrLogText(failure, KYR_LOG_MESSAGE_BYTES).c_str());
        m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR, failure);
        return;
    }
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Exit the process due to update signal");
    KyrTerminateCurrentProcess(0);
}
