// The launcher program `start` run by root in an install folder, as the README recommends (run as
// root to make the grant, play as a player), and then by the players: whoever could update the
// folder before root's run still can after it.
// - Root's check of the game client before it starts the game keeps the players' read and run of
//   it, whatever mode its installer left: a member updates afterwards, and still may not write it.
// - In a folder of a player outside group users, what root's first run makes stays that player's to
//   update.
// - A member kept out by a read lock on an older launcher's lock file is told that a start as root
//   mends it (and not that a game file is in use); root's start does, and the member updates. So is
//   the folder's owner outside the group, a member kept out by an older lock file of root's in a
//   folder shared by its mode bits, and a user the folder is shared with by a named entry. In a folder
//   of root's that everyone may write, root's first start lets in only the group, and leaves a user
//   outside it nothing to change there (a fast login, which makes no grant, refuses to go on).
// - Root's grant leaves a second name of a file outside the folder as it is.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <fcntl.h>
#include <grp.h>

#include <memory>

#include <acl/libacl.h>
#include <sys/acl.h>

#include "Platform/KyrFolderAccess.h"
#include "tests/Support/KyrTestEntries.h"

namespace {

using namespace KyrUcUsersScenario;

// What the language file says of a game file in use, in both of its languages.
constexpr const char* kFileInUse[] = {"A game file is in use or write-protected.",
                                      "Eine Spieldatei ist in Benutzung oder schreibgesch\u00fctzt."};

class KyrUcAfterRootScenarioTest : public CKyrUcUsersScenarioTest
{
};

// The whole build in a folder of root's, its game clients left at mode 0750 by the installer: root's
// start updates nothing, makes the game client its own and plays; a member's update afterwards (a
// data file gone) reads the game client in its check, finishes and plays, and still may not write
// the game client.
TEST_F(KyrUcAfterRootScenarioTest, AMemberUpdatesAfterRootPlayedAGameClientOfMode0750)
{
    PublishAndStart();
    PrepareInstall();
    fs::copy_file(m_build + "/Game/data.pak", m_root + "/Game/data.pak");
    for (const std::string& game : KyrUpdToolGameClientFiles())
        fs::permissions(m_root + "/" + game, fs::perms(0750));
    ExpectUpdatesAndPlays(kRoot, 7501);

    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 7502);
    // The game client the settings name, which root made its own.
    const std::string game = m_root + "/" + KyrUpdToolGameClientFiles()[1];
    struct stat owned;
    ASSERT_EQ(stat(game.c_str(), &owned), 0);
    EXPECT_EQ(owned.st_uid, 0u);
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, game), "rx");
}

// A folder of a player in no group, one folder of the build missing: root's first start grants the
// folder and makes that folder; the player's update afterwards (a file of that folder gone) finishes
// and plays.
TEST_F(KyrUcAfterRootScenarioTest, AFolderOwnerOutsideTheGroupUpdatesWhatRootsFirstRunMade)
{
    PublishAndStart();
    PrepareInstall();
    fs::remove_all(m_root + "/Game");
    std::string output;
    ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":" +
                                    std::to_string(KYR_TEST_VICTIM.m_uid) + " '" + m_root + "' 2>&1",
                                output),
              0)
        << output;
    ExpectUpdatesAndPlays(kRoot, 7511);
    struct stat made;
    ASSERT_EQ(stat((m_root + "/Game").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, 0u);

    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_VICTIM, 7512);
}

// An older launcher's lock file, root's and readable by everyone, in a folder root granted, with a
// read lock a stranger holds on it: a member's start is refused with that cause and is told that a
// start as root mends it, no word of a game file in use; the stranger's own start, which root's start
// would not let in, is not told so. Root's start replaces the file and updates; the member then
// updates.
TEST_F(KyrUcAfterRootScenarioTest, AMemberKeptOutByAReadLockIsToldThatRootsStartMendsIt)
{
    PublishAndStart();
    PrepareInstall();
    fs::create_directories(m_root + "/KyrTools");
    const std::string lock = LockPath();
    std::ofstream(lock).close();
    fs::permissions(lock, fs::perms(0644));
    // As root's earlier start left it: the group may change the folder and the file.
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    std::string error;
    std::unique_ptr<CKyrTestHolder> planted = KyrTestPlant(lock, EKyrTestPlant::READ_LOCK, error);
    ASSERT_EQ(error, "");
    const int connections = m_server.Connections();
    const std::string mends = "; starting the launcher there once as root mends this.";

    std::string member;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 7521, member), 2);
    EXPECT_NE(member.find("The launcher could not start: the install folder's lock cannot be taken: no launcher holds "
                          "it, but another process's read lock stands on its file " +
                          lock + "; only a launcher of root or of the folder's owner may replace it" + mends),
              std::string::npos)
        << member;
    for (const char* inUse : kFileInUse)
        EXPECT_EQ(member.find(inUse), std::string::npos) << member;
    std::string stranger;
    EXPECT_EQ(RunAs(KYR_TEST_STRANGER, 7522, stranger), 2);
    EXPECT_NE(stranger.find("The launcher could not start: "), std::string::npos) << stranger;
    EXPECT_EQ(stranger.find(mends), std::string::npos) << stranger;
    EXPECT_EQ(m_server.Connections(), connections);

    ExpectUpdatesAndPlays(kRoot, 7523);
    EXPECT_EQ(Count(Logs(), "The install folder's lock was replaced by a new one (a read lock that no launcher holds "
                            "kept it)"),
              1);
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 7524);
}

