// A program file held for a start as root in a folder that a member of group users may write: a
// writer the member holds is refused, the file is the process's own afterwards, and what starts is
// the file that was held, whatever the member put at its path since. What cannot be held safely (a
// link, a pipe, a file with a second name, a path that leaves the folder) is refused without a
// change and without blocking.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Platform/CKyrOwnedProgram.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrWaitable.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestMember.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

void WriteScript(const std::string& path, const std::string& body)
{
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
}

class CKyrOwnedProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = CKyrTestMember::WhyImpossible();
        if (!why.empty())
            GTEST_SKIP() << why;
        m_top = KyrTestEnv().RootFolderPath();
        m_folder = m_top + "/install";
        fs::create_directories(m_folder + "/bin");
        // The member reaches the folder; the grant lets it write there, as a player's group may.
        fs::permissions(m_top, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        WriteScript(m_folder + "/bin/prog", "id -u > '" + m_top + "/ran'");
        ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
    }
    void TearDown() override { m_member.Release(); }

    // Opens the member's own descriptor for writing on the path and keeps it: "held", or the errno.
    bool HoldForWriting(const std::string& path, std::string& result)
    {
        return m_member.Run(
            [path] {
                const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                return fd >= 0 ? std::string("held") : std::to_string(errno);
            },
            result, true);
    }

    std::string m_top;
    std::string m_folder;
    CKyrTestMember m_member;
};

TEST_F(CKyrOwnedProgramTest, AWriterIsRefusedAndWhatStartsIsTheFileThatWasHeld)
{
    std::string held;
    ASSERT_TRUE(HoldForWriting(m_folder + "/bin/prog", held));
    ASSERT_EQ(held, "held");

    CKyrOwnedProgram program;
    ASSERT_TRUE(program.Open(m_folder, "bin\\prog")) << program.Why();
    EXPECT_FALSE(program.Own());
    EXPECT_EQ(program.Why(), "another process holds it open for writing");
    EXPECT_EQ(KyrGetLastError(), ERROR_SHARING_VIOLATION);
    // The file is root's already: the member opens it for writing no more.
    struct stat st;
    ASSERT_EQ(stat((m_folder + "/bin/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::string again;
    ASSERT_TRUE(m_member.Run([&] { return std::to_string(open((m_folder + "/bin/prog").c_str(), O_RDWR) >= 0 ? 0 : errno); },
                             again));
    EXPECT_EQ(again, std::to_string(EACCES));

    // Once the member lets go, the file is held.
    m_member.Release();
    ASSERT_TRUE(program.Own()) << program.Why();
    EXPECT_EQ(program.GetSize(), static_cast<int64_t>(fs::file_size(m_folder + "/bin/prog")));

    // The member swaps the folder on the path and plants its own program where the held one was.
    std::string swapped;
    ASSERT_TRUE(m_member.Run(
        [&] {
            std::error_code error;
            fs::rename(m_folder + "/bin", m_folder + "/bin.old", error);
            fs::create_directories(m_folder + "/bin", error);
            std::ofstream(m_folder + "/bin/prog") << "#!/bin/sh\ntouch '" << m_folder << "/canary'\n";
            fs::permissions(m_folder + "/bin/prog", fs::perms::owner_all, error);
            return error ? error.message() : std::string("swapped");
        },
        swapped));
    ASSERT_EQ(swapped, "swapped");

    DWORD pid = 0;
    HANDLE process = program.Start({m_folder + "/bin/prog"}, m_folder, &pid);
    ASSERT_NE(process, nullptr) << KyrDescribeLastError();
    EXPECT_EQ(KyrWaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    KyrCloseHandle(process);
    EXPECT_EQ(ReadText(m_top + "/ran"), "0");
}

// Made root's own, a program stays the players' to read and run, whatever mode its installer left:
// the folder's owner (outside the group) and the members of the group the folder is shared with (by
// a grant, or by the folder's mode bits) read and run it, nobody but root writes it, and others keep
// what the mode gave them.
TEST_F(CKyrOwnedProgramTest, ThePlayersOfTheFolderKeepReadingAndRunningAProgramRootOwns)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER, KYR_TEST_VICTIM}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    struct SCase
    {
        const char* name;
        bool granted; // else shared by its mode bits: the group users may change it
        mode_t mode;  // as the installer left the program
        const char* member;
        const char* owner;
        const char* stranger;
    };
    const SCase cases[] = {
        {"granted, 0750", true, 0750, "rx", "rx", "-"},
        {"granted, 0700", true, 0700, "rx", "rx", "-"},
        {"granted, 0755", true, 0755, "rx", "rx", "rx"},
        {"granted, 0640, not a program", true, 0640, "r", "r", "-"},
        {"shared by the mode bits, 0750", false, 0750, "rx", "rx", "-"},
    };
    const std::string program = m_folder + "/bin/game";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder + "/bin");
        WriteScript(program, "true");
        ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
        ASSERT_EQ(chown(m_folder.c_str(), KYR_TEST_VICTIM.m_uid, c.granted ? KYR_TEST_VICTIM.m_uid : users->gr_gid), 0);
        if (c.granted) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        } else {
            ASSERT_EQ(chmod(m_folder.c_str(), 0775), 0);
        }
        CKyrOwnedProgram owned;
        ASSERT_TRUE(owned.Open(m_folder, "bin/game") && owned.Own()) << owned.Why();
        struct stat st;
        ASSERT_EQ(stat(program.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, program), c.member);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, program), c.owner);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, program), c.stranger);
    }
}

