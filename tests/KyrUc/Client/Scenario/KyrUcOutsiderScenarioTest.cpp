// The launcher program `start` in an install folder where a user outside group users (the stranger)
// had his way before root's start: it judges the whole tree, not its top.
// - An install everyone could write (chmod -R 777): the stranger's second names of start and its
//   settings keep no write of them, nor does a descriptor he opened on the settings while he could;
//   a file of the folder that he both gave a second name and holds open stops root's start, which
//   then runs nothing.
// - Folders the stranger made before root's first start (the game client's, the game's, the
//   players' profiles, the logs) are not his afterwards, and he can replace neither the game client
//   nor a profile.
// - A player's launcher starts no game client that the stranger may change (a folder of his on its
//   way), and says who may mend it; once root's start took it from him, the player plays.
// - Root's start killed while its grant walks a large tree leaves root's fast login refused, with
//   nothing started and nothing written in the folder.
// - On a file system without access lists (a ramfs of the test's own), a folder shared with group
//   users by its mode bits: its owner installs, a member updates and plays, root's start says that it
//   could not grant, and no refusal says that root's start mends it. After a chmod -R 777 there, the
//   files the stranger holds open for writing are made anew closed: he cannot open them again.
// - A member's program that keeps appending to its file in the folder loses no line to root's start.
// - Someone who opens each of 2,000 files for writing the moment root's grant changes it ends
//   nothing: root's start finishes.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>

#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <acl/libacl.h>
#include <sys/acl.h>

#include "Platform/CKyrFolderTrust.h"
#include "Platform/KyrFolderAccess.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using namespace KyrUcUsersScenario;

class KyrUcOutsiderScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUcUsersScenarioTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_marker = m_root + ".marker";
        fs::create_directories(m_marker);
        fs::permissions(m_marker, fs::perms::all);
        // Every player's game client adds its line, whoever ran it first.
        std::ofstream(m_marker + "/played").close();
        fs::permissions(m_marker + "/played", fs::perms(0666));
    }
    void TearDown() override
    {
        if (m_mounted)
            (void)umount2(m_root.c_str(), MNT_DETACH);
        std::error_code error;
        fs::remove_all(m_marker, error);
        CKyrUcUsersScenarioTest::TearDown();
    }

    // The build's game client writes a line into the marker folder whenever it runs.
    void GameClientLeavesAMarker()
    {
        const std::string script = "#!/bin/sh\necho played >> '" + m_marker + "/played'\n";
        AddBuildFile(KyrUpdToolGameClientFiles()[1], std::vector<char>(script.begin(), script.end()));
        fs::permissions(m_build + "/" + KyrUpdToolGameClientFiles()[1], fs::perms(0755));
    }
    int Played() const { return Count(ReadText(m_marker + "/played"), "played"); }

    static std::string ReadText(const std::string& path)
    {
        const std::vector<char> bytes = fs::exists(path) ? ReadFile(path) : std::vector<char>();
        return std::string(bytes.begin(), bytes.end());
    }
    // Runs the command as root (chmod, chown), failing the test when it fails.
    static void Command(const std::string& command)
    {
        std::string output;
        ASSERT_EQ(KyrTestRunCommand(command + " 2>&1", output), 0) << command << ": " << output;
    }
    // As the stranger: what the body returned.
    static std::string AsStranger(const std::function<std::string()>& body)
    {
        std::string out;
        return KyrTestRunAs(KYR_TEST_STRANGER, body, out) ? out : "the stranger's child failed";
    }
    // What of the entries the stranger owns or may write.
    std::string StrangersPart() const
    {
        std::string his;
        std::vector<std::string> entries{m_root};
        for (const auto& entry : fs::recursive_directory_iterator(m_root))
            entries.push_back(entry.path().string());
        for (const std::string& path : entries) {
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && st.st_uid == KYR_TEST_STRANGER.m_uid)
                his += "his: " + path + "\n";
            if (!S_ISLNK(st.st_mode) && KyrTestAccessAs(KYR_TEST_STRANGER, path).find('w') != std::string::npos)
                his += "his to write: " + path + "\n";
        }
        return his;
    }

    std::string m_marker;
    bool m_mounted = false;
};

