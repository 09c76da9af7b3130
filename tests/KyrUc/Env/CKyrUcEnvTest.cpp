#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KyrUc/Env/CKyrUcAdvLog.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "Utils/CKyrFileLogOutput.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrUnicode.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/Support/CKyrTestFileSystem.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"

namespace {

class CKyrUcEnvTest : public testing::Test
{
protected:
    // A new environment on the install folder, its log reaching the test's capture; with Init run
    // on the arguments when init is set. The environment is the process environment meanwhile.
    CKyrSmartPtr<CKyrUcEnv> Start(const std::wstring& arguments, int* result)
    {
        CKyrSmartPtr<CKyrUcEnv> env = new CKyrUcEnv();
        env->m_log->AddOutput(&KyrTestEnv().Capture());
        if (result != nullptr) {
            KyrSetEnv(env);
            *result = env->InitFor(m_install.ProgramPath(), L"\"" + m_install.ProgramPath() + L"\" " + arguments);
            KyrSetEnv(&KyrTestEnv());
        }
        return env;
    }
    std::wstring Root() const { return KyrUtf8ToWide(m_install.Root()); }
    // The environment's settling (in the folder, or outside it), run as the process environment.
    std::string Settle(CKyrUcEnv& env, bool inFolder)
    {
        KyrSetEnv(&env);
        std::string words;
        words = inFolder ? env.SettleInFolder() : env.SettleOutside();
        KyrSetEnv(&KyrTestEnv());
        return words;
    }
    // The text of every log file below the install folder.
    std::string LogText() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_install.Root())) {
            if (entry.path().extension() != ".log")
                continue;
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }
    // Log files anywhere below the install folder (the file log keeps them in "LogBackups").
    int LogFiles() const
    {
        int count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_install.Root()))
            count += entry.path().extension() == ".log";
        return count;
    }

    CKyrUcTestInstall m_install;
};

