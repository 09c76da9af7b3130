#pragma once
// CKyrUcEnv: the launcher's environment, the process's one IKyrEnv: the log, the clock (seconds
// since construction, never running backwards), the settings file, the random source, the lock
// monitor and the net container, and the owner of the launcher's configuration: user options,
// system information, language tables, blocker list, page addresses and paths, the machine
// identifier and the Steam client.
//
// The application creates it on the GUI thread, publishes it as the process environment
// (KyrSetEnv), runs Init and reads the role; other code reaches it through GetUcEnv. The members
// below are written during construction and Init only and read-only afterwards, so any thread may
// read them then; the IKyrEnv operations may be called from any thread.

#include <memory>
#include <mutex>
#include <string>

#include "DbLog/CKyrNetLog.h"
#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "KyrUc/Env/CKyrUcLang.h"
#include "KyrUc/Env/CKyrUcNetContainer.h"
#include "KyrUc/Env/CKyrUcOptions.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Env/CKyrUcSysInfo.h"
#include "KyrUc/Env/IKyrUcSteamClient.h"
#include "KyrUc/Env/SKyrUcBlocker.h"
#include "Platform/KyrFileSystem.h"
#include "Utils/CKyrCrc32.h"
#include "Utils/CKyrMtLockMonChecker.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrRandom.h"

class CKyrFileLock;
class CKyrFileLogOutput;
class CKyrUcNetEvent;
class IKyrUcDialog;

class CKyrUcEnv : public IKyrEnv
{
public:
    enum ERole : int {
        ROLE_MASTER = 0,
        ROLE_RENDERER = 1,
        ROLE_UPDATER = 2,
    };
    enum EInitResult : int {
        INIT_OK = 0,
        INIT_SETTINGS_FAILED = 1,
        INIT_LANGUAGE_FAILED = 2,
    };
    // The game's application id in the Steam wrapper's initialisation.
    static constexpr uint32_t STEAM_APP_ID = 300310;

    // Computes the machine identifier and sets the process locale (the user's UTF-8 locale, else
    // C.UTF-8).
    CKyrUcEnv();
    ~CKyrUcEnv() override;
    CKyrUcEnv(const CKyrUcEnv&) = delete;
    CKyrUcEnv& operator=(const CKyrUcEnv&) = delete;

    // The process environment as a CKyrUcEnv; null (with an assertion line) when it is not one.
    static CKyrUcEnv* GetUcEnv();

    // Makes the program's folder the current folder and the root, sets up the log, reads the
    // command line, the settings file, the registry, the language file and the user options.
    // INIT_OK, INIT_SETTINGS_FAILED (no usable settings file) or INIT_LANGUAGE_FAILED (no usable
    // language file). A renderer child stops after the log and the random source. Nothing is
    // written in the install folder yet: the log keeps its lines and the options what they would
    // write until SettleInFolder (the run holds the folder's lock) or SettleOutside.
    int Init();
    // Init for another program file and command line (tests and tools; the environment must be the
    // process environment, as for Init).
    int InitFor(const std::wstring& programPath, const std::wstring& commandLine);
    // Once the run holds the install folder's lock: the log goes to "LogBackups" in the folder and
    // the options write what waited. When the log file cannot be opened there, or "LogBackups" is a
    // folder of another user than root, the install folder's owner and this one (as another user's
    // folder on the way to the folder's lock counts for nothing), it goes to the user's own folder
    // for logs (SettleOutside); the words returned then say so, to be shown to the user once (empty
    // when the log is where it belongs). GUI thread.
    std::string SettleInFolder();
    // For a run that ends without the folder's lock (refused, another launcher runs, no usable
    // settings): the log goes to "logs" below the user's state folder (KyrStateDir, which outlives
    // the login), and nothing to the install folder. A log that has its place already stays. Where
    // it can go nowhere (no state folder: no home, say), the words returned say so and why, to be
    // shown to the user once (empty otherwise, and once said, or said by SettleInFolder). Each run
    // that keeps its log there keeps that folder's logs within LogBackups' limits (TrimStateLogs).
    // GUI thread.
    std::string SettleOutside();
    // Loads the Steam wrapper and sets its client up; false (logged) when any step fails. As root
    // only the library the signed build information names and equals is loaded (checked as the
    // programs root starts are, KyrUpdCheckProgram, against the installed build information that
    // the update server's key, serverKey, verifies), from the file that was checked; any other is not
    // loaded, with a line saying why, and true is returned: the launcher goes on without Steam.
    bool CreateSteamApi(const std::vector<unsigned char>& serverKey);
    static void LoadBlockers(IKyrSettings& settings, TKyrUcBlockers& blockers) { KyrUcLoadBlockers(settings, blockers); }
    // A listed program of the kind (0: any) that is installed as a service or runs; GUI thread.
    SKyrUcBlocker FindBlocker(int kind) const { return KyrUcFindRunningBlocker(m_blockers, kind); }

    // The main window that other threads post events to; null while none exists. Any thread: the
    // registration and the posts share one lock, so a window that clears it at the start of its
    // destruction receives no event afterwards.
    void SetMainDialog(IKyrUcDialog* dialog);
    // Posts the event to the main window; without one the event is freed (KyrAssert) and false.
    bool PostToMainDialog(std::unique_ptr<CKyrUcNetEvent> event);