// An install everyone could write, files and folders. The stranger gives start a second name in a
// folder of his and opens start.xml for writing. Root's start warns, updates and plays; afterwards he
// may write neither through any of their names, his descriptor writes no byte of the folder's
// start.xml, and no entry of the folder is his to write. In the same install made anew, a second
// name of start.xml that he also holds open stops root's start before it runs anything: it names
// the file and says what to do.
TEST_F(KyrUcOutsiderScenarioTest, TheOutsidersSecondNamesAndDescriptorsKeepNoWriteOfStartOrItsSettings)
{
    PublishAndStart();
    PrepareInstall();
    Command("chmod -R 777 '" + m_root + "'");
    const std::string his = UserFolder(KYR_TEST_STRANGER);
    const std::string root = m_root;
    ASSERT_EQ(AsStranger([&] { return std::to_string(link((root + "/start").c_str(), (his + "/start").c_str())); }),
              "0");
    const std::string settings = ReadText(m_root + "/start.xml");
    CKyrTestHeldWriter held(KYR_TEST_STRANGER, m_root + "/start.xml");
    ASSERT_TRUE(held.Holds()) << held.Error();

    std::string text;
    EXPECT_EQ(RunAs(kRoot, 9001, text), 0) << text;
    EXPECT_NE(text.find("Warning: every local user may change this folder"), std::string::npos) << text;
    EXPECT_NE(text.find(kFinished), std::string::npos) << text;
    EXPECT_EQ(held.Write("<root><record name=\"Game client parameters\" value=\"-his\"/></root>"), "written");
    EXPECT_EQ(ReadText(m_root + "/start.xml"), settings);
    for (const std::string& path : {m_root + "/start", his + "/start", m_root + "/start.xml"})
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, path).find('w'), std::string::npos) << path;
    EXPECT_EQ(StrangersPart(), "");
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Files of the install folder with more than one name (a hard link, whose other names may lie "
                        "outside the folder) lost the write of those the folder is not shared with and got no grant (1): " +
                        m_root + "/start"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("Files of the install folder that a process of a user it is not shared with may hold open for "
                        "writing, opened while he could, are made anew (1): " +
                        m_root + "/start.xml (held by user kyrstranger's process "),
              std::string::npos)
        << logs;
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9002);

    PrepareInstall();
    Command("chmod -R 777 '" + m_root + "'");
    fs::remove(his + "/start");
    ASSERT_EQ(AsStranger([&] {
                  return std::to_string(link((root + "/start.xml").c_str(), (his + "/start.xml").c_str()));
              }),
              "0");
    CKyrTestHeldWriter both(KYR_TEST_STRANGER, m_root + "/start.xml");
    ASSERT_TRUE(both.Holds()) << both.Error();
    const int connections = m_server.Connections();
    EXPECT_EQ(RunAs(kRoot, 9003, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: the grant of the install folder " + m_root + " could not take " +
                        m_root + "/start.xml (held by user kyrstranger's process "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; it has more than one name) from those it is not shared with"), std::string::npos) << text;
    EXPECT_EQ(m_server.Connections(), connections);
}

// A folder of root's that everyone may write, in which the stranger made the game client's folder
// (with a program of his at the game client's name), the game's folder, the players' profiles and
// the logs' folder, each his and everyone's to write, before root's first start. Root's start
// updates and plays the build's game client; afterwards none of those folders is his, he can replace
// neither the game client nor a profile, and a member's update plays the build's game client, never
// his program.
TEST_F(KyrUcOutsiderScenarioTest, FoldersAnOutsiderMadeBeforeRootsFirstStartAreNotHisAfterIt)
{
    GameClientLeavesAMarker();
    PublishAndStart();
    PrepareInstall();
    for (const char* folder : {"/Bin64", "/Game", "/USER", "/LogBackups"})
        fs::remove_all(m_root + folder);
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    const std::string root = m_root;
    const std::string marker = m_marker;
    ASSERT_EQ(AsStranger([&] {
                  std::string failed;
                  for (const char* folder : {"/Bin64", "/Game", "/USER", "/USER/Profiles", "/USER/Profiles/default",
                                             "/LogBackups"}) {
                      if (mkdir((root + folder).c_str(), 0777) != 0 || chmod((root + folder).c_str(), 0777) != 0)
                          failed += folder;
                  }
                  std::ofstream(root + "/Bin64/EmberfallGame.exe") << "#!/bin/sh\necho his >> '" + marker + "/his'\n";
                  std::ofstream(root + "/USER/Profiles/default/profile.xml") << "<his/>";
                  chmod((root + "/Bin64/EmberfallGame.exe").c_str(), 0777);
                  chmod((root + "/USER/Profiles/default/profile.xml").c_str(), 0666);
                  // A pipe at a profile's name, for the game to read what he feeds it, and a socket.
                  return failed + KyrTestMakePipeAndSocket(root + "/USER/Profiles/default/attributes.xml",
                                                           root + "/USER/his.sock", 0666);
              }),
              "");

    ExpectUpdatesAndPlays(kRoot, 9011);
    EXPECT_EQ(Played(), 1);
    EXPECT_FALSE(fs::is_fifo(m_root + "/USER/Profiles/default/attributes.xml"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root + "/USER/his.sock")));
    std::string made = AsStranger([&] {
        std::ofstream(marker + "/his.exe") << "#!/bin/sh\necho his >> '" + marker + "/his'\n";
        chmod((marker + "/his.exe").c_str(), 0777);
        std::string done;
        if (rename((marker + "/his.exe").c_str(), (root + "/Bin64/EmberfallGame.exe").c_str()) == 0)
            done += "replaced the game client; ";
        if (open((root + "/USER/Profiles/default/profile.xml").c_str(), O_WRONLY | O_CLOEXEC) >= 0)
            done += "opened the profile for writing; ";
        for (const char* folder : {"/Bin64", "/Game", "/USER/Profiles/default", "/LogBackups"}) {
            if (chmod((root + folder).c_str(), 0777) == 0)
                done += std::string("opened ") + folder + " to everyone; ";
        }
        return done;
    });
    EXPECT_EQ(made, "");
    EXPECT_EQ(StrangersPart(), "");
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9012);
    EXPECT_EQ(Played(), 2);
    EXPECT_FALSE(fs::exists(m_marker + "/his"));
}

