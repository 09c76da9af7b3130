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
#include "Platform/CKyrFolderTrust.h"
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
    // Root trusts nothing of the folder that anyone outside those it is shared with may change. A
    // fast login makes no grant that would take that away, so it looks first, and a refusal leaves
    // the folder as it found it (no lock file, no log, no profile).
    const bool root = KyrGetTokenInfo().elevated;
    if (root && m_env->m_fastLoginMode && RootRefusesTheFolder(false))
        return;
    CKyrSmartPtr<CKyrMtMutex> instanceLock;
    CKyrFileLock folderLock;
    if (CheckAlreadyLaunched(instanceLock, folderLock))
        return;
    // The update checks that its lock stays in place (the start parameters pass it on).
    SLentFolderLock lent(*m_env, folderLock);
    if (root && !m_env->m_fastLoginMode && RootRefusesTheFolder(true))
        return;
    if (!root && !m_env->m_fastLoginMode) {
        std::string failure;
        SKyrPathCount leftOpen;
        (void)GrantFolderAccess(failure, leftOpen);
    }
    // Only now does the run write in the install folder: its log, its profile.
    if (const std::string words = m_env->SettleInFolder(); !words.empty())
        m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(words));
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
    // Root's start mends nothing where it makes no grant: a fast login makes none, and a file system
    // without access lists takes none.
    const bool rootGrants = !m_env->m_fastLoginMode && KyrKeepsAccessLists(CKyrMtProcess::GetModuleDirA());
    if (!existed && !KyrUpdLockFolder(folderLock, refusal, rootGrants ? GRANTED_GROUP : "")) {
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

int CKyrUcWinApp::GrantFolderAccess(std::string& failure, SKyrPathCount& leftOpen)
{
    failure.clear();
    leftOpen = SKyrPathCount();
    if (!KyrGetTokenInfo().elevated) {
        KYR_LOG(KYR_LOG_LINE, "User not an admin, access tokens cannot be modified");
        return KYR_GRANT_READ_FAILED;
    }
    KYR_LOG(KYR_LOG_LINE, "Modifying an access tokens for Orvane folder");
    const std::string folder = CKyrMtProcess::GetModuleDirA();
    KYR_LOG(KYR_LOG_LINE, "Starting SetNamedSecurityInfo ...");
    SKyrGrantReport report;
    // The group may change the folder, not read what others' runs left: crash dumps stay their
    // owner's, logs their owner's and the group's (the next player's launcher uploads them).
    SKyrGrantExceptions exceptions;
    exceptions.m_ownerOnly = {"!dmp"};
    exceptions.m_ownerAndGroup = {"LogBackups"};
    const int result = KyrGrantGroupModifyTree(folder, GRANTED_GROUP, &report, exceptions);
    const std::string cause = result != KYR_GRANT_OK && result != KYR_GRANT_NO_LISTS ? KyrDescribeLastError()
                                                                                     : std::string();
    // One line of each kind, whatever the tree holds: a count and the first few paths.
    const struct
    {
        const SKyrPathCount& paths;
        const char* words;
    } lines[] = {
        {report.m_changed, "Entries of the install folder that changed while their access was set, or lie too deep, "
                           "are left alone"},
        {report.m_linked, "Files of the install folder with more than one name (a hard link, whose other names may lie "
                          "outside the folder) lost the write of those the folder is not shared with and got no grant"},
        {report.m_madeOwn, "Entries of the install folder of users it is not shared with are made the folder owner's"},
        {report.m_madeAnew, "Files of the install folder that a process of a user it is not shared with may hold open "
                            "for writing, opened while he could, are made anew"},
        {report.m_keptHeld, "Files of the install folder that only those it is shared with hold open for writing keep "
                            "their bytes (others lost their write)"},
        {report.m_removed, "Pipes, sockets and devices of users the install folder is not shared with, files they hold "
                           "under a lease, and folders nested too deep to be looked into, are removed from it"},
        {report.m_unchangeable, "Entries of the install folder that nobody may change (immutable) are passed over"},
        {report.m_movedAside, "Files of the install folder with more than one name, of users it is not shared with, "
                              "lost their names in the folder (their other names keep them)"},
        {report.m_leftOpen, "Entries of the install folder that users it is not shared with may still change could "
                            "not be taken from them"},
    };
    for (const auto& line : lines) {
        if (line.paths.m_count > 0)
            KYR_LOG(KYR_LOG_WARNING, "%s (%zu): %s", line.words, line.paths.m_count, line.paths.Names().c_str());
    }
    // Each narrowed user or group once (the report keeps a bounded count of them).
    for (const auto& [user, path] : report.m_narrowedUsers)
        KYR_LOG(KYR_LOG_WARNING, "The grant takes the write of user %s, whom the install folder is not shared "
                "with, wherever a list of its entries gives it; the first: %s",
                KyrUserName(user).empty() ? std::to_string(user).c_str() : KyrUserName(user).c_str(),
                KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    for (const auto& [group, path] : report.m_narrowedGroups)
        KYR_LOG(KYR_LOG_WARNING, "The grant takes the write of group %s, which the install folder is not shared "
                "with, wherever an entry's list or owning group gives it; the first: %s",
                KyrGroupName(group).empty() ? std::to_string(group).c_str() : KyrGroupName(group).c_str(),
                KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    if (report.m_narrowedMore)
        KYR_LOG(KYR_LOG_WARNING, "The grant takes the write of more users and groups the install folder is not "
                "shared with, not named");
    leftOpen = report.m_leftOpen;
    switch (result) {
    case KYR_GRANT_OK:
        KYR_LOG(KYR_LOG_LINE, "SetNamedSecurityInfo fihished");
        return result;
    case KYR_GRANT_NO_LISTS:
        KYR_LOG(KYR_LOG_ERROR, "Cannot set priviledges: the install folder's file system keeps no access lists; its "
                "entries were closed to those it is not shared with by their mode bits");
        failure = "its file system keeps no access lists";
        return result;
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
    return result;
}

bool CKyrUcWinApp::RootRefusesTheFolder(bool grant)
{
    if (m_env->m_role == CKyrUcEnv::ROLE_MASTER)
        WarnOfTrustedGroup();
    std::string folder = CKyrMtProcess::GetModuleDirA();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string reason =
        grant ? GrantOrWhyNot(folder) : OutsidersIn(folder, "a fast login makes no grant that would take that away");
    if (reason.empty())
        return false;
    KYR_LOG(KYR_LOG_ERROR, "Cannot start: %s", KyrLogText(reason, KYR_LOG_MESSAGE_BYTES).c_str());
    m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(KyrUcStartFailureText(reason)));
    m_exitCode = m_shell->StartFailed(std::string());
    return true;
}

std::string CKyrUcWinApp::GrantOrWhyNot(const std::string& folder)
{
    std::string failure;
    SKyrPathCount leftOpen;
    const int result = GrantFolderAccess(failure, leftOpen);
    if (result != KYR_GRANT_OK) {
        // Those who may not change the folder yet cannot update there: the shell says so.
        m_shell->MessageBox(CKyrStrConversion::Utf8ToWide(
            std::string("Warning: group ") + GRANTED_GROUP + " could not be granted the install folder " + folder + " (" +
            failure + "); only those who may change it already may update there."));
    }
    if (result != KYR_GRANT_OK && result != KYR_GRANT_NO_LISTS)
        return OutsidersIn(folder, "the grant that would take that away did not finish (" + failure + ")");
    if (leftOpen.m_count == 0)
        return std::string();
    // What the grant met but could not take from them, whatever its rights show now.
    return "the grant of the install folder " + folder + " could not take " + leftOpen.Names() +
           " from those it is not shared with (a file of more names that a process of theirs holds open for writing, "
           "or an entry of theirs it could not take over or remove); end what holds it open and remove its other "
           "names, or remove the entry (the log says which), then start again";
}

std::string CKyrUcWinApp::OutsidersIn(const std::string& folder, const std::string& noGrant)
{
    SKyrFolderSharing sharing;
    SKyrFoundEntries found;
    bool looked = KyrSharingOfPath(folder, sharing);
    if (looked) {
        CKyrFolderTrust trust(sharing, false);
        looked = KyrFindOutsiders(folder, trust, found);
    }
    if (!looked)
        return "the install folder " + folder + " cannot be looked at for who may change it (" + KyrDescribeLastError() +
               "), and " + noGrant + "; start again once it can";
    if (found.m_paths.m_count == 0)
        return std::string();
    for (size_t i = 0; i < found.m_outsiders.size(); ++i)
        KYR_LOG(KYR_LOG_ERROR, "Who the install folder is not shared with may change %s: %s",
                KyrLogText(found.m_paths.m_first[i], KYR_LOG_PATH_BYTES).c_str(), found.m_outsiders[i].Words().c_str());
    return OutsidersRefusal(folder, sharing.m_owner, found, noGrant);
}

std::string CKyrUcWinApp::OutsidersRefusal(const std::string& folder, uid_t folderOwner,
                                           const SKyrFoundEntries& found, const std::string& noGrant)
{
    const std::string& path = found.m_paths.m_first.at(0);
    const SKyrOutsider& outsider = found.m_outsiders.at(0);
    const bool top = path == folder;
    const bool everyone = outsider.m_kind == SKyrOutsider::EVERYONE;
    const bool deep = outsider.m_kind == SKyrOutsider::DEEP;
    const size_t more = found.m_paths.m_count - 1;
    const std::string where = top ? "the install folder " + folder
                                  : KyrLogText(path, KYR_LOG_PATH_BYTES) + " in the install folder " + folder;
    const char* may = outsider.m_kind == SKyrOutsider::OWNER ? ", who owns it, may change " : " may change ";
    std::string reason =
        deep ? "nobody can tell who may change " + where + ": " + outsider.Words() : outsider.Who() + may + where;
    // The first is named above; the count and the names that follow are of the others.
    if (more > 0)
        reason += ", as those it is not shared with may change " + std::to_string(more) + " more of its entries (" +
                  found.m_paths.AllButFirst().Names() + ")";
    reason += ", and " + noGrant + "; ";
    const std::string remedy = outsider.Remedy(path, folderOwner);
    if (more > 0)
        reason += "take them from those it is not shared with (" + remedy + ", and so on; the log names them)";
    else if (deep)
        reason += "remove it (" + remedy + ")";
    else if (outsider.m_kind == SKyrOutsider::OWNER)
        reason += "make it the folder owner's (" + remedy + ")";
    else if (everyone)
        reason += "take everyone's write from it (" + remedy + ")";
    else
        reason += "take that write from it (" + remedy + ")";
    return reason + " and start again";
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