// Users whom root's start lets in are told so when they are refused: the folder's owner outside the
// group, kept out by an older lock file of root's that only root may write, in root's folder of the
// launcher's tools where the owner may not make its own; a member, in a folder of root's that the
// group may change by its mode bits, kept out by such a file; and a user the folder is shared with by
// a named entry of its list, who finds no lock file yet. Root's start (no login: it ends at the
// login) mends it, renewing the older file for those it kept out: each user's start then gets past
// the lock to the login.
TEST_F(KyrUcAfterRootScenarioTest, WhoseRefusalRootsStartMendsIsToldSo)
{
    PublishAndStart();
    const std::string mends = "; starting the launcher there once as root mends this.";
    const std::string renewed = "The install folder's lock was replaced by a new one (nobody held it, and it was not "
                                "of the shape this launcher makes";
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    struct SCase
    {
        const char* name;
        SKyrTestUser user;
        std::string refusal;
        bool renews; // root's start renews an older lock file
    };
    const SCase cases[] = {
        {"the folder's owner outside the group", KYR_TEST_VICTIM,
         "The launcher could not start: the install folder " + m_root +
             " is not this user's to update: no launcher holds its lock, and this user may not take it",
         true},
        {"a member, in root's folder that the group may change by its mode bits", KYR_TEST_MEMBER,
         "The launcher could not start: the install folder's lock cannot be asked: this user may not open its file " +
             LockPath(),
         true},
        {"a user named in the folder's list", KYR_TEST_STRANGER,
         "The launcher could not start: the install folder's lock cannot be asked: its file " + LockPath() +
             " is missing; only a launcher of root or of the folder's owner may make it",
         false},
    };
    int64_t session = 7530;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareInstall();
        if (c.user.m_uid == KYR_TEST_MEMBER.m_uid) {
            ASSERT_EQ(chown(m_root.c_str(), 0, users->gr_gid), 0);
            ASSERT_EQ(chmod(m_root.c_str(), 02775), 0);
        } else {
            ASSERT_EQ(chown(m_root.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
        }
        if (c.renews) {
            std::ofstream(LockPath()).close();
            fs::permissions(LockPath(), fs::perms(c.user.m_uid == KYR_TEST_MEMBER.m_uid ? 0600 : 0644));
        }
        if (c.user.m_uid == KYR_TEST_STRANGER.m_uid) {
            acl_t acl = acl_from_text(
                ("u::rwx,g::r-x,o::r-x,m::rwx,user:" + std::to_string(KYR_TEST_STRANGER.m_uid) + ":rwx").c_str());
            ASSERT_NE(acl, nullptr);
            EXPECT_EQ(acl_set_file(m_root.c_str(), ACL_TYPE_ACCESS, acl), 0);
            acl_free(acl);
        }
        std::string text;
        EXPECT_EQ(RunAs(c.user, ++session, text), 2) << text;
        EXPECT_NE(text.find(c.refusal + mends), std::string::npos) << text;
        EXPECT_EQ(RunAs(kRoot, 0, text), 2) << text;
        EXPECT_NE(text.find("No login"), std::string::npos) << text;
        EXPECT_EQ(Count(Logs(), renewed), c.renews ? 1 : 0);
        EXPECT_EQ(RunAs(c.user, 0, text), 2) << text;
        EXPECT_NE(text.find("No login"), std::string::npos) << text;
        EXPECT_EQ(text.find("The launcher could not start"), std::string::npos) << text;
    }
}

// A folder of root's that everyone may write and that nobody granted: only root's lock files count
// there, and none stands yet, so every player is refused; a member is told that root's start mends
// it, a user outside the group is not. After root's first start the member gets past the lock, and
// the user outside the group is still refused, without that word.
TEST_F(KyrUcAfterRootScenarioTest, AFolderOfRootsThatEveryoneMayWriteLetsInOnlyTheGroupAfterRootsStart)
{
    PublishAndStart();
    PrepareInstall();
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    const std::string mends = "; starting the launcher there once as root mends this.";
    const std::string missing = "The launcher could not start: the install folder's lock cannot be asked: its file " +
                                LockPath() + " is missing; only a launcher of root or of the folder's owner may make it";
    std::string text;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 0, text), 2) << text;
    EXPECT_NE(text.find(missing + mends), std::string::npos) << text;
    EXPECT_EQ(RunAs(KYR_TEST_STRANGER, 0, text), 2) << text;
    EXPECT_NE(text.find(missing + "."), std::string::npos) << text;

    EXPECT_EQ(RunAs(kRoot, 0, text), 2) << text;
    EXPECT_NE(text.find("No login"), std::string::npos) << text;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 0, text), 2) << text;
    EXPECT_NE(text.find("No login"), std::string::npos) << text;
    EXPECT_EQ(text.find("The launcher could not start"), std::string::npos) << text;
    EXPECT_EQ(RunAs(KYR_TEST_STRANGER, 0, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: the install folder's lock cannot be asked: this user may not "
                        "open its file " +
                        LockPath() + "."),
              std::string::npos)
        << text;
}

