// The launcher program `start` in a terminal of its own (a pseudo-terminal), typed by a player into
// a shell as `./start && echo NEXT`, against the test update server; its own files change, so it
// restarts itself and hands its session over to the new copy:
// - the shell's wait ends only when the copy has ended, with the copy's exit code (NEXT follows the
//   copy's last line; a copy that fails makes the shell fail with its code);
// - Ctrl-C typed on the terminal and SIGTERM to the old launcher alone, as "Restarting" is printed
//   and while the copy downloads, stop the update: "Interrupted" once, exit code 0, no process of
//   the job left once the shell's wait has ended, and a later run finishes the folder.
//
// The shell runs with job control (`sh -m`), as the shell a player types into does: the job is the
// terminal's foreground process group, so the ^C typed on the terminal's master reaches the job's
// processes (the line discipline sends SIGINT to that group) and not the shell.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/Support/KyrTestProcesses.h"

extern char** environ;

namespace {

using namespace KyrUpdScenario;

constexpr const char* kInstaller = "KyrTools/Bin32/KyrUcAdm.exe";
constexpr const char* kRestarting = "Restarting: the new launcher takes the session.";
constexpr const char* kInterrupted = "Interrupted: the update stops.";
constexpr const char* kCopyDownloads = "State: DOWNLOADING_FILES_APPS";
constexpr const char* kPlays = "Starting the game.";
constexpr const char* kNext = "NEXT";

// Whether the text holds the fragment exactly once.
bool Once(const std::string& text, const std::string& fragment)
{
    const size_t at = text.find(fragment);
    return at != std::string::npos && text.find(fragment, at + 1) == std::string::npos;
}

// A shell command in a pseudo-terminal of its own: the shell leads a new session whose controlling
// terminal the pseudo-terminal is; the test reads the terminal's output as it comes and types on it.
// What is left of the shell's session is killed when the object goes. The test's thread only.
class CTerminalRun
{
public:
    CTerminalRun() = default;
    ~CTerminalRun()
    {
        if (m_shell > 0) {
            kill(m_shell, SIGKILL);
            waitpid(m_shell, nullptr, 0);
        }
        for (const SKyrTestProcess& process : KyrTestLiveProcesses()) {
            if (getsid(process.m_pid) == m_session && m_session > 0)
                kill(process.m_pid, SIGKILL);
        }
        if (m_shellFd >= 0)
            close(m_shellFd);
        if (m_master >= 0)
            close(m_master);
    }
    CTerminalRun(const CTerminalRun&) = delete;
    CTerminalRun& operator=(const CTerminalRun&) = delete;

    // Runs `sh -m -c command` in the folder, with the test's environment without DISPLAY and with
    // the assignments given.
    bool Spawn(const std::string& folder, const std::string& command,
               const std::vector<std::pair<std::string, std::string>>& assignments)
    {
        // Made before the fork: the child of a threaded process only changes folder and execs.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = name == "DISPLAY";
            for (const auto& [assigned, value] : assignments)
                replaced = replaced || name == assigned;
            if (!replaced)
                environment.push_back(text);
        }
        for (const auto& [name, value] : assignments)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string shell = "/bin/sh";
        std::string monitor = "-m";
        std::string dashC = "-c";
        std::string text = command;
        char* argv[] = {shell.data(), monitor.data(), dashC.data(), text.data(), nullptr};