// A program image started from its descriptor keeps its own name as the process's name (tools find a
// launcher by it), not the descriptor's number.
TEST_F(CKyrOwnedProgramTest, AProgramStartedFromItsDescriptorKeepsItsName)
{
    fs::copy_file("/bin/sh", m_folder + "/bin/shell");
    CKyrOwnedProgram program;
    ASSERT_TRUE(program.Open(m_folder, "bin/shell") && program.Own()) << program.Why();
    HANDLE process = program.Start({"shell", "-c", "cat /proc/$$/comm > '" + m_top + "/name'"}, std::string(), nullptr);
    ASSERT_NE(process, nullptr) << KyrDescribeLastError();
    EXPECT_EQ(KyrWaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    KyrCloseHandle(process);
    EXPECT_EQ(ReadText(m_top + "/name"), "shell");
    EXPECT_FALSE(fs::exists(m_folder + "/canary"));
}

TEST_F(CKyrOwnedProgramTest, WhatCannotBeHeldSafelyIsRefusedUnchangedAndWithoutBlocking)
{
    fs::create_directories(m_top + "/elsewhere");
    WriteScript(m_top + "/elsewhere/prog", "true");
    ASSERT_EQ(chown((m_top + "/elsewhere/prog").c_str(), m_member.Uid(), m_member.Uid()), 0);
    struct SCase
    {
        const char* name;
        std::function<void()> plant; // puts the entry at install/bin/x
        const char* relative;
        bool opens;      // Open succeeds, Own refuses
        const char* why;
    };
    const std::string x = m_folder + "/bin/x";
    const SCase cases[] = {
        {"a link to a program", [&] { fs::create_symlink(m_top + "/elsewhere/prog", x); }, "bin/x", false, "it is a link"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(x.c_str(), 0666), 0); }, "bin/x", false, "it is not a regular file"},
        {"a folder", [&] { fs::create_directories(x); }, "bin/x", false, "it is not a regular file"},
        {"a link on the way", [&] { fs::create_directory_symlink(m_top + "/elsewhere", m_folder + "/away"); }, "away/prog",
         false, "a link or \"..\" stands on its path"},
        {"a path out of the folder", [] {}, "bin/../../elsewhere/prog", false, "a link or \"..\" stands on its path"},
        {"a second name outside the folder", [&] { fs::create_hard_link(m_top + "/elsewhere/prog", x); }, "bin/x", true,
         "it has more than one name (a hard link may lie outside the folder)"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(x);
        fs::remove(m_folder + "/away");
        c.plant();
        CKyrOwnedProgram program;
        const bool opened = program.Open(m_folder, c.relative);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            EXPECT_FALSE(program.Own());
        }
        EXPECT_EQ(program.Why(), c.why);
        // The program elsewhere is still its owner's.
        struct stat st;
        ASSERT_EQ(stat((m_top + "/elsewhere/prog").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, m_member.Uid());
    }
}

// A member gives another player's file outside the folder (shared with her alone) the program's name
// and takes it away again, over and over, while the file at that name is opened and owned hundreds
// of times: the player's file is never taken, however the names change between the open and the
// look at the file.
TEST_F(CKyrOwnedProgramTest, ASecondNameAddedAndRemovedAroundTheOpenNeverHandsOverTheFileItNames)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_VICTIM}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    const std::string outside = m_top + "/elsewhere/secret";
    fs::create_directories(m_top + "/elsewhere");
    WriteScript(outside, "true");
    ASSERT_EQ(chown(outside.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    ASSERT_TRUE(KyrTestSetAccessList(outside, "u::rwx,g::---,o::---,m::rw-,user:" +
                                                  std::to_string(KYR_TEST_MEMBER.m_uid) + ":rw-"));
    const std::string name = m_folder + "/bin/x";
    const std::string before = KyrTestDescribeEntry(outside);

    CKyrTestRepeater flipper(KYR_TEST_MEMBER, [&] {
        if (link(outside.c_str(), name.c_str()) == 0)
            (void)unlink(name.c_str());
    });
    // The member may start late on a loaded machine: the rounds go on until a hundred opens met the
    // second name (bounded).
    int opened = 0;
    int owned = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 400 || (opened < 100 && std::chrono::steady_clock::now() < end); ++round) {
        CKyrOwnedProgram program;
        if (!program.Open(m_folder, "bin/x"))
            continue;
        ++opened;
        owned += program.Own() ? 1 : 0;
    }
    EXPECT_GT(flipper.Release(), 0) << "the member never ran";
    EXPECT_GE(opened, 100) << "too few opens met the second name";
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(KyrTestDescribeEntry(outside), before);
}

} // namespace
