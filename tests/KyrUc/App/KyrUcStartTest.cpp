// The launcher program in its roles, as separate processes: the fatal texts, the Steam option
// without its library, the login stand-in, the renderer child with and without its master, the
// folder grant and a second start while one runs. The self-update with its hand-over of the session
// is the update scenarios' (KyrUpdScenarioTest).

#include "tests/KyrUc/App/KyrUcStartTest.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "KyrUc/App/CKyrUcSharedPid.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "KyrUc/Game/KyrUcStartGame.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrRegKey.h"
#include "tests/Support/CKyrTestClosingListener.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrFakeGameReport.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace KyrUcStart {
namespace {

// A process started with its input a pipe that the test holds and its output and error a pipe
// that the test reads.
struct SChild
{
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_text;

    // Reads until the text holds the fragment (true) or the output closes (false).
    bool ReadUntil(const std::string& fragment) { return KyrTestReadUntil(m_output, m_text, fragment); }
    // Reads to the end of the output and reaps the process: its exit code, or 128 + the signal.
    int Finish()
    {
        ReadUntil(std::string(1, '\0'));
        if (m_input >= 0)
            close(m_input);
        close(m_output);
        int status = 0;
        waitpid(m_pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// gate: when not -1, the child waits for one byte on it before it starts the program, so that the
// test can prepare what depends on the child's process id.
SChild Spawn(const std::string& folder, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::string, std::string>>& environment = {}, int gate = -1)
{
    int input[2];
    int output[2];
    SChild child;
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
        return child;
    child.m_pid = fork();
    if (child.m_pid == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        char go = 0;
        if (gate >= 0 && read(gate, &go, 1) < 0)
            _exit(127);
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("./start")};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv("./start", argv.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    child.m_input = input[1];
    child.m_output = output[0];
    return child;
}

std::string Hex(const std::string& text)
{
    return CKyrStrConversion::BinToHex(std::vector<unsigned char>(text.begin(), text.end()));
}

// A settings file or workbook that is missing or cannot be read as one (broken XML, a folder in its
// place, XML nested 200,000 deep, a file of 100 MB) ends the start with its fixed text and the exit
// code of a failed start, before the master instance, and without a crash.
TEST_F(CKyrUcStartTest, AMissingOrBrokenSettingsOrLanguageFileEndsWithItsFixedText)
{
    const std::string workbook = "KyrTools/Launcher/localized/text_resources.xml";
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 200000; ++i)
            text += "<a>";
        return text;
    }();
    struct SCase
    {
        const char* how;
        std::string file;
        const char* text;
    };
    std::vector<SCase> cases;
    for (const char* how : {"missing", "broken", "a folder", "deep", "huge"}) {
        cases.push_back({how, workbook, "Localization file not found or incorrect."});
        cases.push_back({how, "start.xml", "Configuration file not found or incorrect."});
    }
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.file + " " + c.how);
        const std::string path = m_install + "/" + c.file;
        fs::remove_all(path);
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_install));
        fs::remove(path);
        const std::string how = c.how;
        if (how == "broken")
            std::ofstream(path) << "<Settings><record name=";
        if (how == "a folder")
            fs::create_directories(path + "/inside");
        if (how == "deep")
            std::ofstream(path) << deep;
        if (how == "huge") {
            std::ofstream(path) << "<Workbook>";
            fs::resize_file(path, 100u << 20);
        }
        std::string output;
        EXPECT_EQ(RunStart("", output), 2);
        EXPECT_NE(output.find(c.text), std::string::npos) << output;
        EXPECT_EQ(Logs().find("Entered master instance"), std::string::npos);
        EXPECT_FALSE(fs::exists(m_install + "/!dmp")) << "a crash dump was written";
        fs::remove_all(path);
    }
}

// Without the wrapper library a user's start ends before any dialog; root's, which loads no library
// that the run's signed build information does not name (it has none before the login), goes on
// without Steam and says why.
TEST_F(CKyrUcStartTest, SteamWithoutTheWrapperLibraryEndsBeforeAnyDialog)
{
    std::string output;
    if (geteuid() == 0) {
        EXPECT_EQ(RunStart("-steam", output), 2);
        EXPECT_NE(Logs().find("KyrSteamWrapper.so' is not loaded as root: no signed build information of this run "
                              "names the programs to start; the launcher goes on without Steam"),
                  std::string::npos)
            << Logs();
        EXPECT_NE(output.find("No login"), std::string::npos) << output;
        return;
    }
    EXPECT_EQ(RunStart("-steam", output), 0);
    EXPECT_NE(Logs().find("Failed to CreateSteamApi - terminate process"), std::string::npos) << Logs();
    EXPECT_EQ(Logs().find("Creating dialog"), std::string::npos);
    EXPECT_EQ(output.find("No login"), std::string::npos);
}

TEST_F(CKyrUcStartTest, WithoutALoginReplyTheRunFails)
{
    std::string output;
    // A reply long enough that its text cannot turn up in the logs by chance (in a process id, say).
    const std::string reply = Hex("3&a reply that is never logged&");
    EXPECT_EQ(RunStart("", output, "KYR_UC_LOGIN_REPLY=" + reply), 2);
    EXPECT_NE(output.find("The login failed (status 3)."), std::string::npos) << output;
    output.clear();
    EXPECT_EQ(RunStart("", output, "KYR_UC_LOGIN_REPLY=zz"), 2);
    EXPECT_NE(output.find("No login"), std::string::npos) << output;
    // The reply is never logged.
    EXPECT_EQ(Logs().find(reply), std::string::npos);
    EXPECT_EQ(Logs().find("never logged"), std::string::npos);
}

TEST_F(CKyrUcStartTest, ARendererChildWithoutMasterEndsAtOnce)
{
    SChild renderer = Spawn(m_install, {"--type=renderer"}, {{"KYR_DEBUG_OUTPUT", "1"}});
    ASSERT_GT(renderer.m_pid, 0);
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_NE(renderer.m_text.find("Cannot get host pid from the shared memory"), std::string::npos) << renderer.m_text;
}