        m_shell = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_shell == 0) {
            if (chdir(folder.c_str()) != 0)
                _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        if (m_shell < 0)
            return false;
        m_session = m_shell;
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_shellFd = static_cast<int>(syscall(SYS_pidfd_open, m_shell, 0));
        return m_shellFd >= 0;
    }
    // Reads until the output holds one of the fragments at or after from (its index), or the shell
    // has ended and its output is read, or 120 s pass (-1).
    int ReadUntilAny(const std::vector<std::string>& fragments, size_t from = 0, double seconds = 120.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (size_t i = 0; i < fragments.size(); ++i) {
                if (m_text.find(fragments[i], from) != std::string::npos)
                    return static_cast<int>(i);
            }
            if (m_ended)
                return -1;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return -1;
            pollfd ready[2] = {{m_master, POLLIN, 0}, {m_shellFd, POLLIN, 0}};
            if (poll(ready, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return -1;
            ReadAvailable();
            if ((ready[1].revents & POLLIN) != 0) {
                // The shell has ended: what it and its job wrote is in the terminal's buffer now.
                ReadAvailable();
                m_ended = true;
            }
        }
    }
    // Where the fragment stands at or after from, once read; npos when it did not come.
    size_t ReadUntil(const std::string& fragment, size_t from = 0)
    {
        return ReadUntilAny({fragment}, from) == 0 ? m_text.find(fragment, from) : std::string::npos;
    }
    // Reads until the shell has ended and gives its exit status (128 + N for a signal N); -1 when it
    // did not end within 120 s.
    int Finish()
    {
        (void)ReadUntilAny({});
        if (!m_ended)
            return -1;
        int status = 0;
        if (waitpid(m_shell, &status, 0) != m_shell)
            return -1;
        m_shell = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Types a byte on the terminal, as the keyboard does.
    bool Type(char byte) { return write(m_master, &byte, 1) == 1; }
    pid_t Shell() const { return m_shell; }
    const std::string& Text() const { return m_text; }

private:
    void ReadAvailable()
    {
        char buffer[4096];
        ssize_t got = 0;
        // EIO once no process holds the terminal any more, EAGAIN when nothing is waiting.
        while ((got = read(m_master, buffer, sizeof(buffer))) > 0)
            m_text.append(buffer, static_cast<size_t>(got));
    }

    pid_t m_shell = -1;
    pid_t m_session = -1;
    int m_master = -1;
    int m_shellFd = -1;
    bool m_ended = false;
    std::string m_text;
};

// The live child of the process, or 0.
pid_t ChildOf(pid_t parent)
{
    for (const SKyrTestProcess& process : KyrTestLiveProcesses()) {
        if (process.m_parent == parent)
            return process.m_pid;
    }
    return 0;
}

bool Alive(pid_t pid)
{
    for (const SKyrTestProcess& process : KyrTestLiveProcesses()) {
        if (process.m_pid == pid)
            return true;
    }
    return false;
}

class KyrUcTerminalHandOverScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_build));
        ASSERT_TRUE(KyrUpdToolWriteGameStandIn(m_build));
        AddBuildFile(kInstaller, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
        fs::permissions(m_build + "/" + kInstaller, fs::perms(0755));
        AddBuildFile("KyrTools/Launcher.bin", Content(300, 1));
        AddBuildFile("Game/data.pak", Content(1 << 20, 2));
        KyrUpdToolLauncherCfg(m_cfg);
        m_ownFiles = {"USER"};
        m_cfg.m_blockSize = 1 << 16;
        m_cfg.m_unitSize = 1 << 14;
        PresetRedist();
    }
    // Publishes the build and caps the server's data, so that a download can be held where the test
    // looks at it.
    void Publish()
    {
        PublishAndStart();
        m_server.SetDataRateCap(int64_t(1) << 30);
    }
    // The install folder: the build without the game's data, with the launcher itself as `start`,
    // also as start.real when the build keeps that, and the launcher's own file as given.
    void PrepareInstall(const std::vector<char>& launcherFile)
    {
        std::error_code error;
        fs::remove_all(m_root, error);
        fs::copy(m_build, m_root, fs::copy_options::recursive, error);
        ASSERT_FALSE(error) << error.message();
        fs::remove(m_root + "/Game/data.pak", error);
        WriteFile(m_root + "/KyrTools/Launcher.bin", launcherFile);
        for (const char* program : {"start", "start.real"}) {
            if (std::string(program) == "start.real" && m_cfg.m_keptFiles.empty())
                continue;
            fs::copy_file(KYR_START_PROGRAM, m_root + "/" + program, fs::copy_options::overwrite_existing, error);
            ASSERT_FALSE(error) << error.message();
            fs::permissions(m_root + "/" + program, fs::perms(0755));
        }
    }
    std::vector<std::pair<std::string, std::string>> Login(int64_t session) const
    {
        return {{"KYR_UC_LOGIN_REPLY", KyrUpdToolLoginReply(m_server, m_cfg, session)}};
    }
    // A later run goes on from what is there, finishes the folder and plays. A copy interrupted
    // before it connected left the hold of its connection for this run's, and this run then stands
    // in its download: it is let go there (a run that is not held may pass that state unprinted).
    void ExpectALaterRunFinishes(int64_t session)
    {
        CTerminalRun again;
        ASSERT_TRUE(again.Spawn(m_root, "./start && echo NEXT", Login(session)));
        ASSERT_NE(again.ReadUntilAny({kCopyDownloads, kPlays}), -1) << again.Text();
        m_server.HoldPacedAnswers(false);
        EXPECT_EQ(again.Finish(), 0) << again.Text();
        EXPECT_NE(again.Text().find(kPlays), std::string::npos) << again.Text();
        ExpectFolderEqualsBuild();
    }
};

