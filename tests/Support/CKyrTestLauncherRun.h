#pragma once
// CKyrTestLauncherRun: the launcher `start` run as a player runs it, with its window, for the
// end-to-end tests and benchmarks: a generated build published by the test update server (with its
// game-master server), the login server whose account leads there, an install folder holding the
// launcher and the programs but not the game's data (the programs executable, since downloaded files
// are not), the stand-in game client as the game, and `start` spawned in a process group of its own
// on a given X display. Its logs, the browsers it started and its group are there to be watched.
// The caller's thread only; the group is killed when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/Support/CKyrTestLoginServer.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrTestLauncherProcess.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestWait.h"
#include "tests/Support/KyrUpdToolFiles.h"

struct SKyrTestLauncherSetup
{
    std::string m_user = "player1";
    std::string m_password = "Secret42";
    int64_t m_buildBytes = 3 << 20;
    // Bytes per second of the download (0: no cap).
    int64_t m_rateCap = 0;
    // The install folder's launcher file is outdated: the launcher updates itself and restarts.
    bool m_selfUpdate = false;
    // The stand-in game client's program and the report it writes.
    std::string m_gameClient;
    std::string m_report;
    SKyrTestServers m_servers;
    // "Launcher page load timeout (s)" (0: the fixture's 20 s). A launcher whose clock runs faster
    // than real time needs more: its seconds pass in a fraction of a real one.
    int m_pageLoadTimeout = 0;
    // The update server's host as the login names it.
    std::string m_usHost = "127.0.0.1";
    // Off: the settings show none of the pages of the first runs (the system and the video page), so
    // that the news page follows the login.
    bool m_firstRunPages = true;
    // A file that gets the launcher's trace of the web engine's protocol messages (every message's
    // first 300 characters, KYR_WEB_TRACE) and the rest of its standard error; empty: no trace.
    std::string m_webTrace;
};

class CKyrTestLauncherRun
{
public:
    CKyrTestLauncherRun() = default;
    ~CKyrTestLauncherRun() { Kill(); }
    CKyrTestLauncherRun(const CKyrTestLauncherRun&) = delete;
    CKyrTestLauncherRun& operator=(const CKyrTestLauncherRun&) = delete;

    // Below root: "build" and "install", and the launcher's runtime folder "run". False with the
    // failed step in Failure().
    bool Prepare(const std::string& root, const SKyrTestLauncherSetup& setup)
    {
        namespace fs = std::filesystem;
        m_root = root;
        m_webTrace = setup.m_webTrace;
        m_build = root + "/build";
        m_install = root + "/install";
        fs::create_directories(root + "/run");
        fs::permissions(root + "/run", fs::perms::owner_all);
        if (!KyrUpdToolGenerateBuild(m_build, setup.m_buildBytes))
            return Fail("cannot generate the build");
        // The launcher's pages and texts as the build of `start` installs them beside it.
        std::error_code error;
        fs::copy(fs::path(KYR_START_PROGRAM).parent_path() / "KyrTools", m_build + "/KyrTools",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
        if (error)
            return Fail("cannot copy the launcher's files");
        // The game is the stand-in client, reporting what the launcher sent it.
        for (const std::string& game : KyrUpdToolGameClientFiles()) {
            std::ofstream(m_build + "/" + game, std::ios::trunc)
                << "#!/bin/sh\nexec '" << setup.m_gameClient << "' --report '" << setup.m_report << "' \"$@\"\n";
        }
        if (!m_us.Start())
            return Fail("the update server does not start");
        m_us.SetServers(setup.m_servers);
        if (!m_login.Start(setup.m_user, setup.m_password, m_us, setup.m_usHost))
            return Fail("the login server does not start");
        std::string settings = Read(m_build + "/start.xml");
        settings = std::regex_replace(settings, std::regex("<record name=\"Launcher domain\" value=\"\"/>"),
                                      "<record name=\"Launcher domain\" value=\"" + m_login.Domain() + "\"/>");
        settings = std::regex_replace(settings, std::regex("name=\"Default language\" value=\"de\""),
                                      "name=\"Default language\" value=\"en\"");
        if (setup.m_pageLoadTimeout > 0) {
            const std::string before = settings;
            settings = std::regex_replace(settings, std::regex("(name=\"Launcher page load timeout \\(s\\)\" value=)\"[0-9]+\""),
                                          "$1\"" + std::to_string(setup.m_pageLoadTimeout) + "\"");
            if (settings == before)
                return Fail("the settings have no page load timeout to change");
        }
        if (!setup.m_firstRunPages) {
            const std::string before = settings;
            settings = std::regex_replace(settings, std::regex("(name=\"Launcher (sysspec|video) run count\" value=)\"[0-9]+\""), "$1\"0\"");
            if (settings == before)
                return Fail("the settings have no first-run pages to turn off");
        }
        std::ofstream(m_build + "/start.xml", std::ios::trunc) << settings;

        // The launcher's files and the game's under the launcher's application ids (the default).
        SKyrTestPublishCfg cfg;
        KyrUpdToolLauncherCfg(cfg);
        cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
        if (!m_us.Publish(m_build, cfg))
            return Fail("cannot publish the build");
        m_us.SetDataRateCap(setup.m_rateCap);

        // The player's folder: everything but the game's data, the programs executable.
        fs::copy(m_build, m_install, fs::copy_options::recursive, error);
        fs::remove_all(m_install + "/Game", error);
        fs::remove(m_install + "/readme.txt", error);
        for (const std::string& program : {std::string(KYR_UPD_TOOL_START_FILE), std::string("KyrTools/Bin32/KyrUcAdm.exe"),
                                           KyrUpdToolGameClientFiles()[0], KyrUpdToolGameClientFiles()[1]})
            fs::permissions(m_install + "/" + program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                            error);
        if (error)
            return Fail("cannot make the install folder");
        if (setup.m_selfUpdate && !KyrUpdToolWriteGenerated(m_install + "/" KYR_UPD_TOOL_LAUNCHER_FILE, 1000, 99))
            return Fail("cannot outdate the launcher");
        return true;
    }

    // Starts `start` in the install folder on the display, in a process group of its own.
    bool Spawn(const std::string& display)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (!m_webTrace.empty()) {
                const int trace = open(m_webTrace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (trace < 0 || dup2(trace, 2) < 0)
                    _exit(125);
                setenv("KYR_WEB_TRACE", "1", 1);
            }
            KyrTestExecStart(m_root, m_install, display);
        }
        if (pid < 0)
            return Fail("cannot fork");
        setpgid(pid, pid);
        m_child = pid;
        m_group = pid;
        return true;
    }

