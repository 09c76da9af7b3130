// The launcher program `start` in the terminal, run by a player on the install folder she shares with
// group users by its mode bits, against entries her update may not open or remove: a member's folder
// closed to her and a member's closed file at names of the build's files, and what the system keeps
// from every user (root's immutable entries) at names the build does not know. Her update goes on
// past each, and the log names each with its cause.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <regex>

#include "tests/Support/KyrTestKeptEntries.h"

namespace {

using namespace KyrUcUsersScenario;

class KyrUcKeptEntriesScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    // Runs the shell command in the install folder as the member; its status.
    std::string AsMember(const std::string& command)
    {
        std::string output;
        const std::string line = "cd '" + m_root + "' && " + command;
        if (!KyrTestRunAs(KYR_TEST_MEMBER, [&line] { return std::to_string(system(line.c_str())); }, output))
            return "the member's child failed";
        return output;
    }
    // The entries of the folder (relative to the install folder) named aside from name.
    std::vector<std::string> AsideOf(const std::string& folder, const std::string& name) const
    {
        std::vector<std::string> aside;
        const std::regex pattern(std::regex_replace(name, std::regex("\\."), "\\.") + "\\.[0-9a-f]{16}");
        for (const auto& entry : fs::directory_iterator(m_root + "/" + folder)) {
            if (std::regex_match(entry.path().filename().string(), pattern))
                aside.push_back(folder + "/" + entry.path().filename().string());
        }
        return aside;
    }
};

// A member puts a folder of hers closed to the player (mode 0700) in place of a data file of the
// build, and a file of hers closed to the player in place of another. The player's update moves the
// folder aside within its folder, downloads the file anew, finishes and starts the game, and its log
// names the folder moved aside. The clean-up then leaves the folder aside, naming it, this run and the
// next; once the member opens it, the player's next clean-up removes it.
TEST_F(KyrUcKeptEntriesScenarioTest, AMembersClosedEntriesAtNamesOfTheBuildStopNoUpdate)
{
    AddBuildFile("Game/pack00.bin", Content(200000, 7));
    PublishAndStart();
    PrepareInstall();
    ShareByModeBits();
    ASSERT_EQ(AsMember("rm Game/pack00.bin && mkdir Game/pack00.bin && echo hers > Game/pack00.bin/f && "
                       "chmod 700 Game/pack00.bin && echo mine > Game/data.pak && chmod 600 Game/data.pak"),
              "0");
    ASSERT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, m_root + "/Game/pack00.bin"), "-");
    ASSERT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, m_root + "/Game/data.pak"), "-");

    std::string aside;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::string text;
        EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 9701 + run, text), 0) << text;
        EXPECT_NE(text.find(kFinished), std::string::npos) << text;
        EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
        const std::vector<std::string> found = AsideOf("Game", "pack00.bin");
        ASSERT_EQ(found.size(), 1u);
        aside = found[0];
        const std::string logs = Logs();
        EXPECT_EQ(Count(logs, "The folder cannot be removed whole ("), 1) << logs;
        EXPECT_EQ(Count(logs, "The folder cannot be removed whole (Permission denied (error 5)); it is moved aside to " +
                                  m_root + "\\" +
                                  std::regex_replace(aside, std::regex("/"), "\\") +
                                  ", a name the game never reads. Path: " + m_root + "\\Game\\pack00.bin"),
                  1);
        EXPECT_EQ(Count(logs, "File may not be read by this user, it is downloaded anew. Path: " + m_root +
                                  "\\Game\\data.pak"),
                  1);
        EXPECT_EQ(Count(logs, "This user may not list what another user keeps from it, left alone: " + m_root + "\\" +
                                  std::regex_replace(aside, std::regex("/"), "\\")),
                  run + 1);
        EXPECT_EQ(logs.find("FILE_ERROR"), std::string::npos);
    }
    // Hers, aside, as she left it.
    struct stat st;
    ASSERT_EQ(lstat((m_root + "/" + aside).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, KYR_TEST_MEMBER.m_uid);
    EXPECT_EQ(ReadFile(m_root + "/" + aside + "/f"), std::vector<char>({'h', 'e', 'r', 's', '\n'}));

    ASSERT_EQ(AsMember("chmod 777 " + aside + " && chmod 666 " + aside + "/f"), "0");
    ExpectUpdatesAndPlays(KYR_TEST_VICTIM, 9703);
    EXPECT_TRUE(AsideOf("Game", "pack00.bin").empty());
}

// Root leaves entries at names the build does not know that the system keeps from every user: an
// immutable file, an append-only file, a file in an immutable folder; a member leaves a folder closed
// to the player beside them. The player's update leaves each and finishes; its log names root's with
// the system's cause and the member's as what another user keeps from the player.
TEST_F(KyrUcKeptEntriesScenarioTest, WhatTheSystemKeepsFromEveryUserIsNamedWithItsCause)
{
    PublishAndStart();
    PrepareInstall();
    fs::create_directories(m_root + "/Game/frozen");
    std::ofstream(m_root + "/Game/pinned.dat") << "root's";
    std::ofstream(m_root + "/Game/growing.dat") << "root's";
    std::ofstream(m_root + "/Game/frozen/inside.dat") << "root's";
    ShareByModeBits();
    ASSERT_EQ(AsMember("mkdir Game/hers && echo x > Game/hers/f && chmod 700 Game/hers"), "0");
    CKyrTestKeptEntries kept;
    for (const auto& [entry, flag] : {std::pair<const char*, int>{"Game/pinned.dat", FS_IMMUTABLE_FL},
                                      {"Game/growing.dat", FS_APPEND_FL}, {"Game/frozen", FS_IMMUTABLE_FL}}) {
        if (const std::string why = kept.Keep(m_root + "/" + entry, flag); !why.empty())
            GTEST_SKIP() << why;
    }

    std::string text;
    EXPECT_EQ(RunAs(KYR_TEST_VICTIM, 9711, text), 0) << text;
    EXPECT_NE(text.find(kFinished), std::string::npos) << text;
    EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
    const std::string logs = Logs();
    const std::string system = "The system does not let this user remove it (Operation not permitted (error 5): ";
    EXPECT_EQ(Count(logs, system + "the entry is immutable), left alone: " + m_root + "\\Game\\pinned.dat"), 1) << logs;
    EXPECT_EQ(Count(logs, system + "the entry is append-only), left alone: " + m_root + "\\Game\\growing.dat"), 1);
    EXPECT_EQ(Count(logs, system + "its folder is immutable), left alone: " + m_root + "\\Game\\frozen\\inside.dat"), 1);
    EXPECT_EQ(Count(logs, "This user may not list what another user keeps from it, left alone: " + m_root +
                              "\\Game\\hers"),
              1);
    EXPECT_EQ(Count(logs, "another user keeps"), 1);
    EXPECT_EQ(logs.find("FILE_ERROR"), std::string::npos);
    EXPECT_EQ(ReadFile(m_root + "/Game/growing.dat"), std::vector<char>({'r', 'o', 'o', 't', '\'', 's'}));
    kept.Release();
    for (const char* entry : {"Game/pinned.dat", "Game/growing.dat", "Game/frozen", "Game/hers"})
        fs::remove_all(m_root + "/" + entry);
    ExpectFolderEqualsBuild();
}

} // namespace