// The old launcher's own download stands still until the test knows it (so that the hold of the
// next connection falls on the copy's), then the copy's download stands still until the case acts:
// - nothing: while the copy stands, the old launcher still runs and the shell has not gone on; let
//   go, the copy plays, and NEXT follows its last line (exit code 0);
// - game servers that the copy finds unavailable: its exit code 2 is the shell's, no NEXT;
// - ^C typed, or SIGTERM to the old launcher alone, as "Restarting" is printed and once the copy
//   stands in its download: "Interrupted" once, exit code 0, no process of the job left when the
//   shell's wait has ended; a later run finishes the folder.
// The build's program is a small script that becomes the launcher proper (start.real, the install
// folder's own, spared by the clean-up): no run publishes the launcher's large program, and the
// install folder's `start`, the launcher itself, differs from the build's, so the run replaces it and
// restarts.
TEST_F(KyrUcTerminalHandOverScenarioTest, TheShellWaitsForTheRestartedCopyAndItsInterruption)
{
    std::ofstream(m_build + "/start", std::ios::trunc) << "#!/bin/sh\nexec ./start.real \"$@\"\n";
    fs::permissions(m_build + "/start", fs::perms(0755));
    m_cfg.m_keptFiles = {L"start.real"};
    m_ownFiles = {"USER", "start.real"};
    Publish();
    enum EAct { NOTHING, FAILING_COPY, CTRL_C, SIGTERM_TO_THE_OLD };
    enum EWhen { AT_RESTARTING, COPY_DOWNLOADS };
    struct SCase
    {
        const char* name;
        EAct act;
        EWhen when;
    };
    const SCase cases[] = {
        {"the copy plays", NOTHING, COPY_DOWNLOADS},
        {"the copy fails", FAILING_COPY, COPY_DOWNLOADS},
        {"Ctrl-C typed as Restarting is printed", CTRL_C, AT_RESTARTING},
        {"SIGTERM to the old launcher as Restarting is printed", SIGTERM_TO_THE_OLD, AT_RESTARTING},
        {"Ctrl-C typed while the copy downloads", CTRL_C, COPY_DOWNLOADS},
        {"SIGTERM to the old launcher while the copy downloads", SIGTERM_TO_THE_OLD, COPY_DOWNLOADS},
    };
    int64_t session = 9100;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrepareInstall(Content(300, 1));
        SKyrTestServers servers;
        if (c.act == FAILING_COPY)
            servers.m_rcHost.clear();
        m_server.SetServers(servers);
        m_server.HoldPacedAnswers(true);

        CTerminalRun run;
        ASSERT_TRUE(run.Spawn(m_root, "./start && echo NEXT", Login(++session)));
        ASSERT_NE(run.ReadUntil("State: DOWNLOADING_FILES_UPDATER"), std::string::npos) << run.Text();
        const pid_t old = ChildOf(run.Shell());
        ASSERT_NE(old, 0) << run.Text();
        m_server.HoldPacedAnswersAtNextConnection();
        m_server.HoldPacedAnswers(false);
        ASSERT_NE(run.ReadUntil(kRestarting), std::string::npos) << run.Text();
        const pid_t copy = ChildOf(old);

        if (c.when == COPY_DOWNLOADS) {
            // Only the copy downloads the game's files.
            ASSERT_NE(run.ReadUntil(kCopyDownloads), std::string::npos) << run.Text();
            // The copy stands: the old launcher waits for it in the foreground.
            EXPECT_TRUE(Alive(old));
            EXPECT_NE(copy, 0);
            EXPECT_EQ(run.Text().find(kNext), std::string::npos);
        }
        if (c.act == CTRL_C) {
            ASSERT_TRUE(run.Type('\x03'));
        } else if (c.act == SIGTERM_TO_THE_OLD) {
            ASSERT_EQ(kill(old, SIGTERM), 0) << "the old launcher has ended";
        }
        if (c.act == CTRL_C || c.act == SIGTERM_TO_THE_OLD) {
            // The download stands still until the interruption is seen: the signal that the old
            // launcher passes on takes its time, and a copy let go at once could finish first.
            ASSERT_NE(run.ReadUntil(kInterrupted), std::string::npos) << run.Text();
        }
        m_server.HoldPacedAnswers(false);

        const int exitCode = run.Finish();
        // The shell's wait has ended: nothing of its job runs on (the game stand-in of a copy that
        // played may still be leaving).
        const int left = KyrTestGroupMembers(old);
        const std::string text = run.Text();
        SCOPED_TRACE(text);
        if (c.act == NOTHING) {
            EXPECT_EQ(exitCode, 0);
            const size_t played = text.find(kPlays);
            ASSERT_NE(played, std::string::npos);
            EXPECT_NE(text.find(kNext, played), std::string::npos);
            EXPECT_FALSE(Alive(copy));
            ExpectFolderEqualsBuild();
            continue;
        }
        if (c.act == FAILING_COPY) {
            EXPECT_EQ(exitCode, 2);
            EXPECT_NE(text.find("The game servers are not available."), std::string::npos);
            EXPECT_EQ(text.find(kNext), std::string::npos);
            EXPECT_EQ(left, 0);
            continue;
        }
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(Once(text, kInterrupted));
        EXPECT_NE(text.find(kNext, text.find(kInterrupted)), std::string::npos);
        EXPECT_EQ(text.find(kPlays), std::string::npos);
        EXPECT_EQ(text.find("did not take the session"), std::string::npos);
        EXPECT_EQ(left, 0) << "a process of the job runs on";
        ExpectALaterRunFinishes(++session);
    }
}

