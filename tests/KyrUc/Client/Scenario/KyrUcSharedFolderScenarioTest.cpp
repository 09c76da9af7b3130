// The launcher program `start` in the terminal on an install folder that a player outside group users
// shares with the group by its mode bits (mode 2775, group users), or with another user by name in its
// access list, never run as root: what one player's launcher makes there stays every sharer's to
// update, and to run where it is a program, whatever the umask; a start that the lock refuses leaves
// the folder as it found it, and a run whose log cannot go where it belongs says where it went. The
// player's start replaces a folder a member put in place of the launcher's tools, and goes on past
// what a member keeps closed to it.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include "tests/Support/KyrTestEntries.h"

namespace {

using namespace KyrUcUsersScenario;

class KyrUcSharedFolderScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    // The install folder as its owner (the player, outside group users) shares it with the member by
    // name: the player's, mode 0755, each folder with an entry for the member in its access list.
    void ShareByName()
    {
        std::string output;
        ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":" +
                                        std::to_string(KYR_TEST_VICTIM.m_uid) + " '" + m_root + "' 2>&1",
                                    output),
                  0)
            << output;
        const std::string text = "u::rwx,g::r-x,o::r-x,m::rwx,u:" + std::to_string(KYR_TEST_MEMBER.m_uid) + ":rwx";
        acl_t acl = acl_from_text(text.c_str());
        ASSERT_NE(acl, nullptr);
        std::vector<fs::path> folders{m_root};
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            if (entry.is_directory() && !entry.is_symlink())
                folders.push_back(entry.path());
        }
        for (const fs::path& folder : folders)
            EXPECT_EQ(acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl), 0) << folder;
        acl_free(acl);
    }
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
// LogBackups everyone may write, the player's run says where its log went; with the member's own
// LogBackups shared as her launcher makes it, the player's log goes there.
TEST_F(KyrUcSharedFolderScenarioTest, WhatOnePlayersLauncherMakesThereStaysEverySharers)
{
    PublishAndStart();
    PrepareInstall();
    fs::remove_all(m_root + "/Game");
    ShareByModeBits();
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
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

    // LogBackups as a member's launcher could leave it: hers, everyone's to write, with an inherited
    // list that opens what is made there to the stranger. The player's log goes to its own state
    // folder, which outlives the login.
    const std::string backups = m_root + "/LogBackups";
    ASSERT_EQ(chown(backups.c_str(), KYR_TEST_MEMBER.m_uid, users->gr_gid), 0);
    ASSERT_EQ(chmod(backups.c_str(), 02777), 0);
    acl_t inherited = acl_from_text(("u::rwx,g::rwx,o::rwx,m::rwx,u:" + std::to_string(KYR_TEST_STRANGER.m_uid) + ":rw-").c_str());
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(acl_set_file(backups.c_str(), ACL_TYPE_DEFAULT, inherited), 0);
    acl_free(inherited);
    const auto backupsBefore = KyrTestSnapshot(backups);
    EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 0, text), 2) << text;
    EXPECT_NE(text.find("No login"), std::string::npos) << text;
    const size_t said = text.find("Warning: this run's log cannot be kept in " + backups +
                                  " (every local user may write it, not only those the install folder is shared with");
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_NE(text.find("); it is kept in " + UserFolder(KYR_TEST_VICTIM) + "/state/logs/start_", said),
              std::string::npos)
        << text;
    EXPECT_EQ(Count(text, "this run's log cannot be kept"), 1) << text;
    EXPECT_EQ(KyrTestSnapshot(backups), backupsBefore);

    // As her launcher makes it: the group's and, by name, the folder owner's.
    ASSERT_EQ(chmod(backups.c_str(), 02775), 0);
    ASSERT_EQ(acl_delete_def_file(backups.c_str()), 0);
    ASSERT_TRUE(KyrTestSetAccessList(backups, "u::rwx,g::rwx,o::r-x,m::rwx,u:" + std::to_string(KYR_TEST_VICTIM.m_uid) +
                                                  ":rwx"));
    EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 0, text), 2) << text;
    EXPECT_EQ(text.find("this run's log cannot be kept"), std::string::npos) << text;
    EXPECT_EQ(LogOwners(), (std::map<uid_t, int>{{KYR_TEST_VICTIM.m_uid, 2}, {KYR_TEST_MEMBER.m_uid, 1}}));
    umask(umaskBefore);
}