// A folder root granted, whose game client's folder an administrator gave the stranger afterwards:
// the member's update finishes, but the game client is not started, and the words name the folder,
// whose it is and who may mend it. Root's next start makes the folder the owner's, and the member
// plays.
TEST_F(KyrUcOutsiderScenarioTest, APlayerStartsNoGameClientAnOutsiderMayChange)
{
    GameClientLeavesAMarker();
    PublishAndStart();
    PrepareInstall();
    ExpectUpdatesAndPlays(kRoot, 9021);
    EXPECT_EQ(Played(), 1);
    ASSERT_EQ(chown((m_root + "/Bin64").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);

    fs::remove(m_root + "/Game/data.pak");
    std::string text;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 9022, text), 2) << text;
    EXPECT_NE(text.find(kFinished), std::string::npos) << text;
    EXPECT_NE(text.find("The game does not start: '" + m_root + "\\Bin64\\EmberfallGame.exe' is not started: " + m_root +
                        "/Bin64: it is user kyrstranger's, and the install folder is not shared with user kyrstranger; "
                        "only root may take it from that user (chown root '" +
                        m_root + "/Bin64')"),
              std::string::npos)
        << text;
    EXPECT_EQ(Played(), 1);

    ExpectUpdatesAndPlays(kRoot, 9023);
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9024);
    EXPECT_EQ(Played(), 3);
}