// A chain: the build changes the launcher's own file again while the first launcher downloads it,
// so its copy restarts in turn. With the last copy's download standing still, both earlier launchers
// wait in the foreground; SIGTERM to the first alone reaches the last through the one between:
// "Interrupted" once, exit code 0, no process of the job left, and a later run finishes the folder.
// The build's program is the launcher itself here, so that each copy starts the next one from it.
TEST_F(KyrUcTerminalHandOverScenarioTest, AChainOfCopiesWaitsAndStopsAsOne)
{
    Publish();
    PrepareInstall(Content(300, 9));
    m_server.HoldPacedAnswers(true);
    CTerminalRun run;
    ASSERT_TRUE(run.Spawn(m_root, "./start && echo NEXT", Login(9201)));
    ASSERT_NE(run.ReadUntil("State: DOWNLOADING_FILES_UPDATER"), std::string::npos) << run.Text();
    const pid_t first = ChildOf(run.Shell());
    ASSERT_NE(first, 0) << run.Text();
    // The next build: the launcher's file changes again; the first launcher's held block, of the
    // build it knows, stays in it under another name.
    AddBuildFile("KyrTools/Launcher.bin", Content(300, 2));
    AddBuildFile("Game/previous.bin", Content(300, 1));
    ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
    m_server.HoldPacedAnswersAtNextConnection();
    m_server.HoldPacedAnswers(false);

    // The second launcher takes the session and stands in the download of the launcher's file.
    const size_t firstRestart = run.ReadUntil(kRestarting);
    ASSERT_NE(firstRestart, std::string::npos) << run.Text();
    ASSERT_NE(run.ReadUntil("State: DOWNLOADING_FILES_UPDATER", firstRestart), std::string::npos) << run.Text();
    const pid_t second = ChildOf(first);
    m_server.HoldPacedAnswersAtNextConnection();
    m_server.HoldPacedAnswers(false);

    // The third one stands in the game's download.
    const size_t secondRestart = run.ReadUntil(kRestarting, firstRestart + 1);
    ASSERT_NE(secondRestart, std::string::npos) << run.Text();
    ASSERT_NE(run.ReadUntil(kCopyDownloads, secondRestart), std::string::npos) << run.Text();
    const pid_t third = ChildOf(second);
    EXPECT_TRUE(Alive(first));
    EXPECT_NE(second, 0);
    EXPECT_NE(third, 0);
    EXPECT_EQ(run.Text().find(kNext), std::string::npos);

    ASSERT_EQ(kill(first, SIGTERM), 0);
    // Let go only once the signal, passed on twice, has stopped the third launcher.
    ASSERT_NE(run.ReadUntil(kInterrupted, secondRestart), std::string::npos) << run.Text();
    m_server.HoldPacedAnswers(false);
    const int exitCode = run.Finish();
    const int left = KyrTestGroupMembers(first);
    const std::string text = run.Text();
    SCOPED_TRACE(text);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(Once(text.substr(secondRestart), kRestarting));
    EXPECT_TRUE(Once(text, kInterrupted));
    EXPECT_NE(text.find(kNext, text.find(kInterrupted)), std::string::npos);
    EXPECT_EQ(text.find(kPlays), std::string::npos);
    EXPECT_EQ(left, 0) << "a process of the job runs on";
    ExpectALaterRunFinishes(9202);
}

} // namespace
