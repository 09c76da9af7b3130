// The launcher program `start` run by root in an install folder, as the README recommends (run as
// root to make the grant, play as a player), and then by the players: whoever could update the
// folder before root's run still can after it.
// - Root's check of the game client before it starts the game keeps the players' read and run of
//   it, whatever mode its installer left: a member updates afterwards, and still may not write it.
// - In a folder of a player outside group users, what root's first run makes stays that player's to
//   update.
// - A member kept out by a read lock on an older launcher's lock file is told that a start as root
//   mends it (and not that a game file is in use); root's start does, and the member updates.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <memory>

#include "Platform/KyrFolderAccess.h"

namespace {

using namespace KyrUcUsersScenario;

// What the language file says of a game file in use, in both of its languages.
constexpr const char* kFileInUse[] = {"A game file is in use or write-protected.",
                                      "Eine Spieldatei ist in Benutzung oder schreibgesch\u00fctzt."};

class KyrUcAfterRootScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    // A run of the user's launcher in the install folder to its end: its exit code, its output in text.
    int RunAs(const SKyrTestUser& user, int64_t session, std::string& text)
    {
        CKyrTestStartRun run;
        if (!run.Spawn(m_root, "./start", user, Environment(user, session)))
            return -1;
        const int exitCode = run.Finish();
        text = run.Text();
        return exitCode;
    }
    // A run that updates the folder and starts the game.
    void ExpectUpdatesAndPlays(const SKyrTestUser& user, int64_t session)
    {
        std::string text;
        EXPECT_EQ(RunAs(user, session, text), 0) << text;
        EXPECT_NE(text.find(kFinished), std::string::npos) << text;
        EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
        ExpectFolderEqualsBuild();
    }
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

} // namespace
