#include "tests/Support/CKyrTestDisplay.h"

#include <X11/Xlib.h>
#include <cairo.h>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& display, const posix_spawn_file_actions_t* actions)
{
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        if (display.empty() || std::string(*e).rfind("DISPLAY=", 0) != 0)
            envStrings.emplace_back(*e);
    if (!display.empty())
        envStrings.push_back("DISPLAY=" + display);
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& s : copy)
        args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0)
        return -1;
    return pid;
}

void End(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

} // namespace

CKyrTestDisplay::~CKyrTestDisplay()
{
    End(m_picom);
    End(m_xvfb);
}

bool CKyrTestDisplay::Start(int width, int height, std::string& reason)
{
    // Two servers started at once can pick the same free display number; the one that loses the
    // race exits without reporting one, and a new start finds the next number.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool tryAgain = false;
        if (StartOnce(width, height, reason, tryAgain))
            return true;
        if (!tryAgain)
            return false;
    }
    return false;
}

bool CKyrTestDisplay::StartOnce(int width, int height, std::string& reason, bool& tryAgain)
{
    tryAgain = false;
    int fds[2];
    if (pipe(fds) != 0) {
        reason = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // No key repeat: a key pressed and let up at once by the test repeated when the server, starved
    // on a loaded machine, processed its release past the repeat's delay (a key typed once arrived
    // twice). A test that wants the repeat switches it on (CKyrTestXInput::SetAutoRepeat).
    m_xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                    "+extension", "Composite", "-noreset", "-r"},
                   "", &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (m_xvfb < 0) {
        close(fds[0]);
        reason = "Xvfb cannot be started (is the xvfb package installed?)";
        return false;
    }
    std::string number;
    // Under load Xvfb can take long to find a free display number among other tests' servers; it
    // fails when the pipe has closed before it writes.
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 60000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        End(m_xvfb);
        reason = "Xvfb did not report a display number";
        tryAgain = true;
        return false;
    }
    m_name = ":" + number;
    return true;
}

bool CKyrTestDisplay::StartCompositor(std::string& reason)
{
    m_picom = Spawn({"picom", "--backend", "xrender", "--config", "/dev/null", "--no-fading-openclose"}, m_name,
                    nullptr);
    if (m_picom < 0) {
        reason = "picom cannot be started (is the picom package installed?)";
        return false;
    }
    Display* dpy = XOpenDisplay(m_name.c_str());
    if (dpy == nullptr) {
        reason = "cannot open " + m_name;
        return false;
    }
    Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    bool owned = false;
    // picom takes the selection once it has set up; wait for that (it either comes or picom exits).
    for (int i = 0; i < 400 && !owned; ++i) {
        owned = XGetSelectionOwner(dpy, cm) != None;
        int status;
        if (!owned && waitpid(m_picom, &status, WNOHANG) == m_picom) {
            m_picom = -1;
            break;
        }
        if (!owned)
            usleep(25000);
    }
    XCloseDisplay(dpy);
    if (!owned)
        reason = "picom did not take the compositing selection";
    return owned;
}

void CKyrTestDisplay::StopCompositor() { End(m_picom); }

bool CKyrTestDisplay::Screenshot(const std::string& path)
{
    return KyrTestRun("import", {"-window", "root", path}, m_name) == 0;
}

bool CKyrTestDisplay::LoadPng(const std::string& path)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    cairo_surface_flush(s);
    m_pngWidth = cairo_image_surface_get_width(s);
    m_pngHeight = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    m_png.assign(static_cast<size_t>(m_pngWidth) * m_pngHeight, 0);
    for (int y = 0; y < m_pngHeight; ++y)
        for (int x = 0; x < m_pngWidth; ++x)
            m_png[static_cast<size_t>(y) * m_pngWidth + x] =
                reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] | 0xff000000u;
    cairo_surface_destroy(s);
    return true;
}

uint32_t CKyrTestDisplay::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_pngWidth || y >= m_pngHeight)
        return 0;
    return m_png[static_cast<size_t>(y) * m_pngWidth + x];
}

int KyrTestRun(const std::string& program, const std::vector<std::string>& arguments, const std::string& display)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = Spawn(argv, display, nullptr);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
