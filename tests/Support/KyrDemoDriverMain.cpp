// KyrDemoDriver: runs the launcher program `start` of an install folder on an X display, for the demo
// script (scripts/demo). It adopts every process the launcher leaves behind (the copy a self-update
// restarts, the browser, the game client), so that it can wait for the last launcher and end whatever
// remains. With --drive it plays the player through XTest: waits for the login page, types the
// account, presses Log in, waits until the folder is up to date and presses Play, writing a
// screenshot of every step; without it a person uses the window and the driver waits.
//
//   KyrDemoDriver --probe DISPLAY
//       exit code 0 when the display answers
//   KyrDemoDriver --install DIR --work DIR --display DISPLAY [--compositor]
//                 [--drive USER:PASSWORD --shots DIR] [--timeout SECONDS]
//
// --compositor waits first until a compositing manager runs on the display. The launcher gets
// runtime, registry and key folders below the work folder, so it meets no other launcher and leaves
// the user's own preferences alone. Exit code: 0 when every step was done and the last launcher
// ended with 0; 1 otherwise (the reason on stderr); 2 for bad arguments; 130 when interrupted.

#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/KyrTestLauncherProcess.h"
#include "tests/Support/KyrTestLauncherWindow.h"
#include "tests/Support/KyrTestProcesses.h"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// The file's text; empty when it cannot be read. A process's files under /proc fail to read once it
// is gone, which the stream library reports by an exception.
std::string ReadFile(const fs::path& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::string();
    }
}

bool DisplayAnswers(const std::string& name)
{
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

bool CompositorRuns(const std::string& name)
{
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr)
        return false;
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None;
    XCloseDisplay(display);
    return owned;
}

// The processes below this one: its children and theirs (orphans come to it as their subreaper).
std::vector<pid_t> Descendants()
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const SKyrTestProcess& process : KyrTestLiveProcesses())
        children[process.m_parent].push_back(process.m_pid);
    std::vector<pid_t> all;
    std::vector<pid_t> open{getpid()};
    while (!open.empty()) {
        const pid_t pid = open.back();
        open.pop_back();
        for (pid_t child : children[pid]) {
            all.push_back(child);
            open.push_back(child);
        }
    }
    return all;
}

