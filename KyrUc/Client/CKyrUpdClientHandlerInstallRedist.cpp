#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

namespace {

constexpr DWORD ERROR_ELEVATION_REQUIRED = 740;
constexpr DWORD kInstallFailure = 1603;

#define REDIST_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

bool AlreadyInstalled()
{
    CKyrRegKey key;
    int state = 0;
    return key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall", KEY_QUERY_VALUE | KEY_WOW64_32KEY) &&
           key.GetValue(state, "UcInstallState") && state >= 1;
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
    // The program is started by its path, which the system resolves through links: one planted in
    // its place, or in place of its folders, is refused.
    bool exists = false;
    DWORD attributes = 0;
    if (!KyrGetAttributesWait(program, &exists, &attributes) ||
        (exists && (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)) {
        REDIST_LOG(KYR_LOG_ERROR, "KyrUcAdm is not a file of the install folder, it is not started: '%ls'",
                   program.c_str());
        engine.SetErrorIsDetected(CKyrUpdClientEngine::INSTALL_UPDATES_ERROR);
        return;
    }
    REDIST_LOG(KYR_LOG_LINE, "Start KyrUcAdm: '%ls'", program.c_str());
    CKyrMtProcess process(program, std::wstring(L"-settings KyrTools\\KyrUcAdm.xml") + L" " + L"-install_silent", root);

    DWORD result;
    if (process.GetHandle() == nullptr) {
        result = process.GetLastError() == ERROR_ELEVATION_REQUIRED ? ERROR_ELEVATION_REQUIRED : kInstallFailure;
    } else {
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
        result = waited == 2 ? process.GetExitCode() : kInstallFailure;
    }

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
