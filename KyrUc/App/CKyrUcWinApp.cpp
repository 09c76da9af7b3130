#include "KyrUc/App/CKyrUcWinApp.h"

#include "KyrUc/App/CKyrUcMonitorThread.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/App/CKyrUcSharedPid.h"
#include "KyrUc/Env/KyrUcWebEngine.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "Platform/KyrCrashHandler.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrProcess.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrSecurity.h"
#include "Utils/CKyrMetaInfo.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWmiQuery.h"
#include "Utils/IKyrLog.h"

namespace {

// The install folder's lock, lent to the environment while this start holds it.
struct SLentFolderLock
{
    SLentFolderLock(CKyrUcEnv& env, CKyrFileLock& lock) : m_env(env) { m_env.m_folderLock = &lock; }
    ~SLentFolderLock() { m_env.m_folderLock = nullptr; }
    SLentFolderLock(const SLentFolderLock&) = delete;
    SLentFolderLock& operator=(const SLentFolderLock&) = delete;
    CKyrUcEnv& m_env;
};

} // namespace

CKyrUcWinApp::CKyrUcWinApp(std::unique_ptr<IKyrUcShell> shell)
    : m_proxy(CKyrUcRegistry::GetProxyMode()), m_shell(std::move(shell))
{
}

CKyrUcWinApp::~CKyrUcWinApp()
{
    DeleteWebCore();
    if (m_env && KyrEnv() == m_env.Get())
        KyrSetEnv(nullptr);
    m_env = nullptr;
}

int CKyrUcWinApp::Run()
{
    if (CreateEnv()) {
        switch (m_env->m_role) {
        case CKyrUcEnv::ROLE_RENDERER:
            RunRenderer();
            break;
        case CKyrUcEnv::ROLE_UPDATER:
            RunUpdater();
            break;
        default:
            RunMaster();
            break;
        }
        ReleaseEnv();
    }
    m_exitCode = m_shell->Finish(m_exitCode);
    return ExitInstance();
}

bool CKyrUcWinApp::CreateEnv(const std::wstring& programPath, const std::wstring& commandLine)
{
    m_exitCode = 0;
    m_webCore.reset();
    m_env = new CKyrUcEnv();
    KyrSetEnv(m_env.Get());
    const int result = programPath.empty() ? m_env->Init() : m_env->InitFor(programPath, commandLine);
    if (result == CKyrUcEnv::INIT_OK)
        return true;
    SettleOutside();
    m_shell->MessageBox(result == CKyrUcEnv::INIT_LANGUAGE_FAILED ? CKyrUcLang::GetLocalizationErrorText()
                                                                  : CKyrUcLang::GetConfigErrorText());
    // The text names what failed.
    m_exitCode = m_shell->StartFailed(std::string());
    return false;
}

void CKyrUcWinApp::ReleaseEnv(double dbWaitSeconds, double dbCancelSeconds)
{
    if (!m_env)
        return;
    // A run that never held the install folder's lock keeps its log in the user's own folder.
    SettleOutside();
    if (CKyrNetContainer* container = m_env->GetNetContainer())
        container->CloseConnection();
    // While the environment is whole: the database workers still read the settings and write to the
    // log, and the stop's count line reaches the log file.
    if (!m_env->m_log->StopDbLogging(dbWaitSeconds, dbCancelSeconds)) {
        // A worker still hangs in the database and uses the environment: the process ends here
        // rather than free what that worker uses, or wait for it without end.
        KYR_LOG(KYR_LOG_ERROR, "The launcher ends now, with exit code %d, without releasing its environment",
                m_exitCode);
        KyrTerminateCurrentProcess(static_cast<DWORD>(m_exitCode));
    }
    KyrSetEnv(nullptr);
    m_env = nullptr;
    CKyrMetaInfo::DestroyRegistry();
}

void CKyrUcWinApp::SettleOutside()
{
    if (const std::string words = m_env->SettleOutside(); !words.empty())
        m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(words));
}