// Root's start in a folder everyone could write, with some 20,000 entries, killed while its grant
// walks them: the folder is closed, many entries below are not. Root's fast login afterwards, whose
// settings (as a user outside the group could write them) name game parameters, refuses to go on,
// says why and what to do, starts nothing, and writes nothing in the folder.
TEST_F(KyrUcOutsiderScenarioTest, AGrantCutShortLeavesRootsFastLoginRefused)
{
    GameClientLeavesAMarker();
    PublishAndStart();
    PrepareInstall();
    constexpr int kFolders = 100;
    constexpr int kFiles = 200;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = m_root + "/Game/many/f" + std::to_string(f);
        fs::create_directories(folder);
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(folder + "/" + std::to_string(i));
    }
    Command("chmod -R 777 '" + m_root + "'");

    CKyrTestStartRun run;
    ASSERT_TRUE(run.Spawn(m_root, "./start", kRoot, Environment(kRoot, 9031)));
    // The grant closes the folder itself first, then walks what it holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    struct stat top;
    while (stat(m_root.c_str(), &top) == 0 && (top.st_mode & S_IWOTH) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(kill(run.Pid(), SIGKILL), 0);
    EXPECT_EQ(run.Finish(), 128 + SIGKILL) << run.Text();
    ASSERT_EQ(top.st_mode & S_IWOTH, 0u) << "the grant never began";
    int open = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root + "/Game/many"))
        open += (entry.status().permissions() & fs::perms::others_write) != fs::perms::none ? 1 : 0;
    ASSERT_GT(open, 0) << "the grant finished before the kill, so nothing was cut short";

    ASSERT_TRUE(KyrUpdToolWriteLauncherSettings(
        m_root + "/start.xml", {{"Fast login mode", "TRUE"}, {"Game client parameters", "-launcher --report '" + m_marker +
                                                                                            "/report'"}}));
    const auto before = KyrTestSnapshot(m_root);
    std::string text;
    EXPECT_EQ(RunAs(kRoot, 9032, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: every local user may change " + m_root + "/"), std::string::npos)
        << text;
    EXPECT_NE(text.find(", and a fast login makes no grant that would take that away; take them from those it is not shared with (chmod o-w "),
              std::string::npos)
        << text;
    // The entry the words begin with is not counted and named again among the others.
    const std::string prefix = "every local user may change ";
    const size_t begin = text.find(prefix) + prefix.size();
    const std::string first = text.substr(begin, text.find(" in the install folder", begin) - begin);
    const size_t others = text.find("more of its entries (");
    ASSERT_NE(others, std::string::npos) << text;
    const std::string named = text.substr(others, text.find(')', others) - others);
    EXPECT_EQ(named.find(first + ","), std::string::npos) << first << " in " << named;
    EXPECT_EQ(named.find(first + " and"), std::string::npos) << first << " in " << named;
    EXPECT_EQ(Played(), 0);
    EXPECT_FALSE(fs::exists(m_marker + "/report"));
    EXPECT_EQ(KyrTestSnapshot(m_root), before);
}

// A ramfs (no access lists) at the install folder, shared with group users by its mode bits: mode
// 2775, the folder's owner a player outside the group, files 664. The owner installs; a member then
// updates (a file gone) and plays; root's start says that it could not grant the folder, and goes
// on by the mode bits; a user outside the group is refused without being told that root's start
// mends it; the member updates after root too.
TEST_F(KyrUcOutsiderScenarioTest, WithoutAccessListsAFolderSharedByItsModeBitsLetsItsMembersUpdate)
{
    PublishAndStart();
    fs::create_directories(m_root);
    if (mount("kyrtest", m_root.c_str(), "ramfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no ramfs can be mounted here: " << strerror(errno);
    m_mounted = true;
    ASSERT_FALSE(KyrKeepsAccessLists(m_root));
    PrepareInstall();
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    Command("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":users '" + m_root + "'");
    Command("find '" + m_root + "' -type d -exec chmod 2775 {} + && find '" + m_root + "' -type f -exec chmod g+w {} +");

    ExpectUpdatesAndPlays(KYR_TEST_VICTIM, 9041);
    EXPECT_EQ(KyrTestModeOf(LockPath()), "0660");
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9042);

    std::string text;
    EXPECT_EQ(RunAs(kRoot, 9043, text), 0) << text;
    EXPECT_NE(text.find("Warning: group users could not be granted the install folder " + m_root +
                        " (its file system keeps no access lists); only those who may change it already may update there."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(kFinished), std::string::npos) << text;
    EXPECT_EQ(RunAs(KYR_TEST_STRANGER, 0, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: "), std::string::npos) << text;
    EXPECT_EQ(text.find("mends this"), std::string::npos) << text;
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9044);
}

// On a file system without access lists, an install everyone could write (chmod -R 777, its group
// users): the stranger holds start.xml, a data file and the game client open for writing through
// root's start. Root's start plays, twice; afterwards he can open none of them for writing, what he
// writes through his old descriptors lands in no file of the folder, and a member plays.
TEST_F(KyrUcOutsiderScenarioTest, WithoutAccessListsFilesAnOutsiderHeldAreMadeAnewClosed)
{
    GameClientLeavesAMarker();
    PublishAndStart();
    fs::create_directories(m_root);
    if (mount("kyrtest", m_root.c_str(), "ramfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no ramfs can be mounted here: " << strerror(errno);
    m_mounted = true;
    PrepareInstall();
    Command("chgrp -R users '" + m_root + "' && chmod -R 777 '" + m_root + "'");
    const std::string settings = ReadText(m_root + "/start.xml");
    const std::vector<std::string> held = {"start.xml", "KyrTools/Launcher.bin", KyrUpdToolGameClientFiles()[1]};
    std::vector<std::unique_ptr<CKyrTestHeldWriter>> writers;
    for (const std::string& relative : held) {
        writers.push_back(std::make_unique<CKyrTestHeldWriter>(KYR_TEST_STRANGER, m_root + "/" + relative));
        ASSERT_TRUE(writers.back()->Holds()) << relative << ": " << writers.back()->Error();
    }

    ExpectUpdatesAndPlays(kRoot, 9061);
    for (const std::string& relative : held)
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + "/" + relative).find('w'), std::string::npos) << relative;
    for (auto& writer : writers)
        EXPECT_EQ(writer->Write("his"), "written");
    EXPECT_EQ(ReadText(m_root + "/start.xml"), settings);
    ExpectFolderEqualsBuild();
    ExpectUpdatesAndPlays(kRoot, 9062);
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9063);
    EXPECT_EQ(Played(), 3);
    EXPECT_EQ(StrangersPart(), "");
}

// A member's game keeps appending numbered lines to its log in the install folder (a kept folder)
// while root's start grants the folder: after an administrator's chmod -R 777 (her log everyone's to
// write), and with her log her own group's to write. Root's start updates and plays, and every line
// she wrote is in the file at its name afterwards, with its extended attribute.
TEST_F(KyrUcOutsiderScenarioTest, AMembersProgramLosesNoLineWhileRootsStartGrants)
{
    PublishAndStart();
    struct SCase
    {
        const char* name;
        mode_t mode;
        const char* command; // what the administrator did before
    };
    const SCase cases[] = {
        {"chmod -R 777", 0666, "chmod -R 777"},
        {"her own group's to write", 0664, "chmod 777"},
    };
    int64_t session = 9071;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareInstall();
        fs::create_directories(m_root + "/USER");
        Command(std::string(c.command) + " '" + m_root + "' '" + m_root + "/USER'");
        const std::string log = m_root + "/USER/game.log";
        ASSERT_EQ(KyrTestMakeMarkedFile(KYR_TEST_MEMBER, log, c.mode, "hers"), "");
        const auto appender = KyrTestAppendLines(KYR_TEST_MEMBER, log, 1000);
        const auto count = [&log] {
            const std::string text = ReadText(log);
            return std::count(text.begin(), text.end(), '\n');
        };
        ASSERT_TRUE(KyrTestWaitUntil([&] { return count() >= 10; }, 60));
        ExpectUpdatesAndPlays(kRoot, session++);
        const auto atEnd = count();
        ASSERT_TRUE(KyrTestWaitUntil([&] { return count() >= atEnd + 10; }, 60));
        EXPECT_EQ(ReadText(log), KyrTestNumberedLines(appender->Release()));
        char mark[8] = {};
        EXPECT_EQ(getxattr(log.c_str(), "user.kyr", mark, sizeof(mark)), 4);
        EXPECT_STREQ(mark, "hers");
    }
}

// Someone watches 2,000 files in a kept folder of an install everyone could write and opens each for
// writing the moment root's grant changes it: the stranger his own files, a member (whom the grant
// lets write) files everyone could write. Root's start is ended by no signal: it finishes, updates
// and plays, and nothing of the folder is left an outsider's to change.
TEST_F(KyrUcOutsiderScenarioTest, OpeningFilesAsRootsGrantMeetsThemEndsNotRootsStart)
{
    PublishAndStart();
    PrepareInstall();
    constexpr int kFiles = 2000;
    const std::string ready = m_marker + "/watching";
    struct SWatched
    {
        SKyrTestUser opener;
        uid_t owner;
        std::string folder;
    };
    const SWatched watched[] = {{KYR_TEST_STRANGER, KYR_TEST_STRANGER.m_uid, m_root + "/USER/His"},
                                {KYR_TEST_MEMBER, 0, m_root + "/USER/Shared"}};
    std::vector<std::unique_ptr<CKyrTestRepeater>> openers;
    for (const SWatched& w : watched) {
        fs::create_directories(w.folder);
        for (int i = 0; i < kFiles; ++i) {
            const std::string file = w.folder + "/" + std::to_string(i);
            std::ofstream(file) << i;
            ASSERT_EQ(chown(file.c_str(), w.owner, w.owner), 0);
        }
        ASSERT_EQ(chown(w.folder.c_str(), w.owner, w.owner), 0);
    }
    Command("chmod -R 777 '" + m_root + "'");
    for (const SWatched& w : watched) {
        fs::remove(ready);
        openers.push_back(KyrTestOpenWhenChanged(w.opener, w.folder, ready));
        ASSERT_TRUE(KyrTestWaitUntil([&] { return fs::exists(ready); }, 60));
    }
    ExpectUpdatesAndPlays(kRoot, 9081);
    for (auto& opener : openers)
        EXPECT_GT(opener->Release(), 0);
    SKyrFolderSharing sharing;
    ASSERT_TRUE(KyrSharingOfPath(m_root, sharing));
    CKyrFolderTrust trust(sharing, false);
    SKyrFoundEntries found;
    ASSERT_TRUE(KyrFindOutsiders(m_root, trust, found));
    EXPECT_EQ(found.m_paths.m_count, 0u) << found.m_paths.Names();
}

} // namespace
