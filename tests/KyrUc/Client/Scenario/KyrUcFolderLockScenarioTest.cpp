// The launcher program `start` in the terminal, run by root and by other local users (children of
// the test under unused ids: a member of group users, whom root's grant lets change the install
// folder, and a stranger, who may only read it) against the test update server:
// - the install folder's lock tells no user an untruth: a stranger, who may not even open root's
//   lock file, hears that the lock cannot be asked, and downloads and writes nothing;
// - a member's lock file counts for nothing, whoever holds a lock on it: the member's launcher says
//   so, root's replaces it and updates;
// - whatever another user left at the lock's name, while a member flips the mode of what stands
//   there, of two launchers of two users started at once exactly one updates, round after round;
// - a launcher whose lock file another user moved away meanwhile (or replaced, or moved away and
//   back) ends with that cause at once, in the middle of its download, never with "The update
//   finished.";
// - Ctrl-C or SIGTERM during the hand-over to the restarted copy stops the update with exit code
//   0, the copy ending too, and a later run finishes the folder;
// - root's start in a folder the group may already change warns once.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/KyrFileLock.h"
#include "Platform/KyrFolderAccess.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestStartRun.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using namespace KyrUcUsersScenario;

constexpr const char* kInterrupted = "Interrupted: the update stops.";
constexpr const char* kWarning = "Warning: group users may change this folder";

// The processes that write to the files of some folders, in the order the system saw the writes
// (fanotify, which needs root): a thread of its own reads the system's reports as they come.
class CWriters
{
public:
    ~CWriters() { Stop(); }
    // Listens to writes to the files directly in each folder and to the file mark; false, with why,
    // where the system gives no such reports.
    bool Start(const std::vector<std::string>& folders, const std::string& mark, std::string& why)
    {
        m_fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                             O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        bool marked = m_fd >= 0 && pipe2(m_stop, O_CLOEXEC) == 0;
        for (const std::string& folder : folders)
            marked = marked && fanotify_mark(m_fd, FAN_MARK_ADD, FAN_MODIFY | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                             folder.c_str()) == 0;
        marked = marked && fanotify_mark(m_fd, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, mark.c_str()) == 0;
        if (!marked) {
            why = std::string("no reports of writes: ") + strerror(errno);
            return false;
        }
        m_thread = std::thread([this] {
            for (;;) {
                pollfd ready[2] = {{m_stop[0], POLLIN, 0}, {m_fd, POLLIN, 0}};
                (void)poll(ready, 2, -1);
                Read();
                if ((ready[0].revents & POLLIN) != 0)
                    return;
            }
        });
        return true;
    }
    // Reads what is left and ends the thread.
    void Stop()
    {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_fd, m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                close(fd);
        }
        m_fd = m_stop[0] = m_stop[1] = -1;
    }
    // The writer of each report so far, in order.
    std::vector<pid_t> Writers()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_writers;
    }
    bool Overflowed()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_overflowed;
    }

private:
    void Read()
    {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            const ssize_t got = read(m_fd, buffer, sizeof(buffer));
            if (got <= 0)
                return;
            std::lock_guard<std::mutex> guard(m_mutex);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd >= 0)
                    close(event->fd);
                if ((event->mask & FAN_Q_OVERFLOW) != 0)
                    m_overflowed = true;
                else
                    m_writers.push_back(event->pid);
            }
        }
    }

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<pid_t> m_writers;
    bool m_overflowed = false;
};

class KyrUcFolderLockScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    struct SPlantCase
    {
        const char* name;
        EKyrTestPlant what;
    };
    void ExpectExactlyOneUpdatesWhateverIsPlantedOrFlipped(std::initializer_list<SPlantCase> cases);
};

