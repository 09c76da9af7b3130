#pragma once
// Processes as /proc shows them: the live (not zombie) members of a process group with their parents,
// and a process's arguments. For tests that must see a program's children start and go. A shell
// command run to its end with its output, and a child's output read as it comes.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/KyrCommandLine.h"

struct SKyrTestProcess
{
    int m_pid = 0;
    int m_parent = 0;
    int m_group = 0;
};

// Every live (not zombie) process with its parent and group.
inline std::vector<SKyrTestProcess> KyrTestLiveProcesses()
{
    std::vector<SKyrTestProcess> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // Read with plain calls: a process that ends meanwhile makes the read fail (ESRCH), which a
        // stream would throw.
        const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[1024];
        const ssize_t length = read(fd, buffer, sizeof(buffer) - 1);
        close(fd);
        if (length <= 0)
            continue;
        // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses, the last ')' ends it.
        const std::string stat(buffer, static_cast<size_t>(length));
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size())
            continue;
        char state = 0;
        int parent = 0, processGroup = 0;
        if (sscanf(stat.c_str() + nameEnd + 2, "%c %d %d", &state, &parent, &processGroup) == 3 && state != 'Z')
            found.push_back({pid, parent, processGroup});
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// The live members of a process group.
inline std::vector<SKyrTestProcess> KyrTestGroupProcesses(int group)
{
    std::vector<SKyrTestProcess> found;
    for (const SKyrTestProcess& process : KyrTestLiveProcesses()) {
        if (process.m_group == group)
            found.push_back(process);
    }
    return found;
}

inline int KyrTestGroupMembers(int group) { return static_cast<int>(KyrTestGroupProcesses(group).size()); }

// The process's arguments; empty when it is gone.
inline std::vector<std::string> KyrTestProcessArguments(int pid)
{
    std::vector<std::string> args;
    return KyrGetProcessArguments(pid, args) ? args : std::vector<std::string>();
}

// Runs the shell command and appends what it writes to output until every process that holds its
// output has ended (a restarted launcher too); the exit code, or -1 when it did not exit normally.
inline int KyrTestRunCommand(const std::string& command, std::string& output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Appends what comes on fd to text until text holds fragment (true), or the output closes or the
// seconds pass (false).
inline bool KyrTestReadUntil(int fd, std::string& text, const std::string& fragment, double seconds = 86400.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[1024];
    while (text.find(fragment) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}