TEST_F(CKyrUcEnvTest, InitReadsTheInstallFolder)
{
    const auto before = KyrTestSnapshot(m_install.Root());
    int result = -1;
    CKyrSmartPtr<CKyrUcEnv> env = Start(L"", &result);
    ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
    // Nothing is written in the install folder before the run may: no log, no profile.
    EXPECT_EQ(KyrTestSnapshot(m_install.Root()), before);
    // The options have made the game's key, which holds no language yet on a first start.
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)"), 1);
    EXPECT_EQ(env->m_role, CKyrUcEnv::ROLE_MASTER);
    EXPECT_EQ(env->m_rootFolder, Root());
    EXPECT_EQ(std::wstring(env->GetRootFolder()), Root());
    EXPECT_EQ(env->m_profileFolder, Root() + L"\\USER\\Profiles\\default");
    EXPECT_EQ(env->m_title, L"Emberfall");
    EXPECT_TRUE(env->m_forceSingleInstance);
    EXPECT_FALSE(env->m_fastLoginMode);
    EXPECT_EQ(env->m_region, "eu");
    EXPECT_EQ(env->m_defaultLanguage, "de");
    EXPECT_EQ(env->m_videoLoadTimeout, 4);
    EXPECT_EQ(env->m_torrentRunCount, 2);
    EXPECT_EQ(env->m_blockerRunCount, 7);
    EXPECT_EQ(env->m_sysSpecRunCount, 1);
    EXPECT_EQ(env->m_videoRunCount, 9);
    EXPECT_EQ(env->m_minResolutionWidth, 1024);
    EXPECT_EQ(env->m_minResolutionHeight, 700);
    EXPECT_EQ(env->m_pcKey.size(), 40u);

    // Empty page records: local files under the root, page templates under the built-in domain.
    EXPECT_EQ(env->m_langFilePath, Root() + L"\\KyrTools\\Launcher\\localized\\text_resources.xml");
    EXPECT_EQ(env->m_defaultPagePath, Root() + L"\\KyrTools\\Launcher\\default.html");
    EXPECT_EQ(env->m_troublePagePath, Root() + L"\\KyrTools\\Launcher\\trouble.html");
    const std::wstring domain = L"https://account.orvane-studio.com/kyrpersonal";
    EXPECT_EQ(env->m_launcherDomain, domain);
    EXPECT_EQ(env->m_loginUrl, domain + L"/%s/");
    EXPECT_EQ(env->m_sysSpecUrl, domain + L"/%s/home/sysspec");
    EXPECT_EQ(env->m_videoUrl, domain + L"/%s/home/youtube");
    EXPECT_EQ(env->m_newsUrl, domain + L"/%s/home/news");
    EXPECT_EQ(env->m_homeUrl, domain + L"/%s/navigate/home");
    EXPECT_EQ(env->m_forumUrl, domain + L"/%s/navigate/forum");
    EXPECT_EQ(env->m_beginnersUrl, domain + L"/%s/navigate/beginners");
    EXPECT_EQ(env->m_releaseNotesUrl, domain + L"/%s/rn");

    // First start: the default language is stored and shown.
    EXPECT_EQ(CKyrUcRegistry::GetLang(), "de");
    EXPECT_EQ(env->m_lang->GetCurrentLanguage().m_code, "de");
    EXPECT_EQ(env->m_lang->GetText("STRING_PLAY"), L"Spielen");

    // The blocker list of the section "barriers".
    SKyrUcBlocker blocker;
    ASSERT_TRUE(KyrUcLookupBlocker(env->m_blockers, L"QBitTorrent", &blocker));
    EXPECT_EQ(blocker.m_kind, 1);
    EXPECT_EQ(blocker.m_recordNumber, 0);
    EXPECT_EQ(blocker.m_name, L"File sharing client");
    ASSERT_TRUE(KyrUcLookupBlocker(env->m_blockers, L"firewallguard", &blocker));
    EXPECT_EQ(blocker.m_kind, 2);
    EXPECT_EQ(blocker.m_name, L"FireWallGuard");
    EXPECT_FALSE(KyrUcLookupBlocker(env->m_blockers, L"File sharing client", nullptr));

    // The options' values reach the system information.
    std::wstring resolution;
    env->m_options->GetResolutionText(resolution);
    EXPECT_EQ(env->m_sysInfo.m_lastResolution, resolution);
    EXPECT_EQ(env->m_sysInfo.m_qualitySpec, env->m_options->m_sysSpec);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("[MAIN] Updater Client's environment were initialized."));

    // Once the run holds the folder's lock: the profile, and the log in LogBackups with the lines
    // it kept meanwhile.
    EXPECT_EQ(Settle(*env, true), "");
    EXPECT_TRUE(std::filesystem::exists(m_install.Path("USER/Profiles/default/attributes.xml")));
    EXPECT_EQ(LogFiles(), 1);
    EXPECT_EQ(env->m_logFilePath.compare(0, Root().size() + 12, Root() + L"\\LogBackups\\"), 0);
    env = nullptr;
    const std::string log = LogText();
    EXPECT_NE(log.find("[MAIN] Initializing Update Client's environment..."), std::string::npos) << log;
    EXPECT_NE(log.find("[MAIN] Updater Client's environment were initialized."), std::string::npos) << log;
}