TEST_F(CKyrUcStartTest, ARendererChildEndsWhenItsInputCloses)
{
    // This process stands for the master.
    CKyrSmartPtr<CKyrUcSharedPid> sharedPid = new CKyrUcSharedPid();
    ASSERT_TRUE(sharedPid->Create());
    sharedPid->SetPid(static_cast<uint32_t>(getpid()));
    SChild renderer = Spawn(m_install, {"--type=renderer"}, {{"KYR_DEBUG_OUTPUT", "1"}});
    ASSERT_GT(renderer.m_pid, 0);
    ASSERT_TRUE(renderer.ReadUntil("Running renderer")) << renderer.m_text;
    close(renderer.m_input);
    renderer.m_input = -1;
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_NE(renderer.m_text.find("Monitor thread is requested to finish"), std::string::npos) << renderer.m_text;
    EXPECT_NE(renderer.m_text.find("Exitting renderer instance"), std::string::npos);
    EXPECT_EQ(renderer.m_text.find("Host exitted unexpectedly"), std::string::npos);
}

TEST_F(CKyrUcStartTest, ARendererChildEndsWhenItsMasterIsKilled)
{
    // A master that publishes its id and waits to be killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t master = fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        CKyrSmartPtr<CKyrUcSharedPid> sharedPid = new CKyrUcSharedPid();
        const char published = sharedPid->Create() ? 1 : 0;
        sharedPid->SetPid(static_cast<uint32_t>(getpid()));
        (void)!write(ready[1], &published, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char published = 0;
    ASSERT_EQ(read(ready[0], &published, 1), 1);
    close(ready[0]);
    ASSERT_EQ(published, 1);

    SChild renderer = Spawn(m_install, {"--type=renderer"}, {{"KYR_DEBUG_OUTPUT", "1"}});
    ASSERT_GT(renderer.m_pid, 0);
    const bool running = renderer.ReadUntil("Running renderer");
    kill(master, SIGKILL);
    waitpid(master, nullptr, 0);
    ASSERT_TRUE(running) << renderer.m_text;
    // The input stays open: only the master's end can end the child.
    EXPECT_TRUE(renderer.ReadUntil("Host exitted unexpectedly. Exitting renderer instance")) << renderer.m_text;
    EXPECT_NE(renderer.Finish(), 0);
    EXPECT_EQ(renderer.m_text.find("Renderer completed"), std::string::npos);
}

// The group "users" gets its entry on the whole install folder, and new files inherit it; crash
// dumps stay their owner's (also one an older grant had opened), logs become their owner's and the
// group's (also one an older copy left readable by all, and the run's own).
TEST_F(CKyrUcStartTest, AsAdministratorTheInstallFolderIsGrantedToUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the folder grant is made by administrators (root) only";
    fs::create_directories(m_install + "/!dmp");
    fs::create_directories(m_install + "/LogBackups");
    for (const char* dump : {"/!dmp/root.dmp", "/!dmp/opened.dmp"}) {
        std::ofstream(m_install + dump) << "dump";
        ASSERT_EQ(chmod((m_install + dump).c_str(), 0600), 0);
    }
    ASSERT_EQ(KyrGrantGroupModifyTree(m_install + "/!dmp", "users"), KYR_GRANT_OK); // an older grant
    ASSERT_EQ(KyrTestGroupPermissions(m_install + "/!dmp/opened.dmp", ACL_TYPE_ACCESS, 100), 6);
    std::ofstream(m_install + "/LogBackups/old.log") << "an older copy's log";
    ASSERT_EQ(chmod((m_install + "/LogBackups/old.log").c_str(), 0664), 0);
    std::string output;
    EXPECT_EQ(RunStart("", output), 2);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Modifying an access tokens for Orvane folder"), std::string::npos) << logs;
    EXPECT_NE(logs.find("SetNamedSecurityInfo fihished"), std::string::npos);

    const std::string created = m_install + "/KyrTools/created-later.txt";
    std::ofstream(created) << "x";
    const gid_t users = 100;
    auto groupPermissions = [&](const std::string& path, acl_type_t type) {
        return KyrTestGroupPermissions(path, type, users);
    };
    EXPECT_EQ(groupPermissions(m_install, ACL_TYPE_ACCESS), 7);
    EXPECT_EQ(groupPermissions(m_install, ACL_TYPE_DEFAULT), 7);
    EXPECT_EQ(groupPermissions(m_install + "/KyrTools/Launcher", ACL_TYPE_DEFAULT), 7);
    EXPECT_EQ(groupPermissions(m_install + "/start.xml", ACL_TYPE_ACCESS), 6);
    EXPECT_EQ(groupPermissions(m_install + "/start", ACL_TYPE_ACCESS), 7);
    EXPECT_EQ(groupPermissions(created, ACL_TYPE_ACCESS) & 6, 6);
    std::error_code error;
    for (fs::recursive_directory_iterator it(m_install, error), end; !error && it != end; it.increment(error)) {
        struct stat info;
        ASSERT_EQ(lstat(it->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IWOTH, 0u) << it->path();
    }
    std::vector<std::string> logFiles;
    for (const auto& entry : fs::directory_iterator(m_install + "/LogBackups"))
        logFiles.push_back(entry.path().string());
    ASSERT_EQ(logFiles.size(), 2u); // the older copy's and this run's
    for (const std::string& log : logFiles) {
        SCOPED_TRACE(log);
        EXPECT_EQ(KyrTestModeOf(log), "0660");
        EXPECT_EQ(groupPermissions(log, ACL_TYPE_ACCESS), 6);
    }
    for (const char* dump : {"/!dmp/root.dmp", "/!dmp/opened.dmp"}) {
        SCOPED_TRACE(dump);
        EXPECT_EQ(KyrTestModeOf(m_install + dump), "0600");
        EXPECT_EQ(acl_extended_file((m_install + dump).c_str()), 0);
    }
    // What other users may do, asked of the system: a member reads the logs, not the dumps; a
    // stranger reads neither.
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);
    for (const std::string& log : logFiles) {
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, log), "rw") << log;
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, log), "-") << log;
    }
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_install + "/!dmp/opened.dmp"), "-");
}