// A folder of root's that everyone may write and that nobody granted. Root's fast login, which makes
// no grant, refuses to go on there, saying why and what to do, and leaves the folder as it was.
// Root's start warns that every local user may change the folder, takes that away with its grant,
// updates and plays; a member updates and plays after it. Then a user outside the group can neither
// rename nor replace start, start.xml or anything the launchers made (root's and the member's), nor
// write any of it, nor make anything new there.
TEST_F(KyrUcAfterRootScenarioTest, RootsStartLeavesAFolderEveryoneCouldWriteToTheSharingAlone)
{
    PublishAndStart();
    PrepareInstall();
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    const std::string settings = m_root + "/start.xml";
    ASSERT_TRUE(KyrUpdToolWriteLauncherSettings(settings, {{"Fast login mode", "TRUE"}}));
    const std::string before = KyrTestDescribeEntry(m_root);
    std::string text;
    EXPECT_EQ(RunAs(kRoot, 7601, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: every local user may change the install folder " + m_root +
                        ", and a fast login makes no grant that would take that away; take everyone's write from it "
                        "(chmod o-w '" +
                        m_root + "') and start again."),
              std::string::npos)
        << text;
    EXPECT_EQ(KyrTestDescribeEntry(m_root), before);

    fs::copy_file(m_build + "/start.xml", settings, fs::copy_options::overwrite_existing);
    EXPECT_EQ(RunAs(kRoot, 7602, text), 0) << text;
    EXPECT_NE(text.find("Warning: every local user may change this folder, start.xml and start itself included, so "
                        "this run as root trusts every one of them; run as root to make the grant, play as a player."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(kFinished), std::string::npos) << text;
    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 7603);

    std::vector<std::string> entries{m_root};
    for (const auto& entry : fs::recursive_directory_iterator(m_root))
        entries.push_back(entry.path().string());
    ASSERT_GT(entries.size(), 10u);
    // What of it the stranger could do, one line an entry and deed (none may succeed).
    std::string done;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_STRANGER, [&] {
        std::string deeds;
        for (const std::string& path : entries) {
            if (rename(path.c_str(), (path + ".moved").c_str()) == 0)
                deeds += "renamed " + path + "\n";
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                const std::string made = path + "/made-by-the-stranger";
                const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    close(fd);
                    deeds += "made " + made + "\n";
                }
            } else if (const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                close(fd);
                deeds += "opened for writing " + path + "\n";
            }
        }
        return deeds;
    }, done));
    EXPECT_EQ(done, "");
}

// A member gives a file outside every install folder that she may read and write (a player's private
// file, shared with her alone) a second name in the folder root granted before; root's start (which
// grants the folder again) leaves that file's access list and mode as they were. The file is a player's
// the folder is not shared with, so its name in the folder goes (the file keeps its own), and the log
// names it.
TEST_F(KyrUcAfterRootScenarioTest, RootsGrantLeavesASecondNameOfAFileOutsideTheFolderAsItIs)
{
    PublishAndStart();
    PrepareInstall();
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    const std::string outside = UserFolder(KYR_TEST_VICTIM) + "/secret";
    std::ofstream(outside) << "the player's own";
    ASSERT_EQ(chown(outside.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    acl_t shared = acl_from_text(("u::rw-,g::---,o::---,m::rw-,user:" + std::to_string(KYR_TEST_MEMBER.m_uid) + ":rw-").c_str());
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(acl_set_file(outside.c_str(), ACL_TYPE_ACCESS, shared), 0);
    acl_free(shared);
    const std::string linked = m_root + "/Game/secret";
    std::string made;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&] { return std::to_string(link(outside.c_str(), linked.c_str())); },
                             made));
    ASSERT_EQ(made, "0");
    const std::string before = KyrTestDescribeEntry(outside);

    std::string text;
    EXPECT_EQ(RunAs(kRoot, 0, text), 2) << text;
    EXPECT_NE(text.find("No login"), std::string::npos) << text;
    EXPECT_EQ(KyrTestDescribeEntry(outside), before);
    EXPECT_EQ(Count(Logs(), "Files of the install folder with more than one name, of users it is not shared with, lost "
                            "their names in the folder (their other names keep them) (1): " +
                                linked),
              1);
    EXPECT_FALSE(fs::exists(linked));
}

} // namespace
