/*
 * Starts, opens, signals and inspects processes behind waitable handles, and reports the running
 * program's path, folder and descriptor limit. Starting by name resolves a file and uses
 * posix_spawn; starting from a descriptor forks and execs it, learning of failure through a pipe.
 * Both register a process object whose end is noticed lazily, when a wait or query makes it ask
 * the kernel without blocking. That state is guarded by the waitable table's mutex. Children that
 * outlive their object move to an orphan list, which later starts drain.
 */
#include "Platform/KyrProcess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"
#include "Platform/KyrWaitableObject.h"

extern char** environ;

namespace {

std::string SystemPath(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Children whose handles were closed before they ended: reaped whenever a new child starts, so they
// do not stay zombies.
std::mutex g_orphanLock;
std::vector<pid_t> g_orphans; // guarded by g_orphanLock

// Drops an entry for any non-zero waitpid result: the pid means it was reaped just now, -1 that it
// is no longer a child to wait for. Zero means still running, so it stays for the next start.
void ReapOrphans()
{
    std::lock_guard<std::mutex> guard(g_orphanLock);
    std::erase_if(g_orphans, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Turns a wait status into one number: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
DWORD ExitCodeFromStatus(int status)
{
    if (WIFEXITED(status))
        return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128 + static_cast<DWORD>(WTERMSIG(status));
    return 0;
}

// The object behind a process handle, in one of two kinds. A child has m_child set and is watched
// and reaped with waitpid; a process opened by id has a pidfd that is polled and can only tell
// that it ended. m_ended goes from false to true once and is not reset.
class CProcessObject : public CKyrWaitableObject
{
public:
    CProcessObject(pid_t pid, int pidFd, bool child) : m_pid(pid), m_pidFd(pidFd), m_child(child) {}
    ~CProcessObject() override
    {
        if (m_pidFd >= 0)
            close(m_pidFd);
        // A child already seen to end must not be waited for again, because its id may by now
        // belong to another child. Zero from waitpid means it still runs, so the id is left to
        // ReapOrphans; otherwise this call has reaped it.
        if (m_child && !m_ended && waitpid(m_pid, nullptr, WNOHANG) == 0) {
            std::lock_guard<std::mutex> guard(g_orphanLock);
            g_orphans.push_back(m_pid);
        }
    }

    bool IsSignaled(DWORD, double) override
    {
        UpdateLocked();
        return m_ended;
    }
    bool NeedsPolling() const override { return !m_ended; }

    // Notices the end of the process; runs with the table lock held.
    void UpdateLocked()
    {
        if (m_ended)
            return;
        // waitpid hands out an exit status just once, so the code is stored in the object at the
        // moment of reaping. Zero means the child still runs and leaves the state alone.
        if (m_child) {
            int status = 0;
            pid_t result = waitpid(m_pid, &status, WNOHANG);
            if (result == m_pid) {
                m_ended = true;
                m_exitCode = ExitCodeFromStatus(status);
            } else if (result < 0) {
                m_ended = true; // reaped elsewhere: ended, its code lost
                m_codeKnown = false;
            }
            return;
        }
        // A pidfd becomes readable when its process ends; the zero timeout keeps this from
        // blocking while the table lock is held.
        pollfd check = {m_pidFd, POLLIN, 0};
        if (poll(&check, 1, 0) > 0) {
            m_ended = true;
            m_codeKnown = false;
        }
    }

    const pid_t m_pid;
    const int m_pidFd; // -1 for a child, which waitpid watches
    const bool m_child;
    // Guarded by the table lock.
    bool m_ended = false;
    bool m_codeKnown = true;
    DWORD m_exitCode = 0;
};

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ProgramFolder()
{
    std::string self;
    if (!KyrGetModuleFileName(self))
        return std::string();
    return self.substr(0, self.find_last_of('/'));
}

// The file a program name stands for, or empty (last error set) when there is none.
std::string FindProgram(const std::string& program)
{
    std::string path = SystemPath(program);
    if (path.empty()) {
        KyrSetLastError(ERROR_FILE_NOT_FOUND);
        return std::string();
    }
    std::vector<std::string> candidates;
    // A slash anywhere makes the name a path, tried at one place only. It is made absolute here
    // because Spawn may change the child's folder before the program is opened.
    if (path.find('/') != std::string::npos) {
        std::string current;
        if (path[0] != '/' && KyrGetCurrentDirectory(current))
            path = current + "/" + path;
        candidates.push_back(path);
    } else {
        candidates.push_back(ProgramFolder() + "/" + path);
        std::string current;
        if (KyrGetCurrentDirectory(current))
            candidates.push_back(current + "/" + path);
        const char* searchPath = getenv("PATH");
        std::string list = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
        size_t start = 0;
        // Walks the colon-separated list and skips empty entries. With "/usr/bin::/bin" and "ls",
        // start 0 gives "/usr/bin/ls", start 9 finds a colon at 9 and adds nothing, start 10 gives
        // "/bin/ls", and start 15 passes the size of 14 and ends the loop.
        while (start <= list.size()) {
            size_t colon = list.find(':', start);
            if (colon == std::string::npos)
                colon = list.size();
            if (colon > start)
                candidates.push_back(list.substr(start, colon - start) + "/" + path);
            start = colon + 1;
        }
    }
    bool sawFile = false;
    for (const auto& candidate : candidates) {
        if (IsExecutableFile(candidate))
            return candidate;
        sawFile = sawFile || Exists(candidate);
    }
    KyrSetLastError(sawFile ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return std::string();
}

HANDLE Spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
             DWORD* processId)
{
    std::string folder = SystemPath(directory);
    struct stat st;
    // Checked up front so that a bad folder gets its own error; from posix_spawn it could look the
    // same as a missing program.
    if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        KyrSetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    ReapOrphans();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The child starts with no blocked signals and default handlers, whatever this thread has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn wants writable char pointers, so they point into a private copy. The copy must
    // not be altered after the pointers are taken, and the null entry ends the list.
    std::vector<std::string> argv = arguments;
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        KyrSetLastError(err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : KyrWin32FromErrno(err));
        return nullptr;
    }
    if (processId != nullptr)
        *processId = static_cast<DWORD>(pid);
    KyrSetLastError(ERROR_SUCCESS);
    return KyrRegisterWaitable(std::make_shared<CProcessObject>(pid, -1, true));
}

// "http://...", "mailto:..." and the like: a scheme of letters before the first colon.
bool IsLink(const std::string& file)
{
    size_t colon = file.find(':');
    if (colon == std::string::npos || colon < 2)
        return false;
    return std::all_of(file.begin(), file.begin() + static_cast<long>(colon),
                       [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
}

std::shared_ptr<CProcessObject> LookupProcess(HANDLE process)
{
    auto object = KyrLookupWaitableAs<CProcessObject>(process);
    if (!object)
        KyrSetLastError(ERROR_INVALID_HANDLE);
    return object;
}

} // namespace

HANDLE KyrCreateProcess(const std::vector<std::string>& arguments, const std::string& currentDirectory,
                        DWORD* processId)
{
    if (arguments.empty()) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string program = FindProgram(arguments[0]);
    if (program.empty())
        return nullptr;
    return Spawn(program, arguments, currentDirectory, processId);
}

HANDLE KyrCreateProcessFromFile(int programFile, const std::vector<std::string>& arguments,
                                const std::string& currentDirectory, DWORD* processId)
{
    struct stat st;
    if (arguments.empty() || programFile < 0 || fstat(programFile, &st) != 0 || !S_ISREG(st.st_mode)) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A script's interpreter opens the script by the descriptor's name (/dev/fd/N) after the exec, so
    // then the descriptor must stay open in the child.
    char head[2] = {};
    const bool script = pread(programFile, head, sizeof(head), 0) == 2 && head[0] == '#' && head[1] == '!';
    const std::string folder = SystemPath(currentDirectory);
    if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        KyrSetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    // The memory is allocated before the fork: in the child of a threaded process the heap lock
    // may be held by a thread that does not exist there.
    std::vector<std::string> argv = arguments;
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // The child reports a failed exec's errno here; a successful exec closes it empty.
    int report[2];
    // O_CLOEXEC lets a successful exec close the child's write end, and keeps programs that other
    // threads start at the same time from holding it open and stalling the read below.
    if (pipe2(report, O_CLOEXEC) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    ReapOrphans();
    // execveat with AT_EMPTY_PATH runs the descriptor's file itself; unlike an exec of its
    // /proc/self/fd name it also keeps the program's own name as the process's name.
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the child of a threaded process.
        close(report[0]);
        // Handlers are reset before signals are unblocked, so an arriving signal cannot run one of
        // the parent's handlers in the child. An exec alone would keep ignored signals ignored.
        sigset_t none;
        sigemptyset(&none);
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &byDefault, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        if (!folder.empty() && chdir(folder.c_str()) != 0)
            err = errno;
        if (err == 0 && script && fcntl(programFile, F_SETFD, 0) != 0)
            err = errno;
        if (err == 0) {
            syscall(SYS_execveat, programFile, "", pointers.data(), environ, AT_EMPTY_PATH);
            err = errno;
        }
        while (write(report[1], &err, sizeof(err)) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    // The parent must give up its write end first; otherwise the read would wait for an end of
    // file that cannot come.
    close(report[1]);
    if (pid < 0) {
        const int err = errno;
        close(report[0]);
        KyrSetLastErrorFromErrno(err);
        return nullptr;
    }
    int err = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // A full int means that the folder change, the descriptor change or the exec failed, and the
    // child is reaped here since no handle will stand for it. Zero bytes means that the exec
    // closed the pipe and the program runs.
    if (got == static_cast<ssize_t>(sizeof(err))) {
        waitpid(pid, nullptr, 0);
        KyrSetLastError(err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : KyrWin32FromErrno(err));
        return nullptr;
    }
    if (processId != nullptr)
        *processId = static_cast<DWORD>(pid);
    KyrSetLastError(ERROR_SUCCESS);
    return KyrRegisterWaitable(std::make_shared<CProcessObject>(pid, -1, true));
}

HANDLE KyrShellOpen(const std::string& file, const std::vector<std::string>& parameters, const std::string& directory,
                    DWORD* processId)
{
    std::string target = file;
    if (!IsLink(file)) {
        // A relative name is looked for in the current folder, then in the given one, then, for a
        // bare name, where programs are.
        target = SystemPath(file);
        if (!target.empty() && target[0] != '/') {
            std::string current;
            KyrGetCurrentDirectory(current);
            if (Exists(current + "/" + target))
                target = current + "/" + target;
            else if (!directory.empty() && Exists(SystemPath(directory) + "/" + target))
                target = SystemPath(directory) + "/" + target;
            else if (target.find('/') == std::string::npos)
                target = FindProgram(target);
        }
        if (target.empty() || !Exists(target)) {
            KyrSetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (IsExecutableFile(target)) {
            std::vector<std::string> arguments = {target};
            arguments.insert(arguments.end(), parameters.begin(), parameters.end());
            return Spawn(target, arguments, directory, processId);
        }
    }
    std::string opener = FindProgram("xdg-open");
    if (opener.empty()) {
        KyrSetLastError(ERROR_NO_ASSOCIATION);
        return nullptr;
    }
    return Spawn(opener, {"xdg-open", target}, directory, processId);
}

HANDLE KyrOpenProcess(DWORD processId)
{
    if (processId == 0) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The pidfd refers to the process itself, so a later reuse of the id cannot redirect the
    // handle's waits or signals to another process. The object closes it.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (pidFd < 0) {
        KyrSetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : KyrWin32FromErrno(errno));
        return nullptr;
    }
    fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    return KyrRegisterWaitable(std::make_shared<CProcessObject>(static_cast<pid_t>(processId), pidFd, false));
}

// Updates the state itself, so a caller need not wait first. Codes cannot be mistaken for
// STILL_ACTIVE (259 in Win32): a child yields at most 255 by exiting, and 128 plus a signal number
// otherwise.
bool KyrGetExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    auto object = LookupProcess(process);
    if (!object)
        return false;
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    object->UpdateLocked();
    if (!object->m_ended) {
        *exitCode = STILL_ACTIVE;
        return true;
    }
    if (!object->m_codeKnown) {
        KyrSetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    *exitCode = object->m_exitCode;
    return true;
}

bool KyrKillProcess(HANDLE process) { return KyrSignalProcess(process, SIGKILL); }

bool KyrSignalProcess(HANDLE process, int signal)
{
    auto object = LookupProcess(process);
    if (!object)
        return false;
    // Under the table lock nothing reaps the child meanwhile: its id still names it.
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    object->UpdateLocked();
    if (object->m_ended)
        return true;
    // A child's id stays reserved until it is reaped, so kill cannot hit another process; an
    // opened process has no such guarantee and is reached through its pidfd.
    const int result = object->m_child ? kill(object->m_pid, signal)
                                       : static_cast<int>(syscall(SYS_pidfd_send_signal, object->m_pidFd, signal, nullptr, 0));
    // ESRCH means the process ended after the update above, which counts as done.
    if (result != 0 && errno != ESRCH) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool KyrGetProcessImagePath(HANDLE process, std::string& path)
{
    auto object = LookupProcess(process);
    if (!object)
        return false;
    char buffer[4096];
    std::string link = "/proc/" + std::to_string(object->m_pid) + "/exe";
    ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    path.assign(buffer, static_cast<size_t>(length));
    return true;
}

namespace {

// readlink cuts a long path short without saying so. A result that fills the buffer may be cut, so
// the buffer doubles (4096, 8192, ...) and the link is read again. On failure path is left as it
// was.
bool ReadProgramLink(std::string& path)
{
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The program's path as it was when the process started. Once an update has put a new file in its
// place, the kernel's link names the old, unlinked file (with " (deleted)" appended), while the
// path of the program to start again is still the one the process was started from.
const std::string& StartProgramPath()
{
    // The function-local static is read once, on the first call, and is ready even if another
    // file's static initialiser asks first. A failed read is stored as an empty string.
    static const std::string path = [] {
        std::string read;
        return ReadProgramLink(read) ? read : std::string();
    }();
    return path;
}

// Reads the path during static initialisation, before any update can run.
[[maybe_unused]] const bool g_startProgramPathRead = !StartProgramPath().empty();

} // namespace

namespace {

int LimitAsInt(rlim_t value)
{
    return value == RLIM_INFINITY || value > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

} // namespace

int KyrGetDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return LimitAsInt(limit.rlim_cur);
}

// When setrlimit refuses, limit still holds the old values, so soft and hard report what is in
// force either way; both are 0 when the limits cannot even be read.
bool KyrRaiseDescriptorLimit(int& soft, int& hard)
{
    rlimit limit{};
    soft = 0;
    hard = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    bool raised = true;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit wanted = limit;
        wanted.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
            limit = wanted;
        } else {
            KyrSetLastErrorFromErrno(errno);
            raised = false;
        }
    }
    soft = LimitAsInt(limit.rlim_cur);
    hard = LimitAsInt(limit.rlim_max);
    return raised;
}

bool KyrGetModuleFileName(std::string& path)
{
    const std::string& start = StartProgramPath();
    if (!start.empty()) {
        path = start;
        return true;
    }
    return ReadProgramLink(path);
}

bool KyrGetCurrentDirectory(std::string& path)
{
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    path = buffer.data();
    return true;
}

bool KyrSetCurrentDirectory(const std::string& path)
{
    if (chdir(SystemPath(path).c_str()) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// _exit skips atexit handlers, static destructors and stdio flushing. The parent sees just the low
// 8 bits: 256 arrives as 0.
void KyrTerminateCurrentProcess(DWORD exitCode) { _exit(static_cast<int>(exitCode)); }
