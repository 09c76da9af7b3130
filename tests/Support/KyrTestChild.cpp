#include "tests/Support/KyrTestChild.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

gid_t UsersGroup()
{
    const struct group* users = getgrnam("users");
    return users != nullptr ? users->gr_gid : static_cast<gid_t>(-1);
}

// Reads until the end of the pipe.
std::string ReadAll(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

int Reap(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Forks a child that becomes the user (when given) and runs the body; the parent gets the text.
bool RunInChild(const SKyrTestUser* user, bool asNobody, const std::function<std::string()>& body, std::string& out)
{
    out.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(KYR_TEST_NOBODY) != 0 || setuid(KYR_TEST_NOBODY) != 0))
            _exit(2);
        if (user != nullptr && !KyrTestBecome(*user))
            _exit(2);
        _exit(WriteAll(fds[1], body()) ? 0 : 3);
    }
    close(fds[1]);
    out = ReadAll(fds[0]);
    close(fds[0]);
    const int status = Reap(child);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The release ends of the holders that stay: a child forked later closes its copies, so that
// releasing one holder never waits for another to end.
std::vector<int> g_releaseEnds;

} // namespace

bool KyrTestCanActAsNobody() { return geteuid() == 0; }

std::string KyrTestCannotActAs(const SKyrTestUser& user)
{
    if (geteuid() != 0)
        return "acting as another user needs root";
    if (getpwuid(user.m_uid) != nullptr)
        return "an account holds the test user's id " + std::to_string(user.m_uid);
    if (user.m_inUsers && UsersGroup() == static_cast<gid_t>(-1))
        return "no group \"users\" on this system";
    return std::string();
}

bool KyrTestBecome(const SKyrTestUser& user)
{
    const gid_t users = UsersGroup();
    const gid_t own = user.m_uid;
    if (user.m_inUsers ? setgroups(1, &users) != 0 : setgroups(0, nullptr) != 0)
        return false;
    return setresgid(own, own, own) == 0 && setresuid(user.m_uid, user.m_uid, user.m_uid) == 0;
}

bool KyrTestRunInChild(const std::function<std::string()>& body, std::string& out, bool asNobody)
{
    return RunInChild(nullptr, asNobody, body, out);
}

bool KyrTestRunAs(const SKyrTestUser& user, const std::function<std::string()>& body, std::string& out)
{
    return RunInChild(&user, false, body, out);
}

std::string KyrTestAccessAs(const SKyrTestUser& user, const std::string& path)
{
    std::string out;
    if (!KyrTestRunAs(user, [&path] {
            const bool read = access(path.c_str(), R_OK) == 0;
            const bool write = access(path.c_str(), W_OK) == 0;
            return std::string(read ? "r" : "") + (write ? "w" : "") + (read || write ? "" : "-");
        }, out))
        return "failed";
    return out;
}

CKyrTestHolder::CKyrTestHolder(const SKyrTestUser& user, const std::function<std::string()>& body)
{
    Start(user, body, nullptr);
    (void)Ready();
}

CKyrTestHolder::CKyrTestHolder(const SKyrTestUser& user, const std::function<std::string()>& body, const int (&gate)[2])
{
    Start(user, body, gate);
}

void CKyrTestHolder::Start(const SKyrTestUser& user, const std::function<std::string()>& body, const int* gate)
{
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        close(ready[0]);
        close(release[1]);
        for (int other : g_releaseEnds)
            close(other);
        std::string text;
        if (KyrTestBecome(user)) {
            if (gate != nullptr) {
                close(gate[1]);
                (void)ReadAll(gate[0]);
            }
            text = body();
        }
        (void)WriteAll(ready[1], text);
        close(ready[1]);
        char byte = 0;
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    if (m_pid < 0) {
        close(ready[0]);
        close(release[1]);
        return;
    }
    m_release = release[1];
    m_readyFd = ready[0];
    g_releaseEnds.push_back(m_release);
}

const std::string& CKyrTestHolder::Ready()
{
    if (m_readyFd >= 0) {
        m_ready = ReadAll(m_readyFd);
        close(m_readyFd);
        m_readyFd = -1;
    }
    return m_ready;
}

void CKyrTestHolder::Release()
{
    if (m_readyFd >= 0)
        close(m_readyFd);
    m_readyFd = -1;
    if (m_release >= 0) {
        std::erase(g_releaseEnds, m_release);
        close(m_release);
    }
    m_release = -1;
    if (m_pid > 0)
        (void)Reap(m_pid);
    m_pid = -1;
}

std::unique_ptr<CKyrTestHolder> KyrTestPlant(const std::string& path, EKyrTestPlant what, std::string& error)
{
    error.clear();
    // A child as the stranger holding a lock of the type on the whole file, opened with the flags.
    auto holdAsStranger = [&path, &error](int flags, short type) {
        auto holder = std::make_unique<CKyrTestHolder>(KYR_TEST_STRANGER, [&path, flags, type] {
            const int fd = open(path.c_str(), flags | O_CLOEXEC);
            struct flock range = {};
            range.l_type = type;
            range.l_whence = SEEK_SET;
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) == 0 ? std::string("held") : std::string(strerror(errno));
        });
        if (holder->Ready() != "held")
            error = "the stranger's lock: " + holder->Ready();
        return holder;
    };
    switch (what) {
    case EKyrTestPlant::READ_LOCK:
        return holdAsStranger(O_RDONLY, F_RDLCK);
    case EKyrTestPlant::PIPE:
        if (mkfifo(path.c_str(), 0666) != 0 || chmod(path.c_str(), 0666) != 0)
            error = std::string("the pipe: ") + strerror(errno);
        return nullptr;
    case EKyrTestPlant::FOLDER: {
        std::error_code failed;
        std::filesystem::create_directories(path + "/inside", failed);
        if (failed || !(std::ofstream(path + "/inside/file") << "x"))
            error = "the folder: " + (failed ? failed.message() : std::string("its file"));
        return nullptr;
    }
    case EKyrTestPlant::OPEN_FILE: {
        std::string made;
        if (!KyrTestRunAs(KYR_TEST_MEMBER, [&path] {
                const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 ? std::string("made") : std::string(strerror(errno));
            }, made) || made != "made") {
            error = "the member's file: " + made;
            return nullptr;
        }
        return holdAsStranger(O_RDWR, F_WRLCK);
    }
    }
    error = "nothing of that kind";
    return nullptr;
}