// Root's launcher updates (its download stands still); a stranger's start, which may not even open
// the lock file of root's grant, hears that the lock cannot be asked (never that nobody holds it) and
// downloads nothing; the same once root's run has ended, and the folder stays as it was.
TEST_F(KyrUcFolderLockScenarioTest, AUserWhoMayNotOpenTheLockFileIsToldTheTruth)
{
    PublishAndStart();
    PrepareInstall();
    m_server.SetDataRateCap(int64_t(1) << 30);
    m_server.HoldPacedAnswers(true);
    CKyrTestStartRun root;
    ASSERT_TRUE(root.Spawn(m_root, "./start", kRoot, Environment(kRoot, 7001)));
    ASSERT_TRUE(root.ReadUntil("State: DOWNLOADING_FILES_APPS")) << root.Text();
    const int connections = m_server.Connections();
    const std::string cannotAsk = "The launcher could not start: the install folder's lock cannot be asked: this user "
                                  "may not open its file " +
                                  LockPath() + ".";
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "while root updates" : "once root's run has ended");
        if (!running) {
            m_server.HoldPacedAnswers(false);
            EXPECT_EQ(root.Finish(), 0) << root.Text();
            EXPECT_NE(root.Text().find(kFinished), std::string::npos) << root.Text();
            ExpectFolderEqualsBuild();
        }
        // (While root runs, its own log grows in the folder.)
        const auto before = running ? decltype(KyrTestSnapshot(m_root))() : KyrTestSnapshot(m_root);
        CKyrTestStartRun stranger;
        ASSERT_TRUE(stranger.Spawn(m_root, "./start", KYR_TEST_STRANGER, Environment(KYR_TEST_STRANGER, 7002)));
        EXPECT_EQ(stranger.Finish(), 2) << stranger.Text();
        EXPECT_NE(stranger.Text().find(cannotAsk), std::string::npos) << stranger.Text();
        EXPECT_EQ(stranger.Text().find("no launcher holds"), std::string::npos) << stranger.Text();
        EXPECT_EQ(stranger.Text().find("State:"), std::string::npos) << stranger.Text();
        EXPECT_EQ(m_server.Connections(), connections);
        if (!running) {
            EXPECT_EQ(KyrTestSnapshot(m_root), before);
        }
    }
}

// A member's lock file that a stranger opened while it was open to all and holds a write lock on,
// set back to 0600 by the member: the member's and the stranger's launchers hear that the lock
// cannot be asked (the file counts for nothing, whoever holds it) and download nothing; root's
// launcher replaces it and updates, and its lock file is root's own, which the member cannot open to
// others; a member's launcher then updates with it.
TEST_F(KyrUcFolderLockScenarioTest, AMembersLockFileCountsForNothingWhoeverHoldsIt)
{
    PublishAndStart();
    PrepareInstall();
    // As root's earlier start left it: the group may change the folder.
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    fs::create_directories(m_root + "/KyrTools");
    const std::string lock = LockPath();
    std::string error;
    std::unique_ptr<CKyrTestHolder> planted = KyrTestPlant(lock, EKyrTestPlant::CLOSED_FILE, error);
    ASSERT_EQ(error, "");
    const int connections = m_server.Connections();
    const std::string refused = "The launcher could not start: the install folder's lock cannot be asked: its file " +
                                lock + " is user " + std::to_string(KYR_TEST_MEMBER.m_uid) +
                                "'s, whose lock counts for nothing here";
    int64_t session = 7100;
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
        SCOPED_TRACE(user.m_uid);
        CKyrTestStartRun run;
        ASSERT_TRUE(run.Spawn(m_root, "./start", user, Environment(user, ++session)));
        EXPECT_EQ(run.Finish(), 2) << run.Text();
        EXPECT_NE(run.Text().find(refused), std::string::npos) << run.Text();
        EXPECT_EQ(run.Text().find("State:"), std::string::npos) << run.Text();
    }
    EXPECT_EQ(m_server.Connections(), connections);

    CKyrTestStartRun root;
    ASSERT_TRUE(root.Spawn(m_root, "./start", kRoot, Environment(kRoot, ++session, true)));
    ASSERT_TRUE(root.ReadUntil(kFinished)) << root.Text();
    EXPECT_EQ(Count(Logs(), "The install folder's lock was replaced by a new one (its owner's lock files count for "
                            "nothing in this folder)"),
              1);
    kill(root.Pid(), SIGTERM);
    EXPECT_EQ(root.Finish(), 0) << root.Text();
    ExpectFolderEqualsBuild();
    EXPECT_EQ(EntriesBesideTheLock(), 0);
    struct stat now;
    ASSERT_EQ(lstat(lock.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, lock), "-");
    std::string chmodded;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&lock] { return std::to_string(chmod(lock.c_str(), 0666)); }, chmodded));
    EXPECT_EQ(chmodded, "-1");
    planted.reset();

    CKyrTestStartRun member;
    ASSERT_TRUE(member.Spawn(m_root, "./start", KYR_TEST_MEMBER, Environment(KYR_TEST_MEMBER, ++session, true)));
    ASSERT_TRUE(member.ReadUntil(kFinished)) << member.Text();
    kill(member.Pid(), SIGTERM);
    EXPECT_EQ(member.Finish(), 0) << member.Text();
}