// Another local user, who may not change the install folder, tries to keep a player's launcher from
// starting: a read-only descriptor on the folder's lock file (readable by all) with every lock it
// can take, the runtime folder's old fixed name /tmp/kyr-<uid> made first and open to all, and the
// shared memory's old predictable name made first. The player runs without a session runtime folder
// (no XDG_RUNTIME_DIR): the launcher starts all the same, with a new lock file in place of the one
// the read lock stood on, its runtime folder below the player's home and its new log the player's
// alone.
TEST_F(CKyrUcStartTest, AnotherUserCannotKeepAPlayersLauncherFromStarting)
{
    for (const SKyrTestUser& user : {KYR_TEST_VICTIM, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    const unsigned victim = KYR_TEST_VICTIM.m_uid;
    const std::string home = m_root + "/home";
    fs::create_directories(home);
    fs::create_directories(m_install + "/KyrTools");
    const std::string lockFile = m_install + "/KyrTools/KyrUpdate.lock";
    std::ofstream(lockFile).close();
    ASSERT_EQ(chmod(lockFile.c_str(), 0644), 0);
    for (const std::string& path : {home, m_install}) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(lchown(entry.path().c_str(), victim, victim), 0);
        ASSERT_EQ(lchown(path.c_str(), victim, victim), 0);
    }
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);

    const std::string fixed = "/tmp/kyr-" + std::to_string(victim);
    char folderHash[17];
    snprintf(folderHash, sizeof(folderHash), "%016llx", static_cast<unsigned long long>(std::hash<std::string>()(fixed)));
    const std::string oldShm = "/dev/shm/kyr." + std::to_string(victim) + "." + folderHash + ".OrvaneQelMasterRendererPidMessage";
    fs::remove_all(fixed);
    CKyrTestHolder stranger(KYR_TEST_STRANGER, [&] {
        std::string text;
        const bool folder = mkdir(fixed.c_str(), 0777) == 0 && chmod(fixed.c_str(), 0777) == 0;
        const int shm = open(oldShm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        text += std::string(folder ? "folder made" : "no folder") + (shm >= 0 ? ", memory made" : ", no memory");
        text += mkdir((home + "/.cache").c_str(), 0777) == 0 ? ", home entered" : ", home closed";
        const int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text + ", lock file closed";
        struct flock lock = {};
        lock.l_whence = SEEK_SET;
        lock.l_type = F_WRLCK;
        text += fcntl(fd, F_OFD_SETLK, &lock) == 0 ? ", write lock held" : ", write lock refused";
        lock.l_type = F_RDLCK;
        text += fcntl(fd, F_OFD_SETLK, &lock) == 0 ? ", read lock held" : ", read lock refused";
        text += flock(fd, LOCK_EX | LOCK_NB) == 0 ? ", flock held" : ", flock refused";
        return text; // the child keeps the descriptor and its locks until released
    });
    EXPECT_EQ(stranger.Ready(),
              "folder made, memory made, home closed, write lock refused, read lock held, flock held");

    std::string result;
    const std::string install = m_install;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_VICTIM, [&home, &install] {
        for (const char* name : {"KYR_RUNTIME_DIR", "XDG_RUNTIME_DIR", "KYR_STATE_DIR", "XDG_STATE_HOME",
                                 "KYR_REGISTRY_DIR", "KYR_DPAPI_DIR", "XDG_CONFIG_HOME"})
            unsetenv(name);
        setenv("HOME", home.c_str(), 1);
        std::string output;
        const int code = KyrTestRunCommand("cd '" + install + "' && KYR_UC_LOGIN_REPLY=zz ./start 2>&1", output);
        return std::to_string(code) + "\n" + output;
    }, result));
    stranger.Release();
    fs::remove_all(fixed);
    fs::remove(oldShm);

    // It started, got as far as the login, and found none.
    EXPECT_EQ(result.substr(0, 2), "2\n") << result;
    EXPECT_NE(result.find("No login"), std::string::npos) << result;
    EXPECT_EQ(result.find("Der Launcher läuft bereits."), std::string::npos);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("as master pid for renderer channel"), std::string::npos) << logs;
    EXPECT_NE(logs.find("The install folder's lock was replaced by a new one (a read lock that no launcher holds "
                        "kept it); what stood there is removed: "),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(home + "/.cache/kyr/run"));
    // Its new log: the player's alone.
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(m_install + "/LogBackups")) {
        EXPECT_EQ(KyrTestModeOf(entry.path()), "0600") << entry.path();
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, entry.path()), "-");
        ++checked;
    }
    EXPECT_EQ(checked, 1);
    // The new lock file: the player's to write, everyone's to read; the old one is gone.
    EXPECT_EQ(KyrTestModeOf(lockFile), "0644");
    int beside = 0;
    for (const auto& entry : fs::directory_iterator(m_install + "/KyrTools"))
        beside += entry.path().filename().string().rfind("KyrUpdate.lock.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(beside, 0);
}

TEST_F(CKyrUcStartTest, FastLoginModeTriesNoGrant)
{
    std::string text;
    {
        std::ifstream in(m_install + "/start.xml");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string from = "<record name=\"Fast login mode\" value=\"FALSE\"/>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "<record name=\"Fast login mode\" value=\"TRUE\"/>");
    std::ofstream(m_install + "/start.xml") << text;
    std::string output;
    EXPECT_EQ(RunStart("", output), 2);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Entered master instance"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Modifying an access tokens"), std::string::npos);
    EXPECT_EQ(logs.find("access tokens cannot be modified"), std::string::npos);
    EXPECT_EQ(acl_extended_file(m_install.c_str()), 0);
}

// A launcher that runs against the test update server: the launcher's own part is the program, its
// settings, its workbook and one further file, which the install folder lacks.
class CKyrUcStartUpdateTest : public CKyrUcStartTest
{
protected:
    void SetUp() override
    {
        CKyrUcStartTest::SetUp();
        const std::string build = m_root + "/build";
        ASSERT_TRUE(KyrUpdToolCopyLauncher(build));
        PrepareBuild(build);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(KyrUpdToolWriteGenerated(build + "/Game/data.pak", 200000, 2));
        KyrUpdToolLauncherCfg(m_cfg);
        // The redistributable counts as installed.
        CKyrRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall"));
        DWORD state = 1;
        ASSERT_TRUE(key.SetValue("UcInstallState", &state, sizeof(state), REG_DWORD));
        ASSERT_TRUE(m_server.Publish(build, m_cfg));
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        m_server.Stop();
        CKyrUcStartTest::TearDown();
    }
    // What the build holds beside the launcher and the game's data: by default a further file of
    // the launcher's own, which the install folder lacks.
    virtual void PrepareBuild(const std::string& build)
    {
        ASSERT_TRUE(KyrUpdToolWriteGenerated(build + "/" KYR_UPD_TOOL_LAUNCHER_FILE, 3000, 1));
        m_cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
    }
    std::string LoginReply() { return KyrUpdToolLoginReply(m_server, m_cfg, KYR_UPD_TOOL_SESSION_ID); }

