#pragma once
// Starts the helper program KyrTestChild (path from the build) and waits for it.

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

// The exit code, or 128 + the signal that ended the child; -1 when it could not start.
inline int RunTestChild(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {KYR_TEST_CHILD};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, KYR_TEST_CHILD, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