// What another user left at the lock's name, then root's launcher and a member's started at the
// same moment (which of them is forked first alternates), while the member flips the mode of what
// stands at the name without pause (0666, 0600), round after round: exactly one updates (root's: a
// member's launcher never replaces what stands there; it stays, serving, until it is ended), the
// other says "already running" or why it cannot take the lock; what was planted is gone and the
// folder equals the build after each round. On files another user left at the name, and on what is
// no regular file: parts of their own, so that each keeps well within its limit on a loaded machine.
void KyrUcFolderLockScenarioTest::ExpectExactlyOneUpdatesWhateverIsPlantedOrFlipped(
    std::initializer_list<SPlantCase> cases)
{
    PublishAndStart();
    const std::string lock = LockPath();
    constexpr int kRounds = 8;
    const char* const kCannotTake = "The launcher could not start: the install folder's lock cannot be";
    int64_t session = 8000;
    int round = 0;
    long flips = 0;
    for (const SPlantCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int again = 0; again < kRounds; ++again) {
            SCOPED_TRACE(again);
            PrepareInstall();
            // As root's earlier start left it: the group may change the folder.
            ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
            fs::create_directories(m_root + "/KyrTools");
            std::string error;
            std::unique_ptr<CKyrTestHolder> planted = KyrTestPlant(lock, c.what, error);
            ASSERT_EQ(error, "");
            struct stat plantedStat;
            ASSERT_EQ(lstat(lock.c_str(), &plantedStat), 0);
            CKyrTestRepeater flipper(KYR_TEST_MEMBER, [&lock] {
                static int turn = 0;
                (void)chmod(lock.c_str(), ++turn % 2 == 0 ? 0666 : 0600);
            });
            const int connections = m_server.Connections();
            int gate[2];
            ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
            CKyrTestStartRun launchers[2];
            const bool rootFirst = round++ % 2 == 0;
            const SKyrTestUser users[2] = {rootFirst ? kRoot : KYR_TEST_MEMBER, rootFirst ? KYR_TEST_MEMBER : kRoot};
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(
                    launchers[i].Spawn(m_root, "./start", users[i], Environment(users[i], ++session, true), gate));
            }
            close(gate[0]);
            close(gate[1]);
            int updated = -1;
            for (int i = 0; i < 2; ++i) {
                const int seen = launchers[i].ReadUntilAny({kFinished, kAlreadyRunning, kCannotTake});
                ASSERT_NE(seen, -1) << launchers[i].Text();
                if (seen == 0) {
                    EXPECT_EQ(updated, -1) << "both updated";
                    updated = i;
                }
            }
            flips += flipper.Release();
            ASSERT_NE(updated, -1) << launchers[0].Text() << launchers[1].Text();
            EXPECT_EQ(users[updated].m_uid, 0u);
            const int other = 1 - updated;
            const int otherExit = launchers[other].Finish();
            EXPECT_EQ(otherExit, launchers[other].Text().find(kAlreadyRunning) != std::string::npos ? 0 : 2)
                << launchers[other].Text();
            EXPECT_EQ(launchers[other].Text().find("State:"), std::string::npos) << launchers[other].Text();
            // The updating one stays, holding the lock; ended, it stops with exit code 0.
            kill(launchers[updated].Pid(), SIGTERM);
            EXPECT_EQ(launchers[updated].Finish(), 0) << launchers[updated].Text();
            EXPECT_EQ(Count(Logs(), "The install folder's lock was replaced by a new one"), 1);
            EXPECT_EQ(m_server.Connections(), connections + 1);
            planted.reset();
            struct stat now;
            ASSERT_EQ(lstat(lock.c_str(), &now), 0);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_NE(now.st_ino, plantedStat.st_ino);
            EXPECT_EQ(now.st_uid, 0u);
            EXPECT_EQ(now.st_mode & S_IRWXO, 0u);
            EXPECT_EQ(EntriesBesideTheLock(), 0);
            ExpectFolderEqualsBuild();
        }
    }
    // The member did flip meanwhile.
    EXPECT_GT(flips, 0);
}

