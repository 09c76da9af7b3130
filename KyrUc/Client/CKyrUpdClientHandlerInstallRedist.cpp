#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrProcess.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrRegKey.h"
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
    const char* why = nullptr;
    std::wstring token;
    if (!PrepareProgram(program, why) || !KyrQuoteProgramPath(program, token)) {
        REDIST_LOG(KYR_LOG_ERROR, "KyrUcAdm is not started (%s), error: %i: '%ls'", why != nullptr ? why : "its path cannot be given",
                   static_cast<int>(KyrGetLastError()), program.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR);
        return;
    }
    REDIST_LOG(KYR_LOG_LINE, "Start KyrUcAdm: '%ls'", program.c_str());
    CKyrMtProcess process(token + L" -settings KyrTools\\KyrUcAdm.xml -install_silent", root);
    if (process.GetHandle() == nullptr) {
        REDIST_LOG(KYR_LOG_ERROR, "KyrUcAdm cannot be started, error: %i: '%ls'", static_cast<int>(process.GetLastError()),
                   program.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR);
        return;
    }
    // The stop events come first: a shutdown or an error from elsewhere must not wait for the
    // installer, which then keeps running on its own.
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(process.GetHandle());
    int waited = waiter.Wait(false, 1e10);
    if (waited == 0 || waited == 1) {
        REDIST_LOG(KYR_LOG_WARNING, "KyrUcAdm is still running, the update is stopping");
        return;
    }
    const DWORD result = waited == 2 ? process.GetExitCode() : kInstallFailure;

    switch (result) {
    case 0:
        REDIST_LOG(KYR_LOG_LINE, "Installed.");
        break;
    case 2:
        REDIST_LOG(KYR_LOG_WARNING, "Restart is required.");
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR);
        break;
    case 3:
        REDIST_LOG(KYR_LOG_ERROR, "Admin is required");
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_NOTADMIN_ERROR);
        break;
    default:
        REDIST_LOG(KYR_LOG_ERROR, "KyrUcAdm finished with code %i.", static_cast<int>(result));
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR);
        break;
    }
}