    // ---- IKyrEnv ----
    double GetAppTime() override;
    double GetTime() override { return GetAppTime(); }
    IKyrLog* GetLog() override { return m_log; }
    CKyrSmartPtr<CKyrRefTarget> GetReserved0() override { return nullptr; }
    IKyrSettings* GetSettings() override { return m_settings; }
    int Reserved1(int, int, int) override { return 0; }
    int Reserved2(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    void Reserved4(int) override {}
    void Reserved5(int) override {}
    uint32_t CalcCrc32(const char* text) override { return m_crc32.Calc(text); }
    const wchar_t* GetRootFolder() override { return m_rootFolder.c_str(); }
    CKyrNetContainer* GetNetContainer() override { return m_netContainer; }
    IKyrRandom* GetRandom() override { return m_random; }
    void KyrServiceMain(CKyrMtEvent& stopEvent) override {}
    void LockMonRegisterThread(const char* threadName) override { m_lockMon->RegisterThread(threadName); }
    void LockMonUnregisterThread() override { m_lockMon->UnregisterThread(); }
    void* LockMonBeforeLock(const char* function, int line) override { return m_lockMon->BeforeLock(function, line); }
    void LockMonLocked(void* handle) override { m_lockMon->Locked(handle); }
    void LockMonUnlocked(void* handle) override { m_lockMon->Unlocked(handle); }
    void LockMonCheckLocks() override { m_lockMon->CheckLocks(); }
    void StackTracerLogHistory() override {}

    // In order of construction.
    // From Init on, nothing done below the root folder follows a link planted there (the log, the
    // settings, the workbook, the profile files, crash dumps). Kept first: it goes last.
    CKyrFolderProtection m_rootProtection;
    std::wstring m_rootFolder; // no trailing separator
    std::wstring m_logFilePath;
    std::wstring m_profileFolder;
    // Before the log, so that they outlive it: its database side reads the settings and reports its
    // locks until it has stopped, and the log's destruction stops it.
    CKyrSmartPtr<CKyrMtLockMonChecker> m_lockMon;
    CKyrSmartPtr<CKyrUcSettings> m_settings;
    CKyrSmartPtr<CKyrNetLog> m_log;
    // The log's file output (none in a renderer child), without a place until a Settle call.
    CKyrSmartPtr<CKyrFileLogOutput> m_fileLog;
    double m_startTime;
    // How fast the launcher's clock runs against the real one: the environment variable
    // KYR_UC_CLOCK_SCALE (a positive number) for test runs, else 1.
    double m_clockScale;
    CKyrSmartPtr<CKyrUcOptions> m_options;
    CKyrUcSysInfo m_sysInfo;
    TKyrUcBlockers m_blockers;
    CKyrSmartPtr<CKyrUcLang> m_lang;
    CKyrCrc32 m_crc32;
    CKyrSmartPtr<IKyrRandom> m_random;
    CKyrSmartPtr<CKyrUcNetContainer> m_netContainer;
    int m_oldPid = 0;
    int m_role = ROLE_MASTER;
    // The install folder's lock while the application holds it (from its check for a running
    // launcher to the dialog's end; borrowed), else null. Written and read on the GUI thread: the
    // update's start parameters take it, and the update checks that it stays in place.
    CKyrFileLock* m_folderLock = nullptr;
    bool m_fastLoginMode = false;
    bool m_forceSingleInstance = false;
    int m_minResolutionHeight = 800;
    int m_minResolutionWidth = 600;
    std::string m_advTag;
    std::string m_pcKey;
    std::wstring m_launcherDomain;
    std::wstring m_langFilePath;
    std::wstring m_defaultPagePath;
    std::wstring m_troublePagePath;
    std::wstring m_releaseNotesUrl;
    std::wstring m_videoUrl;
    std::wstring m_loginUrl;
    std::wstring m_sysSpecUrl;
    std::wstring m_newsUrl;
    std::wstring m_homeUrl;
    std::wstring m_forumUrl;
    std::wstring m_beginnersUrl;
    std::string m_defaultLanguage;
    std::string m_region;
    std::wstring m_title;
    int m_videoLoadTimeout = 2;
    int m_torrentRunCount = 3;
    int m_blockerRunCount = 5;
    int m_sysSpecRunCount = 3;
    int m_videoRunCount = 6;
    // The settings' limits of the crash-dump and log upload ("Upload dumps - max ..."), which keep
    // LogBackups small, and the logs in the user's state folder too; all 0 without settings.
    CKyrUpdClientDumps::SLimits m_uploadLimits;
    IKyrUcSteamClient* m_steamClient = nullptr;

    // How many logs the user's state folder keeps besides the run's own where the settings set no
    // upload limits that keep anything (none, or a count or size of 0); each at most a rotated
    // piece's size.
    static constexpr int STATE_LOGS_KEPT = 10;

private:
    // Places the log in the user's own folder for logs and keeps that folder within its limits;
    // false with why in words that name the folder and the cause.
    bool PlaceLogOutside(std::string& why);
    // Keeps the logs of the user's state folder within the upload's limits (CKyrUpdClientDumps::
    // TrimLogs, LogBackups' rule), or the built-in ones (STATE_LOGS_KEPT) where the settings set none.
    void TrimStateLogs();
    // Why the log may not go to the install folder's "LogBackups" for its owner (see SettleInFolder);
    // empty when it may.
    std::string LogBackupsOfAnotherUser() const;
    void ReadPagesAndPaths();
    void ReadCounts();
    void ChooseLanguage();

    // Whether the user was told that this run keeps no log (GUI thread).
    bool m_saidNoLog = false;
};