void CKyrUcWinApp::ShowText(const char* key) { m_shell->MessageBox(m_env->m_lang->GetText(key)); }

void CKyrUcWinApp::RunMaster()
{
    KYR_LOG(KYR_LOG_LINE, "Entered master instance");
    RunMasterInstance(SKyrUcSessionInfo());
}

void CKyrUcWinApp::RunUpdater()
{
    KYR_LOG(KYR_LOG_LINE, "Entered updater instance");
    SKyrUcSessionInfo session;
    // A failed read leaves the session empty: the copy then logs in again.
    HANDLE connection = INVALID_HANDLE_VALUE;
    (void)CKyrPakPipeUc::Receive(session, &connection);
    // The old launcher holds the install folder's lock, the single-instance lock and its log until it
    // lets go of them (it may wait for this copy in the foreground meanwhile) or ends.
    if (!CKyrPakPipeUc::WaitForRelease(connection, static_cast<DWORD>(m_env->m_oldPid))) {
        ShowText("ERR_WAIT_OLD_PROCESS");
        m_exitCode = m_shell->StartFailed("the previous launcher (process " + std::to_string(m_env->m_oldPid) +
                                          ") cannot be waited for: " + KyrDescribeLastError());
        return;
    }
    RunMasterInstance(session);
}

void CKyrUcWinApp::RunMasterInstance(const SKyrUcSessionInfo& session)
{
    // The single-instance lock, the shared id and the pipes live in the runtime folder.
    if (const std::string problem = KyrRuntimeDirProblem(); !problem.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "Cannot start: %s", problem.c_str());
        ShowText("ERR_APP_INIT_FAILED");
        m_exitCode = m_shell->StartFailed(problem);
        return;
    }
    CKyrSmartPtr<CKyrMtMutex> instanceLock;
    CKyrFileLock folderLock;
    if (CheckAlreadyLaunched(instanceLock, folderLock))
        return;
    // The update checks that its lock stays in place (the start parameters pass it on).
    SLentFolderLock lent(*m_env, folderLock);
    // Only now does the run write in the install folder: its log, its profile.
    if (const std::string words = m_env->SettleInFolder(); !words.empty())
        m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(words));
    // Root's start leaves nobody outside the sharing able to change the folder.
    SKyrFolderSharing before;
    const bool openBefore = KyrGetTokenInfo().elevated &&
                            KyrSharingOfPath(CKyrMtProcess::GetModuleDirA(), before) && before.m_others;
    if (m_env->m_role == CKyrUcEnv::ROLE_MASTER)
        WarnOfTrustedGroup();
    std::string grantFailure;
    const bool granted = !m_env->m_fastLoginMode && GrantFolderAccess(grantFailure);
    if (RefusesFolderOpenToEveryone(openBefore, granted, grantFailure))
        return;
    CKyrSmartPtr<CKyrUcSharedPid> sharedPid = new CKyrUcSharedPid();
    if (!sharedPid->Create()) {
        const std::string reason = "the master's process id cannot be published: " + KyrDescribeLastError();
        KYR_LOG(KYR_LOG_ERROR, "Cannot create shared master pid: %s", reason.c_str());
        ShowText("ERR_APP_INIT_FAILED");
        m_exitCode = m_shell->StartFailed(reason);
        return;
    }
    const DWORD pid = KyrGetCurrentProcessId();
    KYR_LOG(KYR_LOG_LINE, "Setting %d as master pid for renderer channel", static_cast<int>(pid));
    sharedPid->SetPid(pid);
    // Only a shell that shows pages needs the web engine (and its browser).
    if (m_shell->ShowsWebPages()) {
        KYR_LOG(KYR_LOG_LINE, "Initialize web");
        if (!CreateWebCore()) {
            KYR_LOG(KYR_LOG_ERROR, "Cannot initialize web");
            ShowText("ERR_APP_INIT_FAILED");
            m_exitCode = m_shell->StartFailed("the web engine cannot be started");
            return;
        }
    }
    KYR_LOG(KYR_LOG_LINE, "Starting dialog engine");
    RunDialog(session);
    KYR_LOG(KYR_LOG_LINE, "Dialog engine is closed");
    DeleteWebCore();
}

