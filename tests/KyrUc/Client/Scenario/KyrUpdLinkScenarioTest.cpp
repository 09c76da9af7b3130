// Symbolic links planted in the install folder before an update: whatever they name outside the folder
// stays as it was (content, mode, owner), and the folder still ends equal to the build. Entries of
// the wrong kind (a folder where the build has a file, a file where it has a folder) are repaired by
// the next run.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

namespace {

using namespace KyrUpdScenario;

// One entry as lstat sees it, with the content of a file or the target of a link.
struct SEntry
{
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string content;
    bool operator==(const SEntry& other) const
    {
        return mode == other.mode && uid == other.uid && gid == other.gid && content == other.content;
    }
};

SEntry Describe(const fs::path& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return SEntry{0, 0, 0, "missing"};
    SEntry entry{st.st_mode, st.st_uid, st.st_gid, {}};
    if (S_ISREG(st.st_mode)) {
        const std::vector<char> bytes = ReadFile(path);
        entry.content.assign(bytes.begin(), bytes.end());
    } else if (S_ISLNK(st.st_mode)) {
        entry.content = "-> " + fs::read_symlink(path).string();
    }
    return entry;
}

// Every entry below the folder (links not followed), and the folder itself as "".
std::map<std::string, SEntry> Snapshot(const fs::path& folder)
{
    std::map<std::string, SEntry> entries{{"", Describe(folder)}};
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries[fs::relative(it->path(), folder).string()] = Describe(it->path());
    return entries;
}

void PrintTo(const SEntry& entry, std::ostream* out)
{
    *out << std::oct << entry.mode << std::dec << " " << entry.uid << ":" << entry.gid << " " << entry.content.size()
         << " bytes";
}

class KyrUpdLinkScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        m_cfg.m_updaterFiles.clear();
        m_cfg.m_keptFiles = {L"settings.cfg"};
        AddBuildFile("Game/data.pak", Content(2000, 2));
        AddBuildFile("Game/Maps/one.map", Content(64, 3));
        AddBuildFile("readme.txt", Content(5, 4));
        const std::string installer = "#!/bin/sh\nexit 0\n";
        AddBuildFile("KyrTools/Bin32/KyrUcAdm.exe", std::vector<char>(installer.begin(), installer.end()));
        m_canary = m_root + ".canary";
        m_parent = fs::path(m_root).parent_path().string();
    }
    void TearDown() override
    {
        CKyrUpdScenarioTest::TearDown();
        std::error_code error;
        fs::remove_all(m_canary, error);
    }

    // An empty install folder, and beside it a canary folder with a file and a folder, owned by
    // another user where this test may give them one: a repair that went through a link would
    // re-own or open them up.
    void MakeFolders()
    {
        std::error_code error;
        fs::remove_all(m_root, error);
        fs::remove_all(m_canary, error);
        fs::create_directories(m_root);
        WriteFile(m_canary + "/file.txt", {'o', 'u', 't'});
        WriteFile(m_canary + "/dir/data.pak", {'k', 'e', 'e', 'p'});
        WriteFile(m_canary + "/dir/Maps/one.map", {'m', 'a', 'p'});
        for (const char* path : {"", "/file.txt", "/dir", "/dir/data.pak", "/dir/Maps", "/dir/Maps/one.map"}) {
            const std::string full = m_canary + path;
            ASSERT_EQ(chmod(full.c_str(), fs::is_directory(full) ? 0555 : 0444), 0);
            if (getuid() == 0) {
                ASSERT_EQ(lchown(full.c_str(), 65534, 65534), 0);
            }
        }
    }
    // Files of the build in the install folder in an older version (their first byte changed).
    void WriteOlderVersions(const std::vector<std::string>& files)
    {
        for (const std::string& file : files) {
            std::vector<char> old = ReadFile(m_build + "/" + file);
            old[0] ^= 0x5a;
            WriteFile(m_root + "/" + file, old);
        }
    }
    void Plant(const std::string& relative, const std::string& target)
    {
        fs::create_directories(fs::path(m_root + "/" + relative).parent_path());
        ASSERT_EQ(symlink(target.c_str(), (m_root + "/" + relative).c_str()), 0) << relative;
    }
    // What must not change: the canary folder, the published build beside it and the folder that
    // holds them all. (Other tests share that folder: its other entries are theirs.)
    std::map<std::string, SEntry> Outside()
    {
        std::map<std::string, SEntry> entries;
        for (const auto& [path, entry] : Snapshot(m_canary))
            entries["canary/" + path] = entry;
        for (const auto& [path, entry] : Snapshot(m_build))
            entries["build/" + path] = entry;
        entries["parent"] = Describe(m_parent);
        entries["parent"].content.clear();
        return entries;
    }

    std::string m_canary;
    std::string m_parent;
};