// A member puts a copy of hers of the launcher's tools in their place in the player's shared folder
// (the player's she moves aside), with a link in it to a folder of the player's elsewhere: a member's
// start is told that this folder counts for nothing and that root's start mends it. The player's start
// moves it aside and makes the folder anew, updates and plays, and so does its next start: hers stays
// aside as far as she closed it to the player, as do twelve more of hers named as the lock names what
// it moves aside (the log names the first eight each time and counts the rest), the player's folder
// elsewhere is as it was, and the lock's folder is the player's.
TEST_F(KyrUcSharedFolderScenarioTest, ThePlayersStartReplacesAToolsFolderAMemberPutInItsPlace)
{
    PublishAndStart();
    PrepareInstall();
    ShareByModeBits();
    const std::string saved = UserFolder(KYR_TEST_VICTIM) + "/saved";
    fs::create_directories(saved);
    std::ofstream(saved + "/game.sav") << "the player's own";
    ASSERT_EQ(chown(saved.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    ASSERT_EQ(chown((saved + "/game.sav").c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    const auto before = KyrTestSnapshot(saved);
    std::string output;
    const std::string command = "cd '" + m_root + "' && cp -r KyrTools KyrTools.mine && mv KyrTools KyrTools.old && "
                                "mv KyrTools.mine KyrTools && echo mine > KyrTools/mine && ln -s '" + saved +
                                "' KyrTools/saved && "
                                // Twelve more folders named as the lock names what it moves aside,
                                // each closed to the player.
                                "for i in $(seq 1 12); do d=KyrTools.$(printf %016x $i); mkdir -p $d/closed && "
                                "echo x > $d/closed/f && chmod 755 $d/closed || exit 1; done";
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); }, output));
    ASSERT_EQ(output, "0");

    std::string text;
    EXPECT_EQ(RunAs(KYR_TEST_MEMBER, 9611, text), 2) << text;
    EXPECT_NE(text.find("The launcher could not start: the install folder's lock cannot be asked: the folder of its "
                        "file " +
                        LockPath() + " is user " + std::to_string(KYR_TEST_MEMBER.m_uid) +
                        "'s, which counts for nothing here; only a launcher of root or of the folder's owner may "
                        "replace it; starting the launcher there once as root mends this."),
              std::string::npos)
        << text;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 9612 + run, text), 0) << text;
        EXPECT_NE(text.find(kFinished), std::string::npos) << text;
        EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
    }
    // Said once, and as it is: hers cannot be removed whole, so it is left.
    EXPECT_EQ(Count(Logs(), "The install folder's lock's folder was made anew"), 1);
    EXPECT_EQ(Count(Logs(), "The install folder's lock's folder was made anew (what stood there was no folder of "
                            "root's or of the folder's owner); what stood there is left: " +
                                m_root + "/KyrTools."),
              1);
    EXPECT_EQ(Count(Logs(), "what stood there is removed"), 0);
    struct stat tools;
    ASSERT_EQ(lstat((m_root + "/KyrTools").c_str(), &tools), 0);
    EXPECT_EQ(tools.st_uid, KYR_TEST_VICTIM.m_uid);
    EXPECT_EQ(KyrTestSnapshot(saved), before);
    // Hers stays aside, closed to the player, who went on without it (twice), and so do her twelve
    // others; the clean-up removed the player's that she moved aside. Each run's log names eight of
    // the thirteen and counts the rest.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(m_root)) {
        if (entry.path().filename().string().rfind("KyrTools.", 0) == 0 && !fs::exists(entry.path() / "closed"))
            aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(aside[0] / "mine"));
    EXPECT_TRUE(fs::is_symlink(aside[0] / "saved"));
    const std::string logs = Logs();
    EXPECT_EQ(Count(logs, "What the install folder's lock moved aside cannot be removed whole, left: " + m_root + "\\KyrTools."), 16);
    EXPECT_EQ(Count(logs, "5 more entries of the install folder were left alone as above, not named"), 2);
    for (const auto& entry : fs::directory_iterator(m_root)) {
        if (entry.path().filename().string().rfind("KyrTools.", 0) == 0)
            fs::remove_all(entry.path());
    }
    ExpectFolderEqualsBuild();
}