// A run that ends without the folder's lock leaves the folder as it found it and keeps its log in
// the user's own state folder (which outlives the login, unlike the runtime folder); so does one whose
// log file cannot be opened in LogBackups, and one that finds LogBackups a folder of another user
// (neither root nor the install folder's owner), with words that name both places and the cause (its
// profile, which may be written, is).
TEST_F(CKyrUcEnvTest, ALogThatMayNotGoWhereItBelongsGoesToTheUsersStateFolder)
{
    const std::string state = KyrTestEnv().RootFolderPath() + "/state";
    const char* saved = getenv("KYR_STATE_DIR");
    const std::string savedState = saved != nullptr ? saved : "";
    setenv("KYR_STATE_DIR", state.c_str(), 1);
    const std::string own = KyrStateDir() + "/logs";
    ASSERT_EQ(own, state + "/logs");
    enum EWhere { WITHOUT_THE_LOCK, REFUSES_THE_FILE, ANOTHER_USERS };
    struct SCase
    {
        const char* name;
        EWhere where;
        std::string cause; // how the words go on after "LogBackups ("
    };
    const std::string member = std::to_string(KYR_TEST_MEMBER.m_uid);
    const SCase cases[] = {
        {"does not hold the lock", WITHOUT_THE_LOCK, ""},
        {"holds the lock, LogBackups refuses the file", REFUSES_THE_FILE, ""},
        {"holds the lock, LogBackups is a member's folder", ANOTHER_USERS, "it is user " + member + "'s folder"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(own);
        std::filesystem::remove_all(m_install.Path("USER"));
        std::filesystem::remove_all(m_install.Path("LogBackups"));
        if (c.where == ANOTHER_USERS) {
            if (geteuid() != 0)
                continue; // only root gives a folder to another user
            std::filesystem::create_directories(m_install.Path("LogBackups"));
            ASSERT_EQ(chown(m_install.Path("LogBackups").c_str(), KYR_TEST_MEMBER.m_uid, KYR_TEST_MEMBER.m_uid), 0);
        }
        const auto before = KyrTestSnapshot(m_install.Root());
        int result = -1;
        CKyrSmartPtr<CKyrUcEnv> env = Start(L"", &result);
        ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
        // The first start finds no language in the registry.
        (void)KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)");
        if (c.where == WITHOUT_THE_LOCK) {
            Settle(*env, false);
            EXPECT_EQ(KyrTestSnapshot(m_install.Root()), before);
        } else {
            CKyrTestFileSystem files;
            if (c.where == REFUSES_THE_FILE)
                files.Fail(CKyrTestFileSystem::OP_OPEN, "LogBackups", ERROR_ACCESS_DENIED);
            const std::string words = Settle(*env, true);
            EXPECT_EQ(words.rfind("Warning: this run's log cannot be kept in " + m_install.Root() + "/LogBackups (" +
                                      c.cause,
                                  0),
                      0u)
                << words;
            EXPECT_NE(words.find("); it is kept in " + own + "/start_"), std::string::npos) << words;
            EXPECT_TRUE(std::filesystem::exists(m_install.Path("USER/Profiles/default/attributes.xml")));
        }
        EXPECT_EQ(LogFiles(), 0);
        EXPECT_EQ(KyrNativePath(env->m_logFilePath).rfind(own + "/start_", 0), 0u);
        env = nullptr;
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(own)) {
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            kept += text.find("[MAIN] Initializing Update Client's environment...") != std::string::npos;
        }
        EXPECT_EQ(kept, 1);
    }
    std::filesystem::remove_all(own);
    if (saved != nullptr)
        setenv("KYR_STATE_DIR", savedState.c_str(), 1);
    else
        unsetenv("KYR_STATE_DIR");
}

// The user's state folder for the test (KYR_STATE_DIR), given back at the end.
class CStateFolder
{
public:
    explicit CStateFolder(const std::string& folder) : m_folder(folder)
    {
        const char* saved = getenv("KYR_STATE_DIR");
        m_had = saved != nullptr;
        m_saved = m_had ? saved : "";
        setenv("KYR_STATE_DIR", folder.c_str(), 1);
        std::filesystem::remove_all(folder);
    }
    ~CStateFolder()
    {
        std::filesystem::remove_all(m_folder);
        if (m_had)
            setenv("KYR_STATE_DIR", m_saved.c_str(), 1);
        else
            unsetenv("KYR_STATE_DIR");
    }
    CStateFolder(const CStateFolder&) = delete;
    CStateFolder& operator=(const CStateFolder&) = delete;

private:
    std::string m_folder;
    std::string m_saved;
    bool m_had = false;
};