TEST_F(KyrUcFolderLockScenarioTest, OfTwoUsersLaunchersExactlyOneUpdatesWhateverIsPlantedOrFlipped)
{
    ExpectExactlyOneUpdatesWhateverIsPlantedOrFlipped({
        {"a stranger's read lock on an older run's lock file", EKyrTestPlant::READ_LOCK},
        {"a member's lock file of mode 0666, then 0600, write-locked by a stranger", EKyrTestPlant::CLOSED_FILE},
        {"a member's own lock file of the group's shape", EKyrTestPlant::MEMBERS},
    });
}

TEST_F(KyrUcFolderLockScenarioTest, OfTwoUsersLaunchersExactlyOneUpdatesOnWhatIsNoRegularFile)
{
    ExpectExactlyOneUpdatesWhateverIsPlantedOrFlipped({
        {"a pipe", EKyrTestPlant::PIPE},
        {"a folder", EKyrTestPlant::FOLDER},
    });
}

// A launcher whose lock file another user takes from its name while it updates (the member moves it
// aside; or puts a file of hers, or a second name of the launcher's program of the build, in its
// place; or moves it aside and back at once) ends with that cause and exit code 2 in the middle of
// its download, which the server holds meanwhile, never with "The update finished."; a member's start
// then hears why the lock cannot be asked, and that root's start mends it; a later run of root's
// finishes the folder.
TEST_F(KyrUcFolderLockScenarioTest, ALauncherWhoseLockFileLeftItsNameEndsWithTheCauseAtOnce)
{
    PublishAndStart();
    const std::string lock = LockPath();
    struct SCase
    {
        const char* name;
        const char* move;   // what the member does, in KyrTools
        const char* member; // what a member's launcher then hears; null: no member starts
    };
    const std::string missing = "its file " + lock + " is missing";
    const std::string members = "its file " + lock + " is user " + std::to_string(KYR_TEST_MEMBER.m_uid) + "'s";
    const std::string program = "its file " + lock + " is no lock file";
    const SCase cases[] = {
        {"moved aside", "mv KyrUpdate.lock aside", missing.c_str()},
        {"moved aside, a file of the member's in its place",
         "mv KyrUpdate.lock aside && touch mine && mv mine KyrUpdate.lock", members.c_str()},
        {"a second name of the launcher's program in its place", "ln -f Launcher.bin KyrUpdate.lock", program.c_str()},
        {"moved aside and back at once",
         "perl -e 'rename(\"KyrUpdate.lock\", \"aside\") && rename(\"aside\", \"KyrUpdate.lock\") or exit 1'",
         nullptr},
    };
    int64_t session = 8500;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareInstall();
        ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
        m_server.SetDataRateCap(int64_t(1) << 30);
        m_server.HoldPacedAnswers(true);
        CKyrTestStartRun root;
        ASSERT_TRUE(root.Spawn(m_root, "./start", kRoot, Environment(kRoot, ++session)));
        ASSERT_TRUE(root.ReadUntil("State: DOWNLOADING_FILES_APPS")) << root.Text();
        std::string output;
        const std::string command = std::string("cd '") + m_root + "/KyrTools' && " + c.move;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); },
                                 output));
        ASSERT_EQ(output, "0");
        // While its download still waits for the server.
        const bool ended = root.ReadUntil("The update failed: FILE_ERROR: the install folder's lock has left its name " +
                                          lock +
                                          " (its file was moved or replaced meanwhile), so another launcher may "
                                          "update the folder too");
        m_server.HoldPacedAnswers(false);
        EXPECT_TRUE(ended) << root.Text();
        EXPECT_EQ(root.Finish(), 2) << root.Text();
        EXPECT_EQ(root.Text().find(kFinished), std::string::npos) << root.Text();

        if (c.member != nullptr) {
            CKyrTestStartRun member;
            ASSERT_TRUE(member.Spawn(m_root, "./start", KYR_TEST_MEMBER, Environment(KYR_TEST_MEMBER, ++session)));
            EXPECT_EQ(member.Finish(), 2) << member.Text();
            EXPECT_NE(member.Text().find(std::string("the install folder's lock cannot be asked: ") + c.member),
                      std::string::npos)
                << member.Text();
            EXPECT_NE(member.Text().find("; starting the launcher there once as root mends this."), std::string::npos)
                << member.Text();
            EXPECT_EQ(member.Text().find("State:"), std::string::npos) << member.Text();
        }

        // A later run of root's takes the lock anew and finishes the folder.
        fs::remove(m_root + "/KyrTools/aside");
        CKyrTestStartRun again;
        ASSERT_TRUE(again.Spawn(m_root, "./start", kRoot, Environment(kRoot, ++session, true)));
        ASSERT_TRUE(again.ReadUntil(kFinished)) << again.Text();
        kill(again.Pid(), SIGTERM);
        EXPECT_EQ(again.Finish(), 0) << again.Text();
        ExpectFolderEqualsBuild();
    }
}

