// The launcher program `start` in the terminal on an install folder that a player outside group users
// shares with the group by its mode bits (mode 2775, group users), never run as root: what one
// player's launcher makes there stays every sharer's to update whatever the umask, a start that the
// lock refuses leaves the folder as it found it, and a run whose log cannot go where it belongs says
// where it went.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <grp.h>
#include <sys/stat.h>

#include "tests/Support/KyrTestEntries.h"

namespace {

using namespace KyrUcUsersScenario;

class KyrUcSharedFolderScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    // How many logs below LogBackups each user owns.
    std::map<uid_t, int> LogOwners() const
    {
        std::map<uid_t, int> owners;
        for (const auto& entry : fs::directory_iterator(m_root + "/LogBackups")) {
            struct stat st;
            if (entry.path().extension() == ".log" && lstat(entry.path().c_str(), &st) == 0)
                ++owners[st.st_uid];
        }
        return owners;
    }
};

// The player's installer left the folder shared (2775, group users, every folder alike) without the
// game's folder, which the player's launcher makes under the usual umask 022. A member who starts
// first is refused (no lock file of the player's stands yet) and told that root's start mends it,
// and her run makes nothing there (no log, no profile). The player's update then keeps its log and
// profile; a member's update of a file of the folder the player's launcher made finishes. With a
// LogBackups the player may not write, the player's run says where its log went.
TEST_F(KyrUcSharedFolderScenarioTest, WhatOnePlayersLauncherMakesThereStaysEverySharers)
{
    PublishAndStart();
    PrepareInstall();
    fs::remove_all(m_root + "/Game");
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    std::string output;
    ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":" +
                                    std::to_string(users->gr_gid) + " '" + m_root + "' && find '" + m_root +
                                    "' -type d -exec chmod 2775 {} + 2>&1",
                                output),
              0)
        << output;
    const mode_t umaskBefore = umask(022);

    const auto before = KyrTestSnapshot(m_root);
    std::string text;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 9601, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: the install folder's lock cannot be asked: its file " +
                        LockPath() +
                        " is missing; only a launcher of root or of the folder's owner may make it; starting the "
                        "launcher there once as root mends this."),
              std::string::npos)
        << text;
    EXPECT_EQ(KyrTestSnapshot(m_root), before);

    ExpectUpdatesAndPlays(KYR_TEST_VICTIM, 9602);
    EXPECT_EQ(LogOwners(), (std::map<uid_t, int>{{KYR_TEST_VICTIM.m_uid, 1}}));
    struct stat profile;
    ASSERT_EQ(lstat((m_root + "/USER/Profiles/default/attributes.xml").c_str(), &profile), 0);
    EXPECT_EQ(profile.st_uid, KYR_TEST_VICTIM.m_uid);

    fs::remove(m_root + "/Game/data.pak");
    ExpectUpdatesAndPlays(KYR_TEST_MEMBER, 9603);
    EXPECT_EQ(LogOwners(), (std::map<uid_t, int>{{KYR_TEST_VICTIM.m_uid, 1}, {KYR_TEST_MEMBER.m_uid, 1}}));
    EXPECT_EQ(Logs().find("Failed to save"), std::string::npos);

    // LogBackups as an older launcher of a member's left it: hers, closed to the player.
    ASSERT_EQ(chown((m_root + "/LogBackups").c_str(), KYR_TEST_MEMBER.m_uid, users->gr_gid), 0);
    ASSERT_EQ(chmod((m_root + "/LogBackups").c_str(), 02755), 0);
    EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 0, text), 2) << text;
    EXPECT_NE(text.find("No login"), std::string::npos) << text;
    const size_t said = text.find("Warning: this run's log cannot be kept in " + m_root + "/LogBackups (");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_NE(text.find("); it is kept in " + UserFolder(KYR_TEST_VICTIM) + "/run/logs/start_", said), std::string::npos)
        << text;
    EXPECT_EQ(Count(text, "this run's log cannot be kept"), 1) << text;
    umask(umaskBefore);
}

} // namespace