// What the player's launcher makes runnable in its shared folder (the installer, both game clients,
// each in a folder the launcher makes) every sharer may run: in a folder of mode 2775 of group users
// whose owner, the player, is outside the group (the folders it makes lose the set-group-id bit, which
// its log says once), and in a folder shared with the member by name. The member then updates the
// folder with a file removed, which runs the installer, and starts the game; the stranger may run them
// too, and write none of them.
TEST_F(KyrUcSharedFolderScenarioTest, EverySharerMayRunWhatThePlayersLauncherMakes)
{
    PublishAndStart();
    struct SCase
    {
        const char* name;
        bool byName;
        int groupLostLines; // of the player's run
    };
    const SCase cases[] = {{"mode 2775 of group users, the player outside it", false, 1},
                           {"shared with the member by name", true, 0}};
    const mode_t umaskBefore = umask(022);
    int64_t session = 9621;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareInstall();
        std::error_code error;
        for (const char* made : {"KyrTools/Bin32", "Bin32", "Bin64"})
            fs::remove_all(m_root + "/" + made, error);
        if (c.byName)
            ShareByName();
        else
            ShareByModeBits();
        ExpectUpdatesAndPlays(KYR_TEST_VICTIM, session++);
        EXPECT_EQ(Count(Logs(), "A folder made in the install folder cannot carry the install folder's group"),
                  c.groupLostLines);
        for (const std::string& program :
             {std::string(kInstaller), KyrUpdToolGameClientFiles()[0], KyrUpdToolGameClientFiles()[1]}) {
            SCOPED_TRACE(program);
            struct stat st;
            ASSERT_EQ(lstat((m_root + "/" + program).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, KYR_TEST_VICTIM.m_uid); // the player's launcher made it
            EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_root + "/" + program), "rwx");
            EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + "/" + program), "rx");
        }
        fs::remove(m_root + "/Game/data.pak");
        ExpectUpdatesAndPlays(KYR_TEST_MEMBER, session++);
    }
    umask(umaskBefore);
}

// A member keeps folders of hers in the player's shared folder at names the build does not know: one
// closed to the player, one the player may list but not change. Every update of the player's finishes
// and starts the game; the log names what it left, the run after it alike.
TEST_F(KyrUcSharedFolderScenarioTest, WhatAMemberKeepsFromThePlayerStopsNoUpdate)
{
    PublishAndStart();
    PrepareInstall();
    ShareByModeBits();
    std::string output;
    const std::string command = "cd '" + m_root + "' && mkdir -p Game/hers open && echo x > Game/hers/f && "
                                "echo y > open/f && chmod 700 Game/hers && chmod 755 open";
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); }, output));
    ASSERT_EQ(output, "0");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::string text;
        EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 9631 + run, text), 0) << text;
        EXPECT_NE(text.find(kFinished), std::string::npos) << text;
        EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
        const std::string logs = Logs();
        EXPECT_EQ(Count(logs, "This user may not list what another user keeps from it, left alone: " + m_root +
                                  "\\Game\\hers"),
                  run + 1);
        EXPECT_EQ(Count(logs, "This user may not remove what another user keeps from it, left alone: " + m_root +
                                  "\\open\\f"),
                  run + 1);
        EXPECT_EQ(logs.find("FILE_ERROR"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(m_root + "/Game/hers/f"));
    EXPECT_TRUE(fs::exists(m_root + "/open/f"));
    fs::remove_all(m_root + "/Game/hers");
    fs::remove_all(m_root + "/open");
    ExpectFolderEqualsBuild();
}

} // namespace