std::string Command(pid_t pid)
{
    std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

class CDriver
{
public:
    std::string m_install;
    std::string m_work;
    std::string m_display;
    std::string m_shots;
    int m_timeout = 600;

    // Starts the launcher with the demo's own folders; false when it cannot be started.
    bool StartLauncher()
    {
        for (const char* folder : {"run", "registry", "keys"}) {
            std::error_code error;
            fs::create_directories(fs::path(m_work) / folder, error);
            chmod((fs::path(m_work) / folder).c_str(), 0700);
        }
        const pid_t pid = fork();
        if (pid == 0)
            KyrTestExecStart(m_work, m_install, m_display);
        if (pid < 0)
            return false;
        m_launchers.insert(pid);
        printf("The launcher runs (pid %d) on display %s.\n", pid, m_display.c_str());
        fflush(stdout);
        return true;
    }

    // Reaps what ended and notes the launchers alive; true while one runs.
    bool LauncherRuns()
    {
        int status = 0;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (m_launchers.count(pid) != 0) {
                m_lastExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_launchers.erase(pid);
                m_ended.push_back(pid);
            }
        }
        for (pid_t pid : Descendants())
            if (Command(pid) == "start" && std::find(m_ended.begin(), m_ended.end(), pid) == m_ended.end())
                m_launchers.insert(pid);
        return !m_launchers.empty();
    }

    int Count(const std::string& fragment) const
    {
        const std::string logs = KyrTestLauncherLogs(m_install);
        int count = 0;
        for (size_t at = logs.find(fragment); at != std::string::npos; at = logs.find(fragment, at + 1))
            ++count;
        return count;
    }

    // Waits until done() holds; false (with the reason) on the time-out, an interrupt or when no
    // launcher runs any more. tick() runs between the checks.
    bool WaitFor(const std::string& what, const std::function<bool()>& done, const std::function<void()>& tick = {},
                 int seconds = 0)
    {
        if (seconds <= 0)
            seconds = m_timeout;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (g_stop != 0)
                return Fail("interrupted while waiting for " + what);
            if (!LauncherRuns() && !done())
                return Fail("the launcher ended (exit code " + std::to_string(m_lastExit) + ") before " + what);
            if (std::chrono::steady_clock::now() > deadline)
                return Fail("no " + what + " within " + std::to_string(seconds) + " s");
            if (tick)
                tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    bool WaitForLog(const std::string& fragment, int count = 1)
    {
        return WaitFor("\"" + fragment + "\" in the launcher's log", [&] { return Count(fragment) >= count; });
    }

    // A fresh screenshot of the display with the launcher's window on it, for the checks below.
    bool Probe()
    {
        return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_probeWindow) &&
               KyrTestRun("import", {"-window", "root", m_work + "/probe.png"}, m_display) == 0 &&
               m_probe.LoadPng(m_work + "/probe.png");
    }
    enum EField { kNoField, kEmptyField, kTextInField };
    // What the probe shows of the login page's text field centred at the window's client point: white
    // from its left part to the middle on a page that is not, white with dark text at the left, or
    // something else (the page is not there).
    EField FieldText(const SKyrTestPoint& centre) const
    {
        // Beside the field the page is not white (a page still blank is).
        const uint32_t beside = m_probe.Pixel(m_probeWindow.x + KYR_TEST_PAGE_LEFT + 30, m_probeWindow.y + centre.y);
        if (((beside >> 8) & 0xff) >= 240)
            return kNoField;
        int dark = 0;
        for (int x = centre.x - 90; x <= centre.x; ++x) {
            const uint32_t pixel = m_probe.Pixel(m_probeWindow.x + x, m_probeWindow.y + centre.y);
            const int green = static_cast<int>((pixel >> 8) & 0xff);
            if (green < 128)
                ++dark;
            else if (green < 240 && x > centre.x - 40)
                return kNoField; // neither the field's white nor its text
        }
        return dark == 0 ? kEmptyField : dark < 60 ? kTextInField : kNoField;
    }

    // The screenshot of the last check, kept as the step's screenshot: it shows what was checked.
    void KeepProbe(const std::string& name)
    {
        std::error_code error;
        const std::string path = m_shots + "/" + name + ".png";
        fs::rename(m_work + "/probe.png", path, error);
        if (!error)
            printf("Screenshot: %s\n", path.c_str());
        fflush(stdout);
    }

    // A screenshot of the whole display; the compositor gets a moment to show the last change.
    void Shot(const std::string& name)
    {
        if (Take(name))
            Report(name);
    }

    // A screenshot while the launcher's window is shown; a launcher that restarts itself has none for a
    // moment, which is said instead. The shot is named only once the window is known to be in it.
    void ShotOfWindow(const std::string& name)
    {
        CKyrTestXInput::SGeometry window;
        if (m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window) && Take(name)) {
            if (m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window)) {
                Report(name);
                return;
            }
            std::error_code error;
            fs::remove(m_shots + "/" + name + ".png", error);
        }
        printf("No screenshot %s: no launcher window at this moment (a launcher restarting itself)\n", name.c_str());
        fflush(stdout);
    }

    bool Take(const std::string& name)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string path = m_shots + "/" + name + ".png";
        if (KyrTestRun("import", {"-window", "root", path}, m_display) == 0)
            return true;
        fprintf(stderr, "The screenshot %s could not be taken\n", path.c_str());
        return false;
    }
    void Report(const std::string& name)
    {
        printf("Screenshot: %s/%s.png\n", m_shots.c_str(), name.c_str());
        fflush(stdout);
    }

    // After a click on the button: waits for the log line it leads to.
    bool Press(bool clicked, const std::string& button, const std::string& logLine)
    {
        return clicked ? WaitForLog(logLine) : Fail(button + " could not be clicked");
    }

    bool Drive(const std::string& user, const std::string& password)
    {
        std::error_code error;
        fs::create_directories(m_shots, error);
        if (!m_input.Open(m_display))
            return Fail("the display " + m_display + " has no XTest extension");
        CKyrTestXInput::SGeometry window;
        auto windowShown = [&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window); };
        if (!WaitFor("launcher window", windowShown) || !WaitForLog("--> GET_CREDENTIALS"))
            return false;
        // The state comes before the login page has loaded; what is typed before the page shows its
        // fields is lost. The user field is white once the page is there, and holds dark text once
        // typing reached it.
        if (!WaitFor("login page's user field", [&] { return Probe() && FieldText(KYR_TEST_LOGIN_USER) == kEmptyField; }))
            return false;
        KeepProbe("01-login-page");
        bool typed = false;
        for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
            if (!KyrTestTypeCredentials(m_input, user, password))
                return Fail("the account could not be typed into the login page");
            typed = WaitFor("typed account", [&] {
                return Probe() && FieldText(KYR_TEST_LOGIN_USER) == kTextInField &&
                       FieldText(KYR_TEST_LOGIN_PASSWORD) == kTextInField;
            }, {}, 10);
            if (g_stop != 0 || !LauncherRuns())
                return false;
            m_failure.clear();
        }
        if (!typed)
            return Fail("what was typed did not reach the login page's fields");
        KeepProbe("02-account-typed");
        if (!Press(KyrTestClickLogIn(m_input), "Log in", "--> LOGGING_IN"))
            return false;
        ShotOfWindow("03-logging-in");

        // The launcher's own files come first: their update ends in a restart, whose new launcher
        // updates the game's files. Progress is shot every few seconds while an update runs.
        if (!WaitForLog("--> UPDATING"))
            return false;
        ShotOfWindow("04-updating-launcher");
        int progress = 0;
        auto last = std::chrono::steady_clock::now();
        auto progressShots = [&] {
            if (progress < 6 && std::chrono::steady_clock::now() - last > std::chrono::seconds(2)) {
                Shot("06-updating-game-" + std::to_string(++progress));
                last = std::chrono::steady_clock::now();
            }
        };
        const bool restarts = WaitFor("restart or end of the update", [&] {
            return Count("Restarting Uc with command line") > 0 || Count("--> UPDATED") > 0;
        });
        if (!restarts)
            return false;
        if (Count("Restarting Uc with command line") > 0) {
            if (!WaitForLog("--> UPDATING", 2) || !WaitFor("window of the restarted launcher", windowShown))
                return false;
            Shot("05-restarted-updating-game");
            last = std::chrono::steady_clock::now();
        }
        if (!WaitFor("\"--> UPDATED\" in the launcher's log", [&] { return Count("--> UPDATED") > 0; }, progressShots))
            return false;
        Shot("07-updated-play");
        if (!Press(KyrTestClickPlay(m_input), "Play", "BtnPlay"))
            return false;
        Shot("08-after-play-launcher-closed");
        return true;
    }

    // Waits for the last launcher to end; false when it is interrupted or the time runs out (0: no
    // limit).
    bool WaitForLaunchers(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (LauncherRuns()) {
            if (g_stop != 0)
                return Fail("interrupted");
            if (seconds > 0 && std::chrono::steady_clock::now() > deadline)
                return Fail("the launcher did not end within " + std::to_string(seconds) + " s");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Ends every process below this one (the launchers, their browsers, the game client): asked
    // first, then killed; returns the names of those that were still there.
    std::vector<std::string> EndAll()
    {
        std::vector<std::string> left;
        for (int round = 0; round < 60; ++round) {
            LauncherRuns();
            const std::vector<pid_t> pids = Descendants();
            if (pids.empty())
                break;
            for (pid_t pid : pids) {
                if (round == 0)
                    left.push_back(Command(pid) + " (pid " + std::to_string(pid) + ")");
                kill(pid, round < 30 ? SIGTERM : SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return left;
    }

    bool Fail(const std::string& reason)
    {
        if (m_failure.empty())
            m_failure = reason;
        return false;
    }

    std::string m_failure;
    int m_lastExit = -1;

private:
    CKyrTestXInput m_input;
    CKyrTestDisplay m_probe; // only its screenshot reader
    CKyrTestXInput::SGeometry m_probeWindow;
    std::set<pid_t> m_launchers;
    std::vector<pid_t> m_ended;
};

void Usage()
{
    fprintf(stderr, "usage: KyrDemoDriver --probe DISPLAY\n"
                    "       KyrDemoDriver --install DIR --work DIR --display DISPLAY [--compositor]\n"
                    "                     [--drive USER:PASSWORD --shots DIR] [--timeout SECONDS]\n");
}

} // namespace

int main(int argc, char** argv)
{
    CDriver driver;
    std::string drive;
    bool compositor = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--probe" && hasValue)
            return DisplayAnswers(argv[i + 1]) ? 0 : 1;
        if (arg == "--install" && hasValue)
            driver.m_install = argv[++i];
        else if (arg == "--work" && hasValue)
            driver.m_work = argv[++i];
        else if (arg == "--display" && hasValue)
            driver.m_display = argv[++i];
        else if (arg == "--drive" && hasValue)
            drive = argv[++i];
        else if (arg == "--shots" && hasValue)
            driver.m_shots = argv[++i];
        else if (arg == "--timeout" && hasValue)
            driver.m_timeout = atoi(argv[++i]);
        else if (arg == "--compositor")
            compositor = true;
        else {
            Usage();
            return 2;
        }
    }
    const size_t colon = drive.find(':');
    if (driver.m_install.empty() || driver.m_work.empty() || driver.m_display.empty() || driver.m_timeout <= 0 ||
        (!drive.empty() && (colon == std::string::npos || driver.m_shots.empty()))) {
        Usage();
        return 2;
    }
    // Orphans below this process come to it, so the launcher a self-update starts, and the browser
    // and game client a launcher leaves, can be waited for and ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGHUP, OnSignal);

    bool ok = true;
    if (compositor) {
        ok = driver.WaitFor("compositing manager on " + driver.m_display, [&] { return CompositorRuns(driver.m_display); });
    }
    ok = ok && driver.StartLauncher();
    if (ok && !drive.empty()) {
        ok = driver.Drive(drive.substr(0, colon), drive.substr(colon + 1)) && driver.WaitForLaunchers(driver.m_timeout);
    } else if (ok) {
        printf("Log in on the launcher's window and press Play; waiting for the launcher to end.\n");
        fflush(stdout);
        ok = driver.WaitForLaunchers(0);
    }
    if (!ok && !driver.m_shots.empty() && g_stop == 0)
        driver.Shot("99-failed");
    const std::vector<std::string> left = driver.EndAll();
    // The game client may still be answering its last pipe when the launcher is gone; anything else
    // outliving the last launcher is worth a line.
    for (const std::string& process : left)
        printf("Ended at the end: %s\n", process.c_str());
    if (ok && driver.m_lastExit != 0)
        driver.Fail("the last launcher ended with exit code " + std::to_string(driver.m_lastExit));
    if (!driver.m_failure.empty()) {
        fprintf(stderr, "The demo driver stopped: %s\n", driver.m_failure.c_str());
        return g_stop != 0 ? 130 : 1;
    }
    printf("The last launcher ended with exit code 0.\n");
    return 0;
}