// A run that keeps its log in the user's state folder keeps that folder's logs as the upload keeps
// LogBackups: what is no log the upload would take goes (an empty one, one above the size limit,
// another kind of file), and so do the oldest beyond the count, the first written first; the run's
// own log and one that a run still running writes stay. Where the settings set no limits, the
// built-in count holds.
TEST_F(CKyrUcEnvTest, TheStateFoldersLogsAreKeptWithinLogBackupsLimits)
{
    const std::string state = KyrTestEnv().RootFolderPath() + "/state";
    CStateFolder folder(state);
    const std::string logs = state + "/logs";
    struct SCase
    {
        const char* name;
        const char* maxNumLogs; // the record's value
        int kept;               // of the older logs, the newest stay
    };
    const SCase cases[] = {{"the settings' count", "5", 5},
                           {"no count in the settings", "0", CKyrUcEnv::STATE_LOGS_KEPT}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_install.SetRecord("Upload dumps - max num logs", c.maxNumLogs);
        std::filesystem::remove_all(state);
        std::filesystem::create_directories(logs);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        // Oldest first; names that sort as they were made, for logs born in one tick of the clock.
        // Their writers are gone (no process has so large an id).
        std::vector<std::string> older;
        const auto write = [&](const std::string& name, const std::string& text) {
            std::ofstream(logs + "/" + name) << text;
        };
        // A piece of a run that still runs (this process's id), older than all others.
        const std::string running = "start_utc0101_000000_p" + std::to_string(getpid()) + "_001.log";
        write(running, "a run that still runs");
        for (int i = 1; i <= 14; ++i) {
            char name[64];
            snprintf(name, sizeof(name), "start_utc0101_0000%02d_p999999999.log", i);
            older.push_back(name);
            write(name, "an older run");
        }
        write("start_utc0101_000100_p999999998.log", "");
        write("notes.txt", "not a log");
        write("start_utc0101_000101_p999999997.log", "big");
        // Above both size limits (the settings' 10 MiB, the built-in rotated piece's); sparse.
        std::filesystem::resize_file(logs + "/start_utc0101_000101_p999999997.log",
                                     CKyrFileLogOutput::KYR_FILELOG_ROTATION_SIZE + 1);

        int result = -1;
        CKyrSmartPtr<CKyrUcEnv> env = Start(L"", &result);
        ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
        (void)KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)");
        EXPECT_EQ(Settle(*env, false), "");
        const std::string own = std::filesystem::path(KyrNativePath(env->m_logFilePath)).filename().string();
        env = nullptr;
        std::set<std::string> expected(older.end() - c.kept, older.end());
        expected.insert(running);
        expected.insert(own);
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(logs))
            found.insert(entry.path().filename().string());
        EXPECT_EQ(found, expected);
    }
}

// A run whose log can go nowhere, neither to the install folder nor to the user's own state folder
// (here one that others may enter), says so once and why: without the lock, or holding it with
// LogBackups refusing its file.
TEST_F(CKyrUcEnvTest, ARunWhoseLogCanGoNowhereSaysSoOnce)
{
    const std::string state = KyrTestEnv().RootFolderPath() + "/state";
    CStateFolder folder(state);
    const std::string why = "the state folder " + state + " is open to other users (mode 0755); it must be 0700";
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "holds the lock" : "does not hold the lock");
        std::filesystem::create_directories(state);
        std::filesystem::permissions(state, std::filesystem::perms(0755));
        int result = -1;
        CKyrSmartPtr<CKyrUcEnv> env = Start(L"", &result);
        ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
        (void)KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)");
        if (inFolder) {
            CKyrTestFileSystem files;
            files.Fail(CKyrTestFileSystem::OP_OPEN, "LogBackups", ERROR_ACCESS_DENIED);
            const std::string words = Settle(*env, true);
            EXPECT_NE(words.find("; it cannot be kept in the user's own folder either (" + why +
                                 "), so this run keeps no log."),
                      std::string::npos)
                << words;
        } else {
            EXPECT_EQ(Settle(*env, false), "Warning: this run keeps no log: without the install folder's lock it "
                                           "writes nothing there, and its log cannot be kept in the user's own "
                                           "folder either (" +
                                               why + ").");
        }
        // Said once: the end of the run says nothing more.
        EXPECT_EQ(Settle(*env, false), "");
        EXPECT_TRUE(env->m_logFilePath.empty());
        EXPECT_FALSE(std::filesystem::exists(state + "/logs"));
        env = nullptr;
        std::filesystem::remove_all(m_install.Path("LogBackups"));
    }
}

