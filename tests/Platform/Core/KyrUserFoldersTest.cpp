// The folders the launcher keeps per user (runtime folder, state folder, key file) follow the user's
// own home:
// HOME when it is that user's, else the user database's, never a fixed name in /tmp that another
// user can make first, and never a HOME inherited from another user.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>

#include "Platform/KyrProtectData.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/Registry/KyrUserHome.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"

namespace {

namespace fs = std::filesystem;

// What the user's process sees with the environment: home | runtime folder (or its problem) | key
// file | the runtime folder's mode and owner | the state folder (which the session's runtime folder
// does not move).
std::string Folders(const std::string& home, const std::string& xdg)
{
    unsetenv("KYR_RUNTIME_DIR");
    unsetenv("KYR_STATE_DIR");
    unsetenv("XDG_STATE_HOME");
    unsetenv("KYR_DPAPI_DIR");
    unsetenv("XDG_CONFIG_HOME");
    if (home.empty())
        unsetenv("HOME");
    else
        setenv("HOME", home.c_str(), 1);
    if (xdg.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    const std::string problem = KyrRuntimeDirProblem();
    const std::string runtime = KyrRuntimeDir();
    std::string made;
    struct stat st;
    if (!runtime.empty() && lstat(runtime.c_str(), &st) == 0) {
        char text[32];
        snprintf(text, sizeof(text), "%04o %u", static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
        made = text;
    }
    return KyrUserHome() + " | " + (runtime.empty() ? problem : runtime) + " | " + KyrProtectDataKeyPath() + " | " + made +
           " | " + KyrStateDir();
}

TEST(KyrUserFolders, FollowTheUsersOwnHome)
{
    for (const SKyrTestUser& user : {KYR_TEST_VICTIM, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    const std::string root = KyrTestEnv().RootFolderPath();
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    const std::string victimHome = root + "/victim";
    const std::string strangerHome = root + "/stranger";
    const std::string victimXdg = root + "/victim-xdg";
    for (const auto& [folder, owner] : {std::pair{victimHome, KYR_TEST_VICTIM.m_uid}, std::pair{strangerHome, KYR_TEST_STRANGER.m_uid},
                                        std::pair{victimXdg, KYR_TEST_VICTIM.m_uid}}) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
    // The stranger makes the name the runtime folder once had, open to all.
    const std::string fixed = "/tmp/kyr-" + std::to_string(KYR_TEST_VICTIM.m_uid);
    fs::remove_all(fixed);
    std::string made;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_STRANGER, [&fixed] {
        return mkdir(fixed.c_str(), 0777) == 0 && chmod(fixed.c_str(), 0777) == 0 ? std::string("made") : std::string("no");
    }, made));
    ASSERT_EQ(made, "made");

    const std::string victim = std::to_string(KYR_TEST_VICTIM.m_uid);
    struct SCase
    {
        const char* name;
        std::string home;
        std::string xdg;
        std::string expected;
    };
    const SCase cases[] = {
        {"its own HOME", victimHome, "",
         victimHome + " | " + victimHome + "/.cache/kyr/run | " + victimHome + "/.config/kyr/dpapi.key | 0700 " + victim +
             " | " + victimHome + "/.local/state/kyr"},
        {"the session's runtime folder", victimHome, victimXdg,
         victimHome + " | " + victimXdg + "/kyr | " + victimHome + "/.config/kyr/dpapi.key | 0700 " + victim + " | " +
             victimHome + "/.local/state/kyr"},
        {"a HOME of another user", strangerHome, "",
         " | there is no runtime folder: neither XDG_RUNTIME_DIR nor a home folder of user " + victim +
             " is known |  |  | "},
        {"no HOME and no account", "", "",
         " | there is no runtime folder: neither XDG_RUNTIME_DIR nor a home folder of user " + victim +
             " is known |  |  | "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_VICTIM, [&c] { return Folders(c.home, c.xdg); }, seen));
        EXPECT_EQ(seen, c.expected);
    }
    // Nothing went into the stranger's home or the name the stranger made.
    EXPECT_TRUE(fs::is_empty(strangerHome));
    EXPECT_TRUE(fs::is_empty(fixed));
    fs::remove_all(fixed);

    // A user with an account and no HOME: the account's home.
    const struct passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    std::string seen;
    ASSERT_TRUE(KyrTestRunInChild([] {
        unsetenv("HOME");
        return KyrUserHome();
    }, seen));
    EXPECT_EQ(seen, self->pw_dir);
}

} // namespace