    // The first copy's exit code once it ended (-1: not within the seconds).
    int WaitChildExit(double seconds)
    {
        int status = 0;
        if (m_child <= 0 || !KyrTestWaitUntil([&] { return waitpid(m_child, &status, WNOHANG) == m_child; }, seconds))
            return -1;
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // True once no process of the launcher's group (a restarted copy, the game) is left.
    bool WaitGroupGone(double seconds)
    {
        return KyrTestWaitUntil([&] { return KyrTestGroupMembers(m_group) == 0; }, seconds);
    }
    // Kills what is left of the launcher's group and of the browsers it started.
    void Kill()
    {
        if (m_group > 0) {
            for (pid_t browser : BrowserPids())
                kill(browser, SIGKILL);
            kill(-m_group, SIGKILL);
            KyrTestWaitUntil([&] { return KyrTestGroupMembers(m_group) == 0; }, 10.0);
        }
        if (m_child > 0)
            waitpid(m_child, nullptr, 0);
        m_child = -1;
        m_group = -1;
    }

    // For a failure report: what the update server was called with, and the threads' stacks of every
    // launcher still running (through gdb, when it is installed and may attach), so that a launcher
    // waiting for something shows what it waits for.
    std::string Diagnostics()
    {
        std::string text = "update server calls:";
        for (const std::string& call : m_us.Calls().Calls())
            text += " " + call + ";";
        text += "\n";
        if (m_group <= 0)
            return text;
        for (const SKyrTestProcess& process : KyrTestGroupProcesses(m_group)) {
            const std::vector<std::string> arguments = KyrTestProcessArguments(process.m_pid);
            if (arguments.empty() || std::filesystem::path(arguments[0]).filename() != "start")
                continue;
            text += "threads of start, pid " + std::to_string(process.m_pid) + ":\n";
            const std::string command = "timeout 60 gdb -p " + std::to_string(process.m_pid) +
                                        " -batch -nx -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'";
            if (FILE* gdb = popen(command.c_str(), "r")) {
                char line[1024];
                while (fgets(line, sizeof(line), gdb) != nullptr)
                    text += line;
                pclose(gdb);
            }
        }
        return text;
    }

    // Every log the launchers wrote, oldest first.
    std::string Logs() const { return KyrTestLauncherLogs(m_install); }
    static int Count(const std::string& text, const std::string& fragment)
    {
        int count = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++count;
        return count;
    }
    bool WaitForLog(const std::string& fragment, int times = 1, double seconds = 60.0) const
    {
        return KyrTestWaitUntil([&] { return Count(Logs(), fragment) >= times; }, seconds);
    }
    // The process ids of the browsers the launchers started, in order.
    std::vector<pid_t> BrowserPids() const
    {
        const std::string logs = Logs();
        std::vector<pid_t> pids;
        const std::regex started("Web browser .* started, pid ([0-9]+)");
        for (auto it = std::sregex_iterator(logs.begin(), logs.end(), started); it != std::sregex_iterator(); ++it)
            pids.push_back(std::stoi((*it)[1].str()));
        return pids;
    }

    const std::string& Failure() const { return m_failure; }
    const std::string& Install() const { return m_install; }
    pid_t Group() const { return m_group; }
    CKyrTestUpdateServer& UpdateServer() { return m_us; }
    CKyrTestLoginServer& LoginServer() { return m_login; }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    bool Fail(const std::string& what)
    {
        m_failure = what;
        return false;
    }

    std::string m_root;
    std::string m_webTrace;
    std::string m_build;
    std::string m_install;
    std::string m_failure;
    pid_t m_child = -1;
    pid_t m_group = -1;
    // The login server goes before the update server, whose sessions it admits.
    CKyrTestUpdateServer m_us;
    CKyrTestLoginServer m_login;
};