TEST_F(CKyrUcEnvTest, RecordCases)
{
    struct SCase
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> records;
        std::wstring arguments;
        std::function<void(CKyrUcEnv&)> check;
    };
    const SCase cases[] = {
        {"page records set",
         {{"Launcher domain", "https://pages.test/p"}, {"Launcher login", "/login/%s"}, {"Launcher default", "\\d.html"}},
         L"",
         [&](CKyrUcEnv& env) {
             EXPECT_EQ(env.m_loginUrl, L"https://pages.test/p/login/%s");
             EXPECT_EQ(env.m_newsUrl, L"https://pages.test/p/%s/home/news");
             EXPECT_EQ(env.m_defaultPagePath, Root() + L"\\d.html");
         }},
        {"empty region", {{"Region", ""}}, L"", [](CKyrUcEnv& env) { EXPECT_EQ(env.m_region, "com"); }},
        {"empty default language: the first language of the workbook",
         {{"Default language", ""}},
         L"",
         [](CKyrUcEnv& env) {
             EXPECT_EQ(env.m_defaultLanguage, "en");
             EXPECT_EQ(env.m_lang->GetText("STRING_PLAY"), L"Play");
         }},
        {"empty counts keep their defaults",
         {{"Launcher blocker run count", ""}, {"Launcher video run count", ""}, {"Min Resolution Width", ""},
          {"Launcher video load timeout (s)", ""}},
         L"",
         [](CKyrUcEnv& env) {
             EXPECT_EQ(env.m_blockerRunCount, 5);
             EXPECT_EQ(env.m_videoRunCount, 6);
             EXPECT_EQ(env.m_minResolutionWidth, 600);
             EXPECT_EQ(env.m_videoLoadTimeout, 2);
         }},
        {"a count that is no number reads 0",
         {{"Launcher torrent run count", "many"}},
         L"",
         [](CKyrUcEnv& env) {
             EXPECT_EQ(env.m_torrentRunCount, 0);
             EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot convert 'many' to int"));
         }},
        {"flags in any case", {{"Fast login mode", "True"}, {"Game client force single instance", "yes"}}, L"",
         [](CKyrUcEnv& env) {
             EXPECT_TRUE(env.m_fastLoginMode);
             EXPECT_FALSE(env.m_forceSingleInstance);
         }},
        {"a previous launcher makes the updater role", {}, L"-old 4242", [](CKyrUcEnv& env) {
             EXPECT_EQ(env.m_role, CKyrUcEnv::ROLE_UPDATER);
             EXPECT_EQ(env.m_oldPid, 4242);
         }},
    };
    const std::string fixture = m_install.Read("start.xml");
    KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(KyrTestEnv().RootFolderPath() + "/registry"); // a first start each
        m_install.Write("start.xml", fixture);
        for (const auto& [name, value] : c.records)
            m_install.SetRecord(name, value);
        int result = -1;
        CKyrSmartPtr<CKyrUcEnv> env = Start(c.arguments, &result);
        ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
        c.check(*env);
    }
}

TEST_F(CKyrUcEnvTest, SettingsFileNamedOnTheCommandLine)
{
    KyrTestEnv().ExpectKyrAssert("regKey.GetValue(rv, REGVAL_LANG, false)");
    std::filesystem::rename(m_install.Path("start.xml"), m_install.Path("other.xml"));
    int result = -1;
    Start(L"", &result);
    EXPECT_EQ(result, CKyrUcEnv::INIT_SETTINGS_FAILED);
    CKyrSmartPtr<CKyrUcEnv> env = Start(L"-settings other.xml", &result);
    EXPECT_EQ(result, CKyrUcEnv::INIT_OK);
    EXPECT_EQ(env->m_title, L"Emberfall");
}

