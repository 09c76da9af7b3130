#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrProcess.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

namespace {

constexpr DWORD kInstallFailure = 1603;

#define REDIST_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

bool AlreadyInstalled()
{
    CKyrRegKey key;
    int state = 0;
    return key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall", KEY_QUERY_VALUE | KEY_WOW64_32KEY) &&
           key.GetValue(state, "UcInstallState") && state >= 1;
}

// The installer is run only as a program: a regular file of the install folder (the file layer
// refuses a link in its place or on its way, and a folder) that begins like a program image (the
// rule of the file replacement), its execute bit set first when it lacks one: an intact installer
// copied without its mode is never downloaded again, and nothing else may stand for it. False with
// why and the last error set otherwise.
bool PrepareProgram(const std::wstring& program, const char*& why)
{
    CKyrFile file;
    if (!KyrOpenFileWait(program, file, false, true)) {
        why = "it is not a file of the install folder";
        return false;
    }
    char head[4] = {};
    const int got = file.Read(head, sizeof(head));
    file.Close();
    if (got < 0) {
        why = "it cannot be read";
        return false;
    }
    if (!KyrIsProgramImage(head, static_cast<size_t>(got))) {
        why = "it is not a program";
        KyrSetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    if (!KyrFileSystem().SetExecutable(program)) {
        why = "it cannot be made executable";
        return false;
    }
    return true;
}

} // namespace

bool CKyrUpdClientHandlerInstallRedist::IsInstallRequired()
{
    if (AlreadyInstalled()) {
        REDIST_LOG(KYR_LOG_LINE, "UcAdm was already executed.");
        return false;
    }
    return true;
}

void CKyrUpdClientHandlerInstallRedist::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    if (!IsInstallRequired())
        return;

    const std::wstring root = KyrUpdRootFolder();
    const std::wstring program = root + L"\\" + L"KyrTools\\Bin32\\KyrUcAdm.exe";
    const std::string shown = CKyrStrConversion::WideToUtf8(program);
    const char* why = nullptr;
    std::wstring token;
    if (!PrepareProgram(program, why) || !KyrQuoteProgramPath(program, token)) {
        const std::string cause = std::string("KyrUcAdm is not started (") + (why != nullptr ? why : "its path cannot be given") +
                                  "), error: " + std::to_string(KyrGetLastError()) + ": '" + shown + "'";
        REDIST_LOG(KYR_LOG_ERROR, "%s", cause.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR, cause);
        return;
    }
    REDIST_LOG(KYR_LOG_LINE, "Start KyrUcAdm: '%ls'", program.c_str());
    std::string failure;
    CKyrSmartPtr<CKyrMtProcess> process = KyrUpdStartProgram(token + L" -settings KyrTools\\KyrUcAdm.xml -install_silent",
                                                             root, engine.GetStorage().GetValidBuildInfo(), failure);
    if (!process) {
        const std::string cause = "KyrUcAdm cannot be started: " + failure;
        REDIST_LOG(KYR_LOG_ERROR, "%s", cause.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR, cause);
        return;
    }
    // The stop events come first: a shutdown or an error from elsewhere must not wait for the
    // installer, which then keeps running on its own.
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(process->GetHandle());
    int waited = waiter.Wait(false, 1e10);
    if (waited == 0 || waited == 1) {
        REDIST_LOG(KYR_LOG_WARNING, "KyrUcAdm is still running, the update is stopping");
        return;
    }
    const DWORD result = waited == 2 ? process->GetExitCode() : kInstallFailure;

    switch (result) {
    case 0:
        REDIST_LOG(KYR_LOG_LINE, "Installed.");
        break;
    case 2:
        REDIST_LOG(KYR_LOG_WARNING, "Restart is required.");
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR,
                                  "KyrUcAdm finished with code 2: a restart of the computer is required");
        break;
    case 3:
        REDIST_LOG(KYR_LOG_ERROR, "Admin is required");
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_NOTADMIN_ERROR,
                                  "KyrUcAdm finished with code 3: administrator rights are required");
        break;
    default: {
        const std::string cause = "KyrUcAdm finished with code " + std::to_string(result) + ".";
        REDIST_LOG(KYR_LOG_ERROR, "%s", cause.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR, cause);
        break;
    }
    }
}