TEST_F(KyrUpdLinkScenarioTest, NothingOutsideTheInstallFolderChangesWhateverLinkIsPlanted)
{
    PublishAndStart();
    struct SCase
    {
        const char* name;
        // Files of the build in the folder before the run (an older version: content changed).
        std::vector<std::string> before;
        // The link and what it names (relative to the canary folder).
        std::string link;
        std::string target;
        bool dumps = false;
    };
    const SCase cases[] = {
        {"a build folder", {}, "Game", "dir"},
        {"KyrTools", {}, "KyrTools", "dir"},
        {"a build file to an outside file", {}, "readme.txt", "file.txt"},
        {"a build file to an outside folder", {}, "Game/data.pak", "dir"},
        {"a build file's folder", {"Game/data.pak"}, "Game/Maps", "dir/Maps"},
        {"a work copy", {}, "Game/data.pak.kyrupd", "file.txt"},
        {"a temporary copy", {}, "Game/data.pak.kyrtmp", "file.txt"},
        {"a previous version", {"Game/data.pak"}, "Game/data.pak.kyrold", "file.txt"},
        {"a kept file", {}, "settings.cfg", "file.txt"},
        {"a kept folder", {}, "!dmp", "dir", true},
        {"the log backups", {}, "LogBackups", "dir", true},
        {"an unknown entry", {}, "Game/stray", "dir"},
        {"an unknown file", {}, "stray.txt", "file.txt"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(MakeFolders());
        WriteOlderVersions(c.before);
        ASSERT_NO_FATAL_FAILURE(Plant(c.link, m_canary + "/" + c.target));
        const auto before = Outside();

        SKyrUpdClientEngineParams params = Params();
        params.m_checkDumps = c.dumps;
        params.m_maxNumDumps = 5;
        params.m_maxNumLogs = 5;
        params.m_maxSumSize = 1 << 22;
        EXPECT_EQ(RunUpdate(params), E::UPDATE_FINISHED) << E::GetErrorName(Error());
        StopEngine();

        EXPECT_EQ(Outside(), before);
        m_ownFiles = {"settings.cfg"};
        ExpectFolderEqualsBuild();
    }
}

// Another local user plants the link in a folder that the installer opened up to its group; the
// update runs as root.
TEST_F(KyrUpdLinkScenarioTest, ALinkPlantedByAnotherUserLeadsARootUpdateNowhere)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    PublishAndStart();
    ASSERT_NO_FATAL_FAILURE(MakeFolders());
    ASSERT_EQ(chown(m_root.c_str(), 0, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(m_root.c_str(), 0775), 0);

    // The child reaches the install folder through a descriptor: the folders above it are private
    // to this test's user.
    const int folder = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string target = m_canary + "/dir";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(2);
        _exit(symlinkat(target.c_str(), folder, "Game") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(folder);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "this system does not let root become user nobody";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second user could not plant the link";
    struct stat st;
    ASSERT_EQ(lstat((m_root + "/Game").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, nobody->pw_uid);

    const auto before = Outside();
    EXPECT_EQ(RunUpdate(Params()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    StopEngine();
    EXPECT_EQ(Outside(), before);
    ExpectFolderEqualsBuild();
}

// A folder where the build has a file, or a file where it has a folder, at several depths and where
// the update's own files go: the run removes it (a folder with what it holds, a link inside it as a
// link) with a line naming it, makes the build's entry, and the folder ends equal to the build.
TEST_F(KyrUpdLinkScenarioTest, EntriesOfTheWrongKindAreRepairedByTheNextRun)
{
    PublishAndStart();
    struct SCase
    {
        const char* name;
        // Files of the build in the folder before the run (an older version: content changed).
        std::vector<std::string> before;
        std::vector<std::string> folders; // made as folders, each with a file and a link inside
        std::vector<std::string> files;   // made as files
        int removals;                     // the entries the run removes as of the wrong kind
    };
    const SCase cases[] = {
        {"a folder for a file at the top", {}, {"readme.txt"}, {}, 1},
        {"a folder for a file two levels down", {}, {"Game/Maps/one.map"}, {}, 1},
        {"a folder for a file that is there in an older version", {}, {"Game/data.pak"}, {}, 1},
        {"a file for a folder at the top", {}, {}, {"Game"}, 1},
        {"a file for a folder one level down", {}, {}, {"Game/Maps"}, 1},
        {"a file for the installer's folder", {}, {}, {"KyrTools/Bin32"}, 1},
        {"folders for the work copy and the build information", {}, {"Game/data.pak.kyrupd", "KyrTools/KyrBuildInfo.dat"}, {}, 2},
        // The older file fails its check and goes, so the previous version's place is not needed:
        // that folder goes with the clean-up of unknown entries.
        {"folders for the temporary and the previous version", {"Game/data.pak"}, {"Game/data.pak.kyrtmp", "Game/data.pak.kyrold"}, {}, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(MakeFolders());
        WriteOlderVersions(c.before);
        for (const std::string& folder : c.folders) {
            WriteFile(m_root + "/" + folder + "/inside/deeper.txt", {'x'});
            ASSERT_EQ(symlink((m_canary + "/dir").c_str(), (m_root + "/" + folder + "/inside/escape").c_str()), 0);
        }
        for (const std::string& file : c.files)
            WriteFile(m_root + "/" + file, {'f'});
        const auto before = Outside();
        const int removals = Logged("stands where a f");

        EXPECT_EQ(RunUpdate(Params()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
        StopEngine();

        EXPECT_EQ(Logged("stands where a f") - removals, c.removals);
        EXPECT_EQ(Outside(), before);
        ExpectFolderEqualsBuild();
    }
}

} // namespace