bool CKyrUcWinApp::CheckAlreadyLaunched(CKyrSmartPtr<CKyrMtMutex>& holder, CKyrFileLock& folderLock)
{
    bool existed = false;
    holder = new CKyrMtMutex(MUTEX_NAME, true, &existed);
    // The mutex lives in this user's runtime folder; the install folder's own lock also keeps out a
    // launcher of another runtime folder or user. No launcher updates a folder without it.
    std::string refusal;
    if (!existed && !KyrUpdLockFolder(folderLock, refusal, GRANTED_GROUP)) {
        if (folderLock.Refused() != CKyrFileLock::REFUSED_HELD) {
            KYR_LOG(KYR_LOG_ERROR, "Cannot start: %s", refusal.c_str());
            // The refusal itself is the message: no text of the language names what keeps the lock
            // (a game file in use is not the cause), and both shells show it in the same words.
            m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(KyrUcStartFailureText(refusal)));
            m_exitCode = m_shell->StartFailed(std::string());
            return true;
        }
        existed = true;
    }
    if (!existed) {
        if (!m_env->m_forceSingleInstance)
            return false;
        if (m_shell->FindTopWindow(GAME_WINDOW_CLASS, m_env->m_title) == nullptr)
            return false;
    }
    KYR_LOG(KYR_LOG_WARNING, "Application is already launched!");
    if (IKyrUcShell::TWindow window = m_shell->FindTopWindow(std::wstring(), m_env->m_title)) {
        m_shell->RestoreAndRaise(window);
        return true;
    }
    ShowText("INFO_APP_ALREADY_LAUNCHED");
    return true;
}

void CKyrUcWinApp::WarnOfTrustedGroup()
{
    if (!KyrGetTokenInfo().elevated)
        return;
    // Who may change the folder, or the program in it, besides root.
    SKyrFolderSharing who;
    for (const std::string& path : {CKyrMtProcess::GetModuleDirA(), CKyrMtProcess::GetModuleNameA()}) {
        SKyrFolderSharing sharing;
        if (!KyrSharingOfPath(path, sharing))
            continue;
        who.m_others = who.m_others || sharing.m_others;
        for (uid_t user : sharing.UsersBut(0)) {
            if (!who.HasUser(user))
                who.m_users.push_back(user);
        }
        for (gid_t group : sharing.m_groups) {
            if (!who.HasGroup(group))
                who.m_groups.push_back(group);
        }
    }
    // Once in a run: the restarted copy of a self-update does not say it again.
    if (const std::string warning = TrustWarning(who); !warning.empty())
        m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(warning));
}

std::string CKyrUcWinApp::TrustWarning(const SKyrFolderSharing& who)
{
    // "a", "a and b", "a, b and c".
    const auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        return text;
    };
    std::vector<std::string> names;
    std::string trusted;
    if (who.m_others) {
        // Everyone includes every group and user besides.
        names.push_back("every local user");
        trusted = "every one of them";
    } else {
        for (gid_t group : who.m_groups) {
            const std::string name = KyrGroupName(group);
            names.push_back("group " + (name.empty() ? std::to_string(group) : name));
        }
        for (uid_t user : who.m_users) {
            const std::string name = KyrUserName(user);
            names.push_back("user " + (name.empty() ? std::to_string(user) : name));
        }
        if (who.m_users.empty())
            trusted = who.m_groups.size() == 1 ? "every member of it" : "every member of them";
        else
            trusted = who.m_groups.empty() ? "each of them"
                                           : std::string("each of them and every member of ") +
                                                 (who.m_groups.size() == 1 ? "that group" : "those groups");
    }
    if (names.empty())
        return std::string();
    return "Warning: " + join(names) + " may change this folder, start.xml and start itself included, so this run as "
           "root trusts " + trusted + "; run as root to make the grant, play as a player.";
}