// Root's launcher downloads, at a pace the server keeps, into a folder whose owner (a player outside
// the group) may update it too; a member moves root's lock file aside in the middle of the download,
// and the owner's launcher starts at once and updates the folder. Of the writes to the folder's files,
// in the order the system saw them, none of root's launcher comes after the test's own write to a mark
// a second after the move: the two launchers' writes overlap by no more than that second. Root's
// launcher ends with FILE_ERROR, the owner's finishes, and the folder equals the build.
TEST_F(KyrUcFolderLockScenarioTest, TwoLaunchersWritesOverlapByNoMoreThanASecond)
{
    PublishAndStart();
    PrepareInstall();
    std::string output;
    ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":" +
                                    std::to_string(KYR_TEST_VICTIM.m_uid) + " '" + m_root + "' 2>&1",
                                output),
              0)
        << output;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    std::vector<std::string> folders = {m_root};
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        if (entry.is_directory())
            folders.push_back(entry.path().string());
    }
    const std::string mark = m_root + ".mark";
    std::ofstream(mark).close();
    CWriters writers;
    std::string why;
    if (!writers.Start(folders, mark, why))
        GTEST_SKIP() << why;
    const auto count = [&writers](pid_t writer, size_t from = 0, size_t to = SIZE_MAX) {
        const std::vector<pid_t> all = writers.Writers();
        return std::count(all.begin() + std::min(from, all.size()), all.begin() + std::min(to, all.size()), writer);
    };
    // The 1 MiB file takes four seconds or more.
    m_server.SetDataRateCap(int64_t(256) << 10);

    CKyrTestStartRun root;
    ASSERT_TRUE(root.Spawn(m_root, "./start", kRoot, Environment(kRoot, 8601)));
    const pid_t rootPid = root.Pid();
    ASSERT_TRUE(KyrTestWaitUntil([&] { return count(rootPid) > 0; }, 120.0)) << root.Text();
    const std::string lock = LockPath();
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&lock] { return std::to_string(rename(lock.c_str(), (lock + ".aside").c_str())); },
                             output));
    ASSERT_EQ(output, "0");
    const auto moved = std::chrono::steady_clock::now();
    CKyrTestStartRun owner;
    ASSERT_TRUE(owner.Spawn(m_root, "./start", KYR_TEST_VICTIM, Environment(KYR_TEST_VICTIM, 8602)));
    const pid_t ownerPid = owner.Pid();
    std::this_thread::sleep_until(moved + std::chrono::seconds(1));
    {
        std::ofstream(mark) << "a second after the move";
    }

    EXPECT_TRUE(root.ReadUntil("The update failed: FILE_ERROR: the install folder's lock has left its name")) << root.Text();
    EXPECT_EQ(root.Finish(), 2) << root.Text();
    EXPECT_EQ(root.Text().find(kFinished), std::string::npos) << root.Text();
    EXPECT_EQ(owner.Finish(), 0) << owner.Text();
    EXPECT_NE(owner.Text().find(kFinished), std::string::npos) << owner.Text();
    ExpectFolderEqualsBuild();
    writers.Stop();
    ASSERT_FALSE(writers.Overflowed());
    const std::vector<pid_t> all = writers.Writers();
    const size_t marked = static_cast<size_t>(std::find(all.begin(), all.end(), getpid()) - all.begin());
    ASSERT_LT(marked, all.size());
    EXPECT_GT(count(rootPid, 0, marked), 0);
    EXPECT_EQ(count(rootPid, marked), 0);
    EXPECT_GT(count(ownerPid), 0);
}

