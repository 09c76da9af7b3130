#pragma once
// CKyrUcWinApp: the launcher's application object. One program runs in three roles: the master
// (a normal start), the web engine's renderer child and the updater (a copy that an old launcher
// started after it replaced its own files, which reads the session the old one hands over and, once
// the old one has let go of the install folder, goes on as a master). Run creates the environment,
// runs the role, releases the environment and returns the process's exit code: the dialog's (the
// window's 0, the terminal's 0 or 2), the renderer child main's result, or, for a start that fails
// before the dialog (settings, language file, runtime folder, shared id, web engine, the previous
// launcher), what the shell makes of it (the window 0, the terminal 2); the shell has the last word
// once all is released (IKyrUcShell::Finish: the terminal waits there for a restarted copy and takes
// its exit code). The web engine is made only for a shell that shows pages.
//
// Windows are reached through the shell it owns (IKyrUcShell). GUI thread only; the renderer role
// runs one monitor thread that it stops and joins before it returns.

#include <memory>
#include <optional>
#include <string>

#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/App/IKyrUcShell.h"
#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "Platform/Web/WebCore.h"
#include "Platform/KyrFileLock.h"
#include "Platform/CKyrFolderTrust.h"
#include "Platform/KyrFolderAccess.h"
#include "Utils/CKyrMtMutex.h"

class CKyrUcWinApp
{
public:
    // The single-instance lock, and the game client's window class.
    static constexpr const char* MUTEX_NAME = "KyrUcMutex";
    static constexpr const wchar_t* GAME_WINDOW_CLASS = L"CryENGINE";
    // The group an administrator's start lets change the program's folder.
    static constexpr const char* GRANTED_GROUP = "users";

    explicit CKyrUcWinApp(std::unique_ptr<IKyrUcShell> shell);
    ~CKyrUcWinApp();
    CKyrUcWinApp(const CKyrUcWinApp&) = delete;
    CKyrUcWinApp& operator=(const CKyrUcWinApp&) = delete;

    // The whole life of the process: environment, role, teardown; returns ExitInstance.
    int Run();
    int ExitInstance() const { return m_exitCode; }

    // Creates the environment and publishes it as the process environment before its Init; the
    // fatal text is shown when Init fails. programPath empty: the running program.
    bool CreateEnv(const std::wstring& programPath = std::wstring(), const std::wstring& commandLine = std::wstring());
    // The teardown: the net container's connection, database logging (stopped within the two bounds,
    // see CKyrNetLog::StopDbLogging), the process environment, the environment, the class registry.
    // When a database worker cannot be stopped the process ends here with the exit code.
    void ReleaseEnv(double dbWaitSeconds = CKyrNetLog::DB_STOP_WAIT_SECONDS,
                    double dbCancelSeconds = CKyrNetLog::DB_CANCEL_WAIT_SECONDS);

    void RunMaster();
    void RunUpdater();
    void RunRenderer();
    void RunMasterInstance(const SKyrUcSessionInfo& session);
    // True when this process must stop: another launcher holds the lock, or the install folder's
    // lock (a launcher of another runtime folder or user updates the same folder), or, with forced
    // single instance, the game's window is open; that window is raised, else the user is told.
    // Also true when the install folder's lock cannot be asked or taken for another reason (the
    // folder is not this user's to update, or what stands at the lock's name does not count and this
    // user may not replace it): the start fails with that cause (m_exitCode is the shell's).
    // The locks are taken in holder and folderLock, which the caller keeps for the life of its dialog.
    bool CheckAlreadyLaunched(CKyrSmartPtr<CKyrMtMutex>& holder, CKyrFileLock& folderLock);
    // An administrator's master start in a folder that others than root may already change (an
    // earlier grant, the folder's owner, its mode bits or lists, everyone): the shell shows the
    // warning TrustWarning words for them, and the log has it. Nothing otherwise.
    void WarnOfTrustedGroup();
    // The warning for those who may change the folder or the program (everyone, groups, users by
    // name or number); empty when nobody may.
    static std::string TrustWarning(const SKyrFolderSharing& who);
    // Lets the group "users" modify the program's folder and everything below it, and leaves nobody
    // outside those it is shared with owning or writing anything of it; administrators (root) only.
    // Failures are logged, and so is what the grant did besides (a bounded line each). The grant's
    // result (KYR_GRANT_*; KYR_GRANT_READ_FAILED where no grant is made, as for a user who is no
    // administrator), with failure (the step and the system's cause) when it did not finish, and
    // leftOpen, the entries an outsider may still change.
    int GrantFolderAccess(std::string& failure, SKyrPathCount& leftOpen);
    // Root's start, before it trusts anything of its folder: the warning of who may change it, the
    // grant (unless a fast login makes none), and, where no grant finished that leaves the tree to the
    // sharing alone (a fast login, a grant that failed or left entries open), a look at the whole
    // tree. When anyone outside the sharing may change an entry of it, the start fails with why and
    // what to do, and true is returned. A grant that could not be made is said in the shell too.
    bool RootRefusesTheFolder(bool grant);
    // The grant, and where it did not finish the look at the tree: empty when root may go on, else
    // the refusal's words.
    std::string GrantOrWhyNot(const std::string& folder);
    // The look at the whole tree, changing nothing: empty when nobody outside the sharing may change
    // anything of it, else the refusal's words (noGrant: why no grant takes that away).
    std::string OutsidersIn(const std::string& folder, const std::string& noGrant);
    // The words of such a refusal: who may change what, why no grant takes that away, and what to do.
    static std::string OutsidersRefusal(const std::string& folder, uid_t folderOwner,
                                        const SKyrFoundEntries& found, const std::string& noGrant);
    // Configures and builds the web engine (its browser starts with the first page).
    bool CreateWebCore();
    void ConfigureWebCore();
    void DeleteWebCore();
    void RunDialog(const SKyrUcSessionInfo& session);

    std::string BuildUserAgent();
    std::string GetOsText();
    std::string GetProxyText() const;

    // In order of construction.
    CKyrSmartPtr<CKyrUcEnv> m_env;
    std::optional<std::string> m_proxy;
    KyrWeb::WebCoreConfig m_webCoreConfig;
    std::unique_ptr<KyrWeb::WebCore> m_webCore;
    int m_exitCode = 0;
    std::unique_ptr<IKyrUcShell> m_shell;

private:
    void ShowText(const char* key);
    // The log's place for a run without the install folder's lock (CKyrUcEnv::SettleOutside); a run
    // whose log can go nowhere says so once, in a message box.
    void SettleOutside();
};