bool CKyrUcWinApp::GrantFolderAccess(std::string& failure)
{
    failure.clear();
    if (!KyrGetTokenInfo().elevated) {
        KYR_LOG(KYR_LOG_LINE, "User not an admin, access tokens cannot be modified");
        return false;
    }
    KYR_LOG(KYR_LOG_LINE, "Modifying an access tokens for Orvane folder");
    const std::string folder = CKyrMtProcess::GetModuleDirA();
    KYR_LOG(KYR_LOG_LINE, "Starting SetNamedSecurityInfo ...");
    SKyrGrantSkipped skipped;
    // The group may change the folder, not read what others' runs left: crash dumps stay their
    // owner's, logs their owner's and the group's (the next player's launcher uploads them).
    SKyrGrantExceptions exceptions;
    exceptions.m_ownerOnly = {"!dmp"};
    exceptions.m_ownerAndGroup = {"LogBackups"};
    const int result = KyrGrantGroupModifyTree(folder, GRANTED_GROUP, &skipped, exceptions);
    const std::string cause = result != KYR_GRANT_OK ? KyrDescribeLastError() : std::string();
    for (const std::string& path : skipped.m_changed)
        KYR_LOG(KYR_LOG_WARNING, "Entry changed while its access was set, left alone: %s", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    for (const std::string& path : skipped.m_linked)
        KYR_LOG(KYR_LOG_WARNING,
                "A file with more than one name (a hard link), whose other names may lie outside the folder, is "
                "left alone: %s",
                KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    switch (result) {
    case KYR_GRANT_OK:
        KYR_LOG(KYR_LOG_LINE, "SetNamedSecurityInfo fihished");
        return true;
    case KYR_GRANT_READ_FAILED:
        KYR_LOG(KYR_LOG_ERROR, "Cannot set priviledges, GetNamedSecurityInfo failed");
        failure = "its access lists cannot be read";
        break;
    case KYR_GRANT_GROUP_FAILED:
        KYR_LOG(KYR_LOG_ERROR, "Cannot set priviledges, ConvertStringSidToSid failed");
        failure = std::string("there is no group ") + GRANTED_GROUP;
        break;
    case KYR_GRANT_MERGE_FAILED:
        KYR_LOG(KYR_LOG_ERROR, "Cannot set priviledges, SetEntriesInAcl failed");
        failure = "its new access lists cannot be made";
        break;
    default:
        KYR_LOG(KYR_LOG_ERROR, "Cannot set priviledges, SetNamedSecurityInfo failed");
        failure = "its access lists cannot be written";
        break;
    }
    failure += ": " + cause;
    return false;
}

bool CKyrUcWinApp::RefusesFolderOpenToEveryone(bool openBefore, bool granted, const std::string& failure)
{
    if (!openBefore)
        return false;
    std::string folder = CKyrMtProcess::GetModuleDirA();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    SKyrFolderSharing after;
    const bool openAfter = !KyrSharingOfPath(folder, after) || after.m_others;
    if (granted && !openAfter)
        return false;
    std::string reason = "every local user may change the install folder " + folder + ", and ";
    if (m_env->m_fastLoginMode)
        reason += "a fast login makes no grant that would take that away";
    else if (!granted)
        reason += "the grant that would take that away did not finish (" + failure + ")";
    else
        reason += "so they may still after the grant took that away (it was given back meanwhile)";
    reason += "; take everyone's write from it (chmod o-w '" + folder + "') and start again";
    KYR_LOG(KYR_LOG_ERROR, "Cannot start: %s", KyrLogText(reason, KYR_LOG_MESSAGE_BYTES).c_str());
    m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(KyrUcStartFailureText(reason)));
    m_exitCode = m_shell->StartFailed(std::string());
    return true;
}

bool CKyrUcWinApp::CreateWebCore()
{
    ConfigureWebCore();
    m_webCore.reset(KyrWeb::KyrWebCreateCore(m_webCoreConfig));
    return m_webCore != nullptr;
}

void CKyrUcWinApp::ConfigureWebCore()
{
    m_webCoreConfig.setEnablePlugins(false);
    m_webCoreConfig.setSaveCacheAndCookies(true);
    m_webCoreConfig.setProxyServer(GetProxyText());
    m_webCoreConfig.setUserAgentOverride(BuildUserAgent());
    m_webCoreConfig.setLogLevel(KyrWeb::LOG_NORMAL);
    m_webCoreConfig.setLocalePath(CKyrMtProcess::GetModuleDirW());
    m_webCoreConfig.setForceSingleProcess(false);
    m_webCoreConfig.setChildProcessPath(L"self");
    m_webCoreConfig.setMaxCacheSize(0);
    m_webCoreConfig.setForceSingleProcess(true);
}

void CKyrUcWinApp::DeleteWebCore() { m_webCore.reset(); }

std::string CKyrUcWinApp::GetProxyText() const { return m_proxy ? *m_proxy : std::string(); }

std::string CKyrUcWinApp::BuildUserAgent()
{
    return std::string("Mozilla/5.0") + " (" + GetOsText() + ")" + " Awesomium/1.6" + " KyrLauncher/31.2191";
}

std::string CKyrUcWinApp::GetOsText()
{
    CKyrWmiQuery query;
    if (!query.Open("select * from Win32_OperatingSystem "))
        return "Linux";
    if (!query.Next())
        return "Linux Unknown";
    std::string version = CKyrStrConversion::WideToUtf8(query.GetString(L"Version", L""));
    while (!version.empty() && (version.back() == '\n' || version.back() == ' '))
        version.pop_back();
    return "Linux " + version;
}

void CKyrUcWinApp::RunDialog(const SKyrUcSessionInfo& session)
{
    CKyrUpdCmdLineParser parser;
    parser.ParseCommandLine();
    if (parser.GetSteam()) {
        KYR_LOG(KYR_LOG_LINE, "CreateSteamApi...");
        if (!m_env->CreateSteamApi(session.m_usRsaPublicKey)) {
            KYR_LOG(KYR_LOG_LINE, "Failed to CreateSteamApi - terminate process");
            KyrTerminateCurrentProcess(0);
        }
    }
    KYR_LOG(KYR_LOG_LINE, "Creating dialog");
    KYR_LOG(KYR_LOG_LINE, "Opening dialog");
    m_exitCode = m_shell->RunDialog(session);
}

void CKyrUcWinApp::RunRenderer()
{
    KYR_LOG(KYR_LOG_LINE, "Entered rendering instance");
    CKyrSmartPtr<CKyrUcSharedPid> sharedPid = new CKyrUcSharedPid();
    if (!sharedPid->Open()) {
        KYR_LOG(KYR_LOG_ERROR, "Cannot get host pid from the shared memory");
        return;
    }
    CKyrSmartPtr<CKyrMtEvent> stopEvent = new CKyrMtEvent(false);
    CKyrSmartPtr<CKyrMtProcess> host = new CKyrMtProcess(sharedPid->GetPid(), 0, true);
    KYR_LOG(KYR_LOG_LINE, "Creating monitor");
    CKyrSmartPtr<CKyrUcMonitorThread> monitor = new CKyrUcMonitorThread(host, *stopEvent);
    CKyrSmartPtr<CKyrMtThreadWrapper> threads = new CKyrMtThreadWrapper();
    const bool started = threads->Start(monitor.Get(), false) != 0;
    KYR_LOG(KYR_LOG_LINE, "Running renderer");
    m_exitCode = KyrUcWebChildProcessMain();
    KYR_LOG(KYR_LOG_LINE, "Renderer completed, wait for monitor to fihish");
    stopEvent->Set();
    if (started) {
        CKyrMtWaiter waiter;
        waiter.Add(monitor->GetHandle());
        waiter.Wait(true, 1e10);
    }
    KYR_LOG(KYR_LOG_LINE, "Exitting renderer instance");
    threads->Clear();
}