// The self-update's hand-over, interrupted: the build's program is a script that waits at a gate
// (outside the install folder) before it becomes the launcher (start.real, the install folder's
// own), so the restarted copy appears and waits there. Ctrl-C (SIGINT to the launcher's process group) or SIGTERM to the old launcher alone
// at that moment, and Ctrl-C once the copy has taken the session: "Interrupted", exit code 0, no
// process left; a run afterwards finishes with the folder equal to the build.
TEST_F(KyrUcFolderLockScenarioTest, AnInterruptedHandOverStopsTheUpdateAndALaterRunFinishesIt)
{
    const std::string gate = m_root + ".gate";
    std::ofstream(m_build + "/start", std::ios::trunc) << "#!/bin/sh\nread go < '" << gate << "'\nexec ./start.real \"$@\"\n";
    fs::permissions(m_build + "/start", fs::perms(0755));
    m_cfg.m_updaterFiles.push_back("start");
    m_cfg.m_keptFiles = {L"start.real"};
    m_ownFiles = {"USER", "start.real"};
    PublishAndStart();
    enum EWhen { AT_APPEARANCE, AFTER_TAKING };
    struct SCase
    {
        const char* name;
        EWhen when;
        bool group; // to the launcher's process group (Ctrl-C), else to the old launcher alone
        int signal;
    };
    const SCase cases[] = {
        {"Ctrl-C as the restarted copy appears", AT_APPEARANCE, true, SIGINT},
        {"SIGTERM to the old launcher as the restarted copy appears", AT_APPEARANCE, false, SIGTERM},
        {"Ctrl-C once the restarted copy has the session", AFTER_TAKING, true, SIGINT},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The install folder's program is the launcher itself, which the build's script differs from,
        // and the launcher proper beside it.
        PrepareInstall("start.real");
        fs::copy_file(KYR_START_PROGRAM, m_root + "/start", fs::copy_options::overwrite_existing);
        fs::permissions(m_root + "/start", fs::perms(0755));
        fs::remove(gate);
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        m_server.SetDataRateCap(int64_t(1) << 30);
        CKyrTestStartRun run;
        ASSERT_TRUE(run.Spawn(m_root, "./start", kRoot, Environment(kRoot, 9001)));
        pid_t copy = 0;
        ASSERT_TRUE(KyrTestWaitUntil([&] {
            run.ReadAvailable();
            for (const SKyrTestProcess& process : KyrTestLiveProcesses()) {
                if (process.m_parent == run.Pid())
                    copy = process.m_pid;
            }
            return copy != 0;
        }, 120.0)) << run.Text();
        if (c.when == AFTER_TAKING) {
            // The gate opens; the copy takes the session and goes on to the game's download, which
            // stands still.
            m_server.HoldPacedAnswers(true);
            const int opened = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(opened, 0);
            ASSERT_EQ(write(opened, "go\n", 3), 3);
            close(opened);
            ASSERT_TRUE(run.ReadUntil("Restarting: the new launcher takes the session.")) << run.Text();
            ASSERT_TRUE(run.ReadUntil("State: DOWNLOADING_FILES_APPS")) << run.Text();
        }
        kill(c.group ? -run.Group() : run.Pid(), c.signal);
        const int exitCode = run.Finish();
        SCOPED_TRACE(run.Text());
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(Count(run.Text(), kInterrupted), 1);
        EXPECT_EQ(run.Text().find("did not take the session"), std::string::npos);
        EXPECT_EQ(run.Text().find("Restarting:") != std::string::npos, c.when == AFTER_TAKING);
        EXPECT_TRUE(KyrTestWaitUntil([&] { return KyrTestGroupMembers(run.Group()) == 0; }, 60.0)) << "a copy is left";
        m_server.HoldPacedAnswers(false);

        // A later run (of the launcher proper, now current) finishes the folder and plays.
        CKyrTestStartRun again;
        ASSERT_TRUE(again.Spawn(m_root, "./start.real", kRoot, Environment(kRoot, 9002)));
        EXPECT_EQ(again.Finish(), 0) << again.Text();
        EXPECT_NE(again.Text().find("Starting the game."), std::string::npos) << again.Text();
        ExpectFolderEqualsBuild();
    }
}