TEST_F(CKyrUcEnvTest, MissingOrBrokenLanguageFile)
{
    const std::string workbook = "KyrTools/Launcher/localized/text_resources.xml";
    const std::string text = m_install.Read(workbook);
    struct SCase
    {
        const char* what;
        std::function<void()> damage;
    };
    const SCase cases[] = {
        {"missing", [&] { std::filesystem::remove(m_install.Path(workbook)); }},
        {"cut short", [&] { m_install.Write(workbook, text.substr(0, text.size() / 2)); }},
        {"no languages column", [&] { m_install.Write(workbook, "<?xml version=\"1.0\"?><Workbook/>"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        int result = -1;
        Start(L"", &result);
        EXPECT_EQ(result, CKyrUcEnv::INIT_LANGUAGE_FAILED);
    }
}

TEST_F(CKyrUcEnvTest, RegistryLanguageChoice)
{
    struct SCase
    {
        const char* stored;
        const char* shown;
        const char* storedAfter;
    };
    // A column name selects its language; an unknown name is replaced by the default.
    const SCase cases[] = {{"en", "en", "en"}, {"English", "en", "English"}, {"xx", "de", "de"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        CKyrUcRegistry::SetLang(c.stored);
        int result = -1;
        CKyrSmartPtr<CKyrUcEnv> env = Start(L"", &result);
        ASSERT_EQ(result, CKyrUcEnv::INIT_OK);
        EXPECT_EQ(env->m_lang->GetCurrentLanguage().m_code, c.shown);
        EXPECT_EQ(CKyrUcRegistry::GetLang(), c.storedAfter);
    }
}

TEST_F(CKyrUcEnvTest, RendererChildWritesNoLogAndReadsNoSettings)
{
    std::filesystem::remove(m_install.Path("start.xml"));
    int result = -1;
    CKyrSmartPtr<CKyrUcEnv> env = Start(L"--type=renderer --lang=de", &result);
    EXPECT_EQ(result, CKyrUcEnv::INIT_OK);
    EXPECT_EQ(env->m_role, CKyrUcEnv::ROLE_RENDERER);
    EXPECT_EQ(LogFiles(), 0);
    EXPECT_TRUE(env->m_logFilePath.empty());
    EXPECT_EQ(env->m_settings->GetRecordsCount(), 0);
    EXPECT_FALSE(env->m_lang->IsLoaded());
    EXPECT_NE(env->GetRandom(), nullptr);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("[MAIN] Initializing Update Client's environment..."));
}

TEST_F(CKyrUcEnvTest, EnvironmentServices)
{
    CKyrSmartPtr<CKyrUcEnv> env = Start(L"", nullptr);
    EXPECT_EQ(env->CalcCrc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(env->CalcCrc32(""), 0u);
    double first = env->GetTime();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(env->GetAppTime(), first);
    EXPECT_NE(env->GetNetContainer(), nullptr);
    EXPECT_EQ(env->GetRmiContainer(), nullptr);
    EXPECT_EQ(env->GetReserved0(), nullptr);
    EXPECT_EQ(env->Reserved1(1, 2, 3), 0);

    EXPECT_EQ(CKyrUcEnv::GetUcEnv(), nullptr);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("env != NULL"), 1);
    KyrSetEnv(env);
    CKyrUcEnv* published = CKyrUcEnv::GetUcEnv();
    KyrSetEnv(&KyrTestEnv());
    EXPECT_EQ(published, env.Get());

    // The launcher's container makes no nodes of its own.
    EXPECT_EQ(env->m_netContainer->CreateNode(nullptr, 4), nullptr);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("false"), 1);
}

// Records named by decimal indices, in increasing order, gaps allowed; names that are no index and
// records with fewer than three values add nothing; a later match name replaces an earlier one.
TEST(CKyrUcBlockerTest, ListFromTheBarriersSection)
{
    const std::string text =
        "<root><section name=\"barriers\">"
        "<record name=\"2\" kind=\"2\" title=\"\" m1=\"Later.exe\"/>"
        "<record name=\"0\" kind=\"1\" title=\"Sharing\" m1=\"Share.exe\" m2=\"LATER.EXE\"/>"
        "<record name=\"3\" kind=\"3\" title=\"Only two\"/>"
        "<record name=\"x\" kind=\"4\" title=\"Named\" m1=\"named.exe\"/>"
        "<record name=\"05\" kind=\"5\" title=\"Padded\" m1=\"padded.exe\"/>"
        "<record name=\"7\" kind=\"lots\" title=\"Odd kind\" m1=\"odd.exe\"/>"
        "</section></root>";
    CKyrXmlSettings settings;
    ASSERT_TRUE(settings.LoadBuffer(text.c_str(), static_cast<int>(text.size()), true));
    TKyrUcBlockers blockers;
    CKyrUcEnv::LoadBlockers(settings, blockers);
    ASSERT_EQ(blockers.size(), 3u);
    SKyrUcBlocker entry;
    ASSERT_TRUE(KyrUcLookupBlocker(blockers, L"share.EXE", &entry));
    EXPECT_EQ(entry.m_recordNumber, 0);
    EXPECT_EQ(entry.m_name, L"Sharing");
    ASSERT_TRUE(KyrUcLookupBlocker(blockers, L"later.exe", &entry));
    EXPECT_EQ(entry.m_recordNumber, 2);
    EXPECT_EQ(entry.m_kind, 2);
    EXPECT_EQ(entry.m_name, L"Later.exe");
    ASSERT_TRUE(KyrUcLookupBlocker(blockers, L"odd.exe", &entry));
    EXPECT_EQ(entry.m_kind, 0);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot convert 'lots' to int"));

    CKyrXmlSettings none;
    TKyrUcBlockers empty;
    CKyrUcEnv::LoadBlockers(none, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(CKyrUcAdvLogTest, LinesReachStandardErrorOnlyWhenAskedFor)
{
    std::string path = KyrTestEnv().RootFolderPath() + "/stderr.txt";
    auto capture = [&](bool enabled) {
        if (enabled)
            setenv("KYR_DEBUG_OUTPUT", "1", 1);
        fflush(stderr);
        int saved = dup(STDERR_FILENO);
        FILE* file = fopen(path.c_str(), "w");
        dup2(fileno(file), STDERR_FILENO);
        CKyrSmartPtr<CKyrUcAdvLog> output = new CKyrUcAdvLog();
        IKyrLogOutput::CLogMessage message(KYR_LOG_WARNING, "Where.cpp", 12);
        message.m_text = L"disk almost full \u2013 80%";
        output->Write(message);
        dup2(saved, STDERR_FILENO);
        close(saved);
        fclose(file);
        unsetenv("KYR_DEBUG_OUTPUT");
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::string shown = capture(true);
    EXPECT_NE(shown.find("disk almost full \xe2\x80\x93 80%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Where.cpp(12)"), std::string::npos) << shown;
    EXPECT_EQ(capture(false), "");
}

// The wrapper library stays loaded for the life of the process, so each case runs in a child. As a
// user who is not root (user nobody, where the test is root) it is loaded from its path; as root a
// library that no signed build information names is not loaded (its constructor never runs), a line
// says why, and the launcher goes on without Steam.
TEST_F(CKyrUcEnvTest, SteamWrapper)
{
    struct SCase
    {
        const char* what;
        bool asRoot;
        const char* library; // copied in as ./KyrSteamWrapper.so; null: none
        const char* initAnswer;
        bool result;
        const char* logLine;
        const char* calls;
        bool loaded; // its constructor ran
    };
    const SCase cases[] = {
        {"no library", false, nullptr, "1", false, "Failed to load library KyrSteamWrapper.so", "", false},
        {"no export", false, KYR_TEST_STEAM_WRAPPER_NO_EXPORT, "1", false,
         "Failed to find proc address 'KyrGetSteamClient' in KyrSteamWrapper.so", "", true},
        {"init fails", false, KYR_TEST_STEAM_WRAPPER, "0", false, nullptr, "KyrGetSteamClient\nInit 1 300310 env\n", true},
        {"init succeeds", false, KYR_TEST_STEAM_WRAPPER, "1", true, nullptr,
         "KyrGetSteamClient\nInit 1 300310 env\nStart\n", true},
        {"as root, a library no signed build names", true, KYR_TEST_STEAM_WRAPPER, "1", true,
         "KyrSteamWrapper.so' is not loaded as root: no signed build information of this run names the programs to "
         "start; the launcher goes on without Steam",
         "", false},
        {"as root, no library", true, nullptr, "1", true, "; the launcher goes on without Steam", "", false},
    };
    CKyrSmartPtr<CKyrUcEnv> env = Start(L"", nullptr);
    // Where the test is root, a user who is not may reach the folder and write the library's notes.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
        ASSERT_EQ(chmod(m_install.Root().c_str(), 0777), 0);
    }
    const std::string calls = m_install.Path("calls.txt");
    const std::string loaded = m_install.Path("loaded.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && !root)
            continue;
        std::filesystem::remove(m_install.Path("KyrSteamWrapper.so"));
        std::filesystem::remove(calls);
        std::filesystem::remove(loaded);
        if (c.library != nullptr)
            std::filesystem::copy_file(c.library, m_install.Path("KyrSteamWrapper.so"));
        std::string out;
        ASSERT_TRUE(KyrTestRunInChild(
            [&] {
                if (chdir(m_install.Root().c_str()) != 0)
                    return std::string("chdir failed");
                setenv("KYR_TEST_STEAM_INIT", c.initAnswer, 1);
                setenv("KYR_TEST_STEAM_CALLS", calls.c_str(), 1);
                setenv("KYR_TEST_STEAM_LOADED", loaded.c_str(), 1);
                bool created = env->CreateSteamApi({});
                bool logged = c.logLine == nullptr || KyrTestEnv().Capture().Contains(c.logLine);
                return std::string(created ? "1" : "0") + (logged ? "L" : "-");
            },
            out, root && !c.asRoot));
        EXPECT_EQ(out, std::string(c.result ? "1" : "0") + "L");
        EXPECT_EQ(m_install.Read("calls.txt"), c.calls);
        EXPECT_EQ(std::filesystem::exists(loaded), c.loaded);
    }
}

} // namespace
