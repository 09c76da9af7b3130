#pragma once
// A program run in a folder as a local user with its output read as it comes, for tests that run the
// launcher `start` as root and as other users, several at once (a gate starts them together).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/Support/KyrTestChild.h"

// A program (the launcher `start`, say) run in a folder as a user (root: KyrTestBecome with uid 0),
// without a display, in a process group of its own, with its output and error on a pipe the test
// reads as it comes. What is left of its group is killed when the object goes. The test's thread
// only.
class CKyrTestStartRun
{
public:
    CKyrTestStartRun() = default;
    ~CKyrTestStartRun()
    {
        if (m_group > 0)
            kill(-m_group, SIGKILL);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        if (m_output >= 0)
            close(m_output);
    }
    CKyrTestStartRun(const CKyrTestStartRun&) = delete;
    CKyrTestStartRun& operator=(const CKyrTestStartRun&) = delete;
    // With a gate, the child waits (as the user) until every copy of gate[1] is closed. The program
    // gets the arguments after its name.
    bool Spawn(const std::string& folder, const std::string& program, const SKyrTestUser& user,
               const std::vector<std::pair<std::string, std::string>>& environment, const int* gate = nullptr,
               const std::vector<std::string>& arguments = {})
    {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (!KyrTestBecome(user) || chdir(folder.c_str()) != 0)
                _exit(127);
            unsetenv("DISPLAY");
            for (const auto& [name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (gate != nullptr) {
                close(gate[1]);
                char byte;
                while (read(gate[0], &byte, 1) != 0 && errno == EINTR) {
                }
            }
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0)
            return false;
        setpgid(m_pid, m_pid);
        m_group = m_pid;
        m_output = fds[0];
        return true;
    }
    // Reads what the output holds now, without waiting.
    void ReadAvailable() { (void)ReadUntilAny({}, 0.0); }
    // Reads until the output holds one of the fragments (its index) or closes, or 120 s pass (-1).
    int ReadUntilAny(const std::vector<std::string>& fragments, double seconds = 120.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (size_t i = 0; i < fragments.size(); ++i) {
                if (m_text.find(fragments[i]) != std::string::npos)
                    return static_cast<int>(i);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{m_output, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0)
                return -1;
            char buffer[1024];
            const ssize_t got = read(m_output, buffer, sizeof(buffer));
            if (got <= 0)
                return -1;
            m_text.append(buffer, static_cast<size_t>(got));
        }
    }
    bool ReadUntil(const std::string& fragment) { return ReadUntilAny({fragment}) == 0; }
    // Reads to the end of the output (every process of the run closed it, a restarted copy too) and
    // gives the first process's exit code.
    int Finish()
    {
        ReadUntilAny({std::string(1, '\0')});
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The first process (-1 once it ended), and its group.
    pid_t Pid() const { return m_pid; }
    pid_t Group() const { return m_group; }
    const std::string& Text() const { return m_text; }

private:
    pid_t m_pid = -1;
    pid_t m_group = -1;
    int m_output = -1;
    std::string m_text;
};