    SKyrTestPublishCfg m_cfg;
    CKyrTestUpdateServer m_server;
};

TEST_F(CKyrUcStartUpdateTest, ASecondStartWhileOneRunsEndsAtOnce)
{
    m_server.SetAnswerData(false); // the first launcher stays in its download
    SChild first = Spawn(m_install, {}, {{"KYR_UC_LOGIN_REPLY", LoginReply()}});
    ASSERT_GT(first.m_pid, 0);
    const bool downloading = first.ReadUntil("State: DOWNLOADING_FILES_UPDATER");
    std::string output;
    const int second = downloading ? RunStart("", output, "KYR_UC_LOGIN_REPLY=" + LoginReply()) : -1;
    kill(first.m_pid, SIGTERM);
    const int firstExit = first.Finish();
    ASSERT_TRUE(downloading) << first.m_text;
    EXPECT_EQ(second, 0);
    // The text of the fixture's default language.
    EXPECT_NE(output.find("Der Launcher läuft bereits."), std::string::npos) << output;
    EXPECT_EQ(m_server.Connections(), 1);
    // The second start, which did not hold the install folder's lock, wrote nothing there: its log
    // is in the state folder.
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "Application is already launched!"), 0) << logs;
    EXPECT_EQ(Count(OwnLogs(), "Application is already launched!"), 1) << OwnLogs();
    EXPECT_EQ(Count(logs, "as master pid for renderer channel"), 1);
    // Interrupted, the first one shuts its engine down and ends normally.
    EXPECT_EQ(firstExit, 0) << first.m_text;
    EXPECT_NE(first.m_text.find("Interrupted: the update stops."), std::string::npos) << first.m_text;
}

// An install folder the launcher cannot write to, made so for one case of a test and given back
// after it: mounted read-only over itself, immutable, or of mode 0555 for a launcher that runs as
// another user. With its launcher folder the same, so that the update's first file fails.
class CUnwritableInstall
{
public:
    enum EHow { AS_IS, READ_ONLY, IMMUTABLE, NOT_WRITABLE };
    // The user id a launcher runs under in the NOT_WRITABLE case.
    static constexpr int kOtherUser = 4000;

    CUnwritableInstall(const std::string& install, EHow how) : m_install(install), m_how(how) {}
    ~CUnwritableInstall() { Undo(); }
    CUnwritableInstall(const CUnwritableInstall&) = delete;
    CUnwritableInstall& operator=(const CUnwritableInstall&) = delete;