// Root's start warns in a folder that the group may already change (an earlier grant), once, and
// not in a folder that is not granted yet; another user's start does not warn.
TEST_F(KyrUcFolderLockScenarioTest, RootWarnsInAFolderTheGroupMayAlreadyChange)
{
    PublishAndStart();
    PrepareInstall();
    struct SStep
    {
        const char* name;
        SKyrTestUser user;
        int warnings;
    };
    const SStep steps[] = {
        {"root, before any grant", kRoot, 0},
        {"root, after its first start's grant", kRoot, 1},
        {"a member of the group", KYR_TEST_MEMBER, 0},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.name);
        // Without a login the run ends at the login: exit code 2.
        CKyrTestStartRun run;
        ASSERT_TRUE(run.Spawn(m_root, "./start", step.user, Environment(step.user, 0)));
        EXPECT_EQ(run.Finish(), 2) << run.Text();
        EXPECT_NE(run.Text().find("No login"), std::string::npos) << run.Text();
        EXPECT_EQ(Count(run.Text(), kWarning), step.warnings) << run.Text();
        if (step.warnings > 0) {
            EXPECT_NE(run.Text().find(std::string(kWarning) + ", start.xml and start itself included, so this run as "
                                      "root trusts every member of it; run as root to make the grant, play as a "
                                      "player.\n"),
                      std::string::npos);
        }
    }
}

} // namespace