    // Empty when the folder is as the case wants it, else why it cannot be made so here.
    std::string Make()
    {
        switch (m_how) {
        case AS_IS:
            return std::string();
        case READ_ONLY:
            if (mount(m_install.c_str(), m_install.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("a bind mount cannot be made (") + strerror(errno) + "): root is needed";
            m_mounted = true;
            if (mount(nullptr, m_install.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return std::string("the bind mount cannot be made read-only (") + strerror(errno) + ")";
            return std::string();
        case IMMUTABLE:
            for (const std::string& folder : Folders()) {
                std::string output;
                if (!SetImmutable(folder, true, output))
                    return "the immutable attribute cannot be set on " + folder + " (" + output +
                           "): the file system or the missing capability";
                m_immutable.push_back(folder);
            }
            return std::string();
        case NOT_WRITABLE: {
            for (const std::string& folder : Folders())
                fs::permissions(folder, fs::perms(0555));
            m_modes = true;
            // The other user must reach the program and its files through the test's folders.
            m_opened = fs::status(fs::path(m_install).parent_path()).permissions();
            fs::permissions(fs::path(m_install).parent_path(), m_opened | fs::perms::others_exec);
            std::string output;
            if (KyrTestRunCommand("cd '" + m_install + "' && " + RunAs() + " test -r start.xml", output) != 0)
                return "another user cannot run the launcher from the test's folder (setpriv or a folder on the "
                       "way)";
            return std::string();
        }
        }
        return std::string();
    }
    // What runs start as the case's user (before "./start" in a command line).
    std::string RunAs() const
    {
        if (m_how != NOT_WRITABLE)
            return std::string();
        return "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
               " --clear-groups";
    }
    void Undo()
    {
        for (const std::string& folder : m_immutable) {
            std::string output;
            (void)SetImmutable(folder, false, output);
        }
        m_immutable.clear();
        if (m_mounted)
            umount2(m_install.c_str(), MNT_DETACH);
        m_mounted = false;
        if (m_modes) {
            for (const std::string& folder : Folders())
                fs::permissions(folder, fs::perms(0755));
            fs::permissions(fs::path(m_install).parent_path(), m_opened);
        }
        m_modes = false;
    }

private:
    std::vector<std::string> Folders() const { return {m_install, m_install + "/KyrTools"}; }
    static bool SetImmutable(const std::string& folder, bool on, std::string& output)
    {
        return KyrTestRunCommand(std::string("chattr ") + (on ? "+i" : "-i") + " '" + folder + "' 2>&1", output) == 0;
    }

    const std::string m_install;
    const EHow m_how;
    bool m_mounted = false;
    bool m_modes = false;
    fs::perms m_opened = fs::perms::none;
    std::vector<std::string> m_immutable;
};

// Each failure of a start in the terminal ends with exit code 2 and a line that says what failed; an
// engine error's cause is in the log in the same words.
TEST_F(CKyrUcStartUpdateTest, EveryFailureSaysItsCause)
{
    CKyrTestUpdateServer other;
    const std::string port = std::to_string(m_server.GetPort());
    const std::vector<char> key = m_server.GetPublicKey();
    const int closed = KyrTestFreePort();
    // Servers that take each connection and end it at once, closed or reset.
    CKyrTestClosingListener closing(CKyrTestClosingListener::CLOSE);
    CKyrTestClosingListener resetting(CKyrTestClosingListener::RESET);
    ASSERT_TRUE(closing.IsListening() && resetting.IsListening());
    const std::string closingPort = std::to_string(closing.GetPort());
    const std::string resettingPort = std::to_string(resetting.GetPort());
    using F = CUnwritableInstall;
    struct SCase
    {
        const char* name;
        std::string reply;
        std::string line;
        // The engine's error cause, also in the log; empty for a failure before the engine runs.
        std::string cause;
        bool runtimeOpen = false;
        F::EHow folder = F::AS_IS;
        // How much faster than real time the launcher's clock runs: fast for a case that waits out a
        // time-out, real time ("1") for one whose server answers, where a fast clock would let a
        // loaded machine's slow answer pass as a time-out.
        const char* clockScale = "60";
        // The terminal's line of a lost connection that is made again, when one must come.
        std::string lost = std::string();
        // The call at which the update server goes silent ("": never).
        const char* silentAt = "";
    };
    const SCase cases[] = {
        {"refused port", KyrUpdToolLoginReplyFor("127.0.0.1", std::to_string(closed), key, 7),
         "The update failed: CONNECTION_TIMEOUT: ",
         "cannot connect to the update server at 127.0.0.1:" + std::to_string(closed) +
             ": connection refused (error 10061)"},
        {"unknown host", KyrUpdToolLoginReplyFor("no-such-host.invalid", port, key, 7),
         "The update failed: CONNECTION_TIMEOUT: ", "cannot connect to the update server at no-such-host.invalid:" + port + ": "},
        {"port 0", KyrUpdToolLoginReplyFor("127.0.0.1", "0", key, 7),
         "The login reply is refused: its port 0 is outside 1..65535.", ""},
        {"port 70000", KyrUpdToolLoginReplyFor("127.0.0.1", "70000", key, 7),
         "The login reply is refused: its port 70000 is outside 1..65535.", ""},
        {"port 4294967297", KyrUpdToolLoginReplyFor("127.0.0.1", "4294967297", key, 7),
         "The login reply is refused: its port 4294967297 is outside 1..65535.", ""},
        {"no host", KyrUpdToolLoginReplyFor("", port, key, 7), "The login reply is refused: it names no update server.", ""},
        // This machine's address written long: valid, but one byte more than the hand-over can carry.
        {"host of 65 bytes", KyrUpdToolLoginReplyFor("127.0.0." + std::string(56, '0') + "1", port, key, 7),
         "The login reply is refused: its update server's host name has 65 bytes, more than the 64 the restarted "
         "launcher can be handed.", ""},
        {"another key", KyrUpdToolLoginReplyFor("127.0.0.1", port, other.GetPublicKey(), 7),
         "The update failed: UNKNOWN_ERROR: ", "the build information's signature does not match the server's key",
         false, F::AS_IS, "1"},
        {"runtime folder 0755", LoginReply(),
         "The launcher could not start: the runtime folder " + m_root + "/run is open to other users (mode 0755); "
         "it must be 0700.", "", true},
        // Each connection is lost as soon as it is made: every attempt fails alike until the time-out.
        {"a server that closes each connection", KyrUpdToolLoginReplyFor("127.0.0.1", closingPort, key, 7),
         "The update failed: CONNECTION_TIMEOUT: ", "the update server at 127.0.0.1:" + closingPort + " closed the connection",
         false, F::AS_IS, "6", "The connection was lost (the update server at 127.0.0.1:" + closingPort +
         " closed the connection); connecting again."},
        {"a server that resets each connection", KyrUpdToolLoginReplyFor("127.0.0.1", resettingPort, key, 7),
         "The update failed: CONNECTION_TIMEOUT: ", "the update server at 127.0.0.1:" + resettingPort +
         " closed the connection", false, F::AS_IS, "6"},
        // Silent from the first request for blocks on: the idle limit takes the connection as lost
        // and the terminal says why; the new connection is not answered either.
        {"a server that stops answering in the download", LoginReply(), "The update failed: CONNECTION_TIMEOUT: ",
         "the update server at 127.0.0.1:" + port + " stopped answering: connected, but no answer within 30.5 s",
         false, F::AS_IS, "20",
         "The connection was lost (the update server stopped answering: nothing arrived for ", "GetData"},
        // An install folder nothing can be written to: its lock cannot be taken, and the start ends
        // before any download with the system's cause, not that of the log file that cannot be
        // written either.
        {"read-only install folder", LoginReply(),
         "The launcher could not start: the install folder's lock cannot be taken: Read-only file system", "", false,
         F::READ_ONLY},
        // An immutable folder whose lock file is there (from the cases before): the lock is taken,
        // the update's first file fails.
        {"immutable install folder", LoginReply(), "The update failed: FILE_ERROR: ",
         "cannot create '" + m_install + "\\KyrTools\\Launcher.bin.kyrupd': Operation not permitted (error 5)", false,
         F::IMMUTABLE, "1"},
        // A user outside the group root's earlier starts granted the folder to, while no launcher
        // runs: it may not open the lock file of root's, so it cannot ask whether one holds it.
        {"install folder not writable for the user", LoginReply(),
         "The launcher could not start: the install folder's lock cannot be asked: this user may not open its "
         "file " +
             m_install + "/KyrTools/KyrUpdate.lock.",
         "", false, F::NOT_WRITABLE},
    };
    // The other user's own runtime, registry and key folders.
    const std::string otherFolders = m_root + "/other";
    for (const char* folder : {"run", "registry", "keys"})
        fs::create_directories(otherFolders + "/" + folder);
    fs::permissions(otherFolders + "/run", fs::perms::owner_all);
    std::string output;
    ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(F::kOtherUser) + ":" + std::to_string(F::kOtherUser) +
                                    " '" + otherFolders + "' 2>&1",
                                output),
              0)
        << output;
    std::string skipped;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(m_root + "/run", c.runtimeOpen ? fs::perms(0755) : fs::perms::owner_all);
        CUnwritableInstall install(m_install, c.folder);
        const std::string unmade = install.Make();
        if (!unmade.empty()) {
            install.Undo();
            skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + unmade;
            continue;
        }
        std::string environment = std::string("KYR_UC_CLOCK_SCALE=") + c.clockScale + " KYR_UC_LOGIN_REPLY=" + c.reply;
        if (c.folder == F::NOT_WRITABLE)
            environment = "KYR_RUNTIME_DIR=" + otherFolders + "/run KYR_STATE_DIR=" + otherFolders +
                          "/state KYR_REGISTRY_DIR=" + otherFolders +
                          "/registry KYR_DPAPI_DIR=" + otherFolders + "/keys " + environment + " " + install.RunAs();
        output.clear();
        m_server.SetSilentAt(c.silentAt);
        // The launcher's clock runs fast: with 60, 30.5 s of its connection time-out pass in half a
        // second.
        EXPECT_EQ(RunStart("", output, environment), 2);
        install.Undo();
        m_server.SetSilent(false);
        EXPECT_NE(output.find(c.line + c.cause), std::string::npos) << output;
        // A run whose log cannot go where it belongs (an immutable folder) says where it went, once.
        const size_t logLine = output.find("Warning: this run's log cannot be kept in " + m_install + "/LogBackups (");
        EXPECT_EQ(logLine != std::string::npos, c.folder == F::IMMUTABLE) << output;
        if (c.folder == F::IMMUTABLE) {
            EXPECT_NE(output.find("); it is kept in " + m_root + "/state/logs/start_", logLine), std::string::npos)
                << output;
            EXPECT_EQ(Count(output, "LogBackups"), 1) << output;
        } else {
            EXPECT_EQ(output.find("LogBackups"), std::string::npos) << output;
        }
        if (!c.lost.empty()) {
            EXPECT_NE(output.find(c.lost), std::string::npos) << output;
        }
        // With a folder nothing can be written to, nothing of the run is in the folder's logs.
        if (!c.cause.empty() && c.folder == F::AS_IS) {
            const std::string logs = Logs();
            EXPECT_NE(logs.find("cause: " + c.cause), std::string::npos) << logs;
        }
        fs::remove_all(m_install + "/LogBackups");
        // A run that began the download leaves its work copy; the next starts without it.
        fs::remove(m_install + "/" KYR_UPD_TOOL_LAUNCHER_FILE ".kyrupd");
    }
    fs::permissions(m_root + "/run", fs::perms::owner_all);
    EXPECT_EQ(m_server.UnitsSent(), 0);
    // Every attempt was made again until the time-out.
    EXPECT_GE(closing.Connections(), 2);
    EXPECT_GE(resetting.Connections(), 2);
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases passed; not made here: " << skipped;
}

// A full disk and a read-only folder where the game's files go: the update names the file and the
// system's error. A small tmpfs over the game's folder stands for both.
TEST_F(CKyrUcStartUpdateTest, AFileErrorNamesTheFileAndTheSystemError)
{
    const std::string game = m_install + "/Game";
    fs::create_directories(game);
    // The launcher's own part is current: the run goes on to the game's files without a restart.
    ASSERT_TRUE(KyrUpdToolWriteGenerated(m_install + "/" KYR_UPD_TOOL_LAUNCHER_FILE, 3000, 1));
    struct SCase
    {
        const char* name;
        unsigned long flags;
        std::string cause;
    };
    const SCase cases[] = {
        {"disk full", 0, "data.pak.kyrupd': No space left on device (error 112)"},
        {"read-only", MS_RDONLY, "data.pak.kyrupd': Read-only file system (error 5)"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (mount("tmpfs", game.c_str(), "tmpfs", c.flags, "size=64k") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << strerror(errno) << "): root is needed";
        std::string output;
        const int exitCode = RunStart("", output, "KYR_UC_LOGIN_REPLY=" + LoginReply());
        umount2(game.c_str(), MNT_DETACH);
        EXPECT_EQ(exitCode, 2) << output;
        EXPECT_NE(output.find("The update failed: FILE_ERROR: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.cause), std::string::npos) << output;
        EXPECT_NE(Logs().find(c.cause), std::string::npos);
        fs::remove_all(m_install + "/LogBackups");
    }
}

// The launcher's new copy is a program that ends at once: the restart has failed, not happened.
class CKyrUcStartDeadCopyTest : public CKyrUcStartUpdateTest
{
protected:
    void PrepareBuild(const std::string& build) override
    {
        std::ofstream(build + "/" KYR_UPD_TOOL_START_FILE, std::ios::trunc) << "#!/bin/sh\nexit 3\n";
    }
};

TEST_F(CKyrUcStartDeadCopyTest, ARestartWhoseNewCopyDiesAtStartFails)
{
    std::string output;
    EXPECT_EQ(RunStart("", output, "KYR_UC_LOGIN_REPLY=" + LoginReply()), 2);
    EXPECT_NE(output.find("The restarted launcher did not take the session: it ended before it took the session "
                          "(exit code 3)."),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Restarting: the new launcher takes the session."), std::string::npos);
}

// After its update the launcher plays: it asks for the game servers, starts the stand-in game client
// of the build (tests/Support/KyrFakeGameClient.cpp) and hands it the session; the game writes its
// history, which the next start reports to the update server.
class CKyrUcStartPlayTest : public CKyrUcStartUpdateTest
{
protected:
    void SetUp() override
    {
        m_report = KyrTestEnv().RootFolderPath() + "/report.txt";
        CKyrUcStartUpdateTest::SetUp();
        m_servers.m_rcHost = "10.20.30.40";
        m_servers.m_rcPort = 7201;
        m_servers.m_ssHost = "ss.example";
        m_servers.m_ssPort = 7202;
        m_servers.m_csHost = std::string(63, 'c');
        m_servers.m_csPort = 7203;
        m_servers.m_gamePipeNumber = 5;
        m_servers.m_gamePipeText = "realm-5";
        m_server.SetServers(m_servers);
    }
    // The game client and the Steam wrapper's stand-in, in the build and already installed; the game
    // reports to the test and leaves a history of its session.
    void PrepareBuild(const std::string& build) override
    {
        const std::string parameters =
            "-launcher --report " + m_report + " --write-history &quot;3,501,-9,5,7,server closed&quot;";
        const std::string game = KyrUcIs64BitMachine(KyrKernelInfo().machine) ? "Bin64/EmberfallGame.exe"
                                                                                : "Bin32/EmberfallGame.exe";
        for (const std::string& folder : {build, m_install}) {
            SetParameters(folder + "/start.xml", parameters);
            fs::create_directories(fs::path(folder + "/" + game).parent_path());
            ASSERT_TRUE(fs::copy_file(KYR_FAKE_GAME_CLIENT, folder + "/" + game, fs::copy_options::overwrite_existing));
            ASSERT_TRUE(fs::copy_file(KYR_TEST_STEAM_WRAPPER, folder + "/KyrSteamWrapper.so",
                                      fs::copy_options::overwrite_existing));
        }
    }
    static void SetParameters(const std::string& settings, const std::string& parameters)
    {
        std::string text;
        {
            std::ifstream in(settings);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string from = "<record name=\"Game client parameters\" value=\"-launcher\"/>";
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "<record name=\"Game client parameters\" value=\"" + parameters + "\"/>");
        std::ofstream(settings, std::ios::trunc) << text;
    }
    // The terminal never needs the browser: the one the environment names is nowhere.
    int Play(std::string& output)
    {
        return RunStart("-steam", output,
                        "KYR_WEB_BROWSER=/nonexistent/browser KYR_TEST_STEAM_INIT=1 KYR_UC_LOGIN_REPLY=" + LoginReply());
    }
    TKyrFakeGameReport Report() const { return KyrFakeGameReadReport(m_report); }

    std::string m_report;
    SKyrTestServers m_servers;
};

TEST_F(CKyrUcStartPlayTest, TheUpdatedLauncherHandsTheGameItsSessionAndReportsTheGamesHistoryNextTime)
{
    std::string output;
    ASSERT_EQ(Play(output), 0) << output;
    EXPECT_NE(output.find("The update finished."), std::string::npos) << output;
    EXPECT_NE(output.find("State: GETTING_SERVERS"), std::string::npos);
    // The login reply of the stand-in login carries no login type.
    EXPECT_EQ(Report(), KyrFakeGameExpectedReport(KyrTestServersEvent(m_servers), KYR_UPD_TOOL_SESSION_ID, 0, "eu", true))
        << Logs();
    const auto calls = m_server.Calls().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetServers()"), calls.end());

    // The next start reports what the game left.
    output.clear();
    ASSERT_EQ(Play(output), 0) << output;
    const CKyrRpcArgs::CUsUserSysInfo info = m_server.UploadedSysInfo();
    EXPECT_EQ(info.m_ProblemType, 3);
    EXPECT_EQ(info.m_objectGUID, 501);
    EXPECT_EQ(info.m_ghGameId, -9);
    EXPECT_EQ(info.m_transportDisconnectId, 5);
    EXPECT_EQ(info.m_logicDisconnectId, 7);
    EXPECT_EQ(info.m_disconnectReason, L"server closed");
    EXPECT_NE(info.m_os.find(L" ver. "), std::wstring::npos);
    EXPECT_GT(info.m_totalMemory, 0);
    EXPECT_EQ(Report().at("history.ProblemType"), "2"); // reset again before the second game

    // A servers reply without one of its hosts starts nothing.
    m_servers.m_ssHost.clear();
    m_server.SetServers(m_servers);
    fs::remove(m_report);
    output.clear();
    EXPECT_EQ(Play(output), 2) << output;
    EXPECT_NE(output.find("The game servers are not available."), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(m_report));
}

// The session id stands in for a login: a whole run with Play (login, update, game start, both
// pipes to the game) writes it into no log, where it shows masked; the game still gets it whole.
TEST_F(CKyrUcStartPlayTest, NoLogOfARunWithPlayHoldsTheSessionId)
{
    constexpr int64_t kSession = 7318829465501234;
    std::string output;
    ASSERT_EQ(RunStart("-steam", output,
                       "KYR_WEB_BROWSER=/nonexistent/browser KYR_TEST_STEAM_INIT=1 KYR_UC_LOGIN_REPLY=" +
                           KyrUpdToolLoginReply(m_server, m_cfg, kSession)),
              0)
        << output;
    EXPECT_EQ(Report().at("session.id"), std::to_string(kSession));
    EXPECT_EQ(Report().at("netinfo.session"), std::to_string(kSession));
    const std::string logs = Logs();
    EXPECT_NE(output.find("Starting the game."), std::string::npos) << output;
    // Not whole, and no longer part of it than its last digits either.
    EXPECT_EQ(logs.find(std::to_string(kSession).substr(0, 8)), std::string::npos) << logs;
    EXPECT_EQ(output.find(std::to_string(kSession).substr(0, 8)), std::string::npos) << output;
    EXPECT_GE(Count(logs, "***1234"), 3) << logs;
}

// Links planted at the launcher's own paths in the install folder (its log folder and log file, the
// player's profile folders and files, the settings file and the workbook), each pointing into a
// folder outside that holds what a follower would read or overwrite (and, as root, belongs to
// another user), then a whole run with Play in the terminal. Nothing outside changes (contents,
// modes, owners, access lists); the launcher's own files are made real inside, each with a line
// naming the link it removed; a settings file or workbook met as a link is not read at all.
TEST_F(CKyrUcStartPlayTest, LinksAtTheLaunchersOwnPathsLeadNowhere)
{
    const std::string canary = m_root + "/canary";
    const std::string workbook = "KyrTools/Launcher/localized/text_resources.xml";
    fs::create_directories(canary + "/folder");
    fs::copy_file(m_install + "/start.xml", canary + "/start.xml");
    fs::copy_file(m_install + "/" + workbook, canary + "/text_resources.xml");
    std::ofstream(canary + "/folder/attributes.xml") << "<Attributes><Attr name=\"r_Width\" value=\"precious\"/></Attributes>";
    std::ofstream(canary + "/file.txt") << "precious";
    if (geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(canary))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown(canary.c_str(), 65534, 65534), 0);
    }
    const auto outside = KyrTestSnapshot(canary);

    // The log's name holds the start time (to the second) and the process id: the test plants one
    // for each of the next seconds once it knows the id, counted from one reading of the clock (a
    // second that ticked during the loop would leave a gap).
    auto logNames = [](pid_t pid) {
        std::vector<std::string> names;
        SKyrCalendarTime utc{};
        const int64_t now = KyrWallClockNow().seconds;
        for (int second = 0; second < 20; ++second) {
            KyrToUtcTime(now + second, utc);
            char name[64];
            snprintf(name, sizeof(name), "start_utc%02d%02d_%02d%02d%02d_p%d.log", utc.month, utc.day, utc.hour,
                     utc.minute, utc.second, static_cast<int>(pid));
            names.push_back(std::string("LogBackups/") + name);
        }
        return names;
    };
    struct SCase
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // place in the install folder, target in the canary
        bool logFile;                                           // links in place of the log file too
        const char* failure;                                    // the fixed text, or null: the game is played
    };
    const SCase cases[] = {
        {"the log folder and the profile's top folder", {{"LogBackups", "folder"}, {"USER", "folder"}}, false, nullptr},
        {"the profiles folder", {{"USER/Profiles", "folder"}}, false, nullptr},
        {"the profile folder and the log file", {{"USER/Profiles/default", "folder"}}, true, nullptr},
        {"profile files",
         {{"USER/Profiles/default/attributes.xml", "folder/attributes.xml"}, {"USER/Profiles/default/profile.xml", "file.txt"}},
         false, nullptr},
        {"the settings file", {{"start.xml", "start.xml"}}, false, "Configuration file not found or incorrect."},
        {"the workbook", {{workbook, "text_resources.xml"}}, false, "Localization file not found or incorrect."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> saved;
        for (const auto& [place, target] : c.links) {
            const std::string path = m_install + "/" + place;
            if (fs::is_regular_file(path)) {
                fs::rename(path, path + ".saved");
                saved.push_back(path);
            }
            fs::remove_all(path);
            fs::create_directories(fs::path(path).parent_path());
            ASSERT_EQ(symlink((canary + "/" + target).c_str(), path.c_str()), 0);
        }
        fs::remove(m_report);
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        SChild run = Spawn(m_install, {"-steam"}, {{"KYR_TEST_STEAM_INIT", "1"}, {"KYR_UC_LOGIN_REPLY", LoginReply()}},
                           gate[0]);
        close(gate[0]);
        std::vector<std::string> logLinks;
        if (c.logFile) {
            for (const std::string& name : logNames(run.m_pid)) {
                if (symlink((canary + "/file.txt").c_str(), (m_install + "/" + name).c_str()) == 0)
                    logLinks.push_back(name);
            }
        }
        const char go = 1;
        EXPECT_EQ(write(gate[1], &go, 1), 1);
        close(gate[1]);
        const int exitCode = run.Finish();

        EXPECT_EQ(KyrTestSnapshot(canary), outside);
        EXPECT_EQ(exitCode, c.failure != nullptr ? 2 : 0) << run.m_text;
        if (c.failure != nullptr) {
            EXPECT_NE(run.m_text.find(c.failure), std::string::npos) << run.m_text;
        } else {
            EXPECT_EQ(Report().count("session.id"), 1u) << run.m_text << Logs();
            for (const char* real : {"LogBackups", "USER/Profiles/default/attributes.xml", "USER/Profiles/default/profile.xml"}) {
                struct stat st;
                EXPECT_TRUE(lstat((m_install + "/" + real).c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) << real;
            }
            // This run's log names each link it removed.
            std::string log;
            for (const auto& entry : fs::recursive_directory_iterator(m_install + "/LogBackups")) {
                if (entry.path().filename().string().find("_p" + std::to_string(run.m_pid) + ".") != std::string::npos) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
            }
            EXPECT_EQ(Count(log, "stands where"), static_cast<int>(c.links.size()) + (c.logFile ? 1 : 0)) << log;
        }
        if (c.logFile) {
            int made = 0;
            for (const std::string& name : logLinks) {
                struct stat st;
                made += lstat((m_install + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
            }
            EXPECT_EQ(made, 1) << "the log file was not made in place of its link";
        }
        // What the run did not make real (the settings file, the workbook) is put back.
        for (const auto& [place, target] : c.links) {
            if (fs::is_symlink(m_install + "/" + place))
                fs::remove(m_install + "/" + place);
        }
        for (const std::string& path : saved)
            fs::rename(path + ".saved", path);
        for (const std::string& name : logLinks)
            fs::remove(m_install + "/" + name);
    }
}

// Two launchers on one install folder, each with a runtime folder of its own (so their
// single-instance locks differ): the install folder's own lock lets the first one update and sends
// the second away with the "already running" text; the folder ends equal to the build.
TEST_F(CKyrUcStartPlayTest, OneUpdatePerInstallFolderWhateverTheRuntimeFolder)
{
    // The first one's download crawls until the second one is done; meanwhile it is also stopped.
    m_server.SetDataRateCap(1000);
    SChild first = Spawn(m_install, {"-steam"}, {{"KYR_TEST_STEAM_INIT", "1"}, {"KYR_UC_LOGIN_REPLY", LoginReply()}});
    ASSERT_GT(first.m_pid, 0);
    const bool downloading = first.ReadUntil("State: DOWNLOADING_FILES");
    kill(first.m_pid, SIGSTOP);
    const std::string runtime = m_root + "/run-second";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::string output;
    const int second = downloading ? RunStart("", output, "KYR_RUNTIME_DIR=" + runtime + " KYR_UC_LOGIN_REPLY=" + LoginReply()) : -1;
    m_server.SetDataRateCap(0);
    kill(first.m_pid, SIGCONT);
    const int firstExit = first.Finish();
    ASSERT_TRUE(downloading) << first.m_text;

    EXPECT_EQ(second, 0) << output;
    EXPECT_NE(output.find("Der Launcher läuft bereits."), std::string::npos) << output;
    EXPECT_EQ(m_server.Connections(), 1);
    EXPECT_EQ(firstExit, 0) << first.m_text;
    EXPECT_NE(first.m_text.find("The update finished."), std::string::npos) << first.m_text;
    std::vector<std::string> extra, differences;
    for (const auto& entry : fs::recursive_directory_iterator(m_install + "/LogBackups"))
        extra.push_back("LogBackups/" + entry.path().filename().string());
    EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(m_install, *m_server.GetBuild(), extra, differences))
        << testing::PrintToString(differences);
}

} // namespace
} // namespace KyrUcStart
