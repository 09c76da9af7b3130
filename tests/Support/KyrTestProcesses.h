#pragma once
// Processes as /proc shows them: the live (not zombie) members of a process group with their parents,
// and a process's arguments. For tests that must see a program's children start and go.

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/KyrCommandLine.h"

struct SKyrTestProcess
{
    int m_pid = 0;
    int m_parent = 0;
};

inline std::vector<SKyrTestProcess> KyrTestGroupProcesses(int group)
{
    std::vector<SKyrTestProcess> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0, processGroup = 0;
        if (sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &parent, &processGroup) == 3 && processGroup == group && state != 'Z')
            found.push_back({pid, parent});
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

inline int KyrTestGroupMembers(int group) { return static_cast<int>(KyrTestGroupProcesses(group).size()); }

// The process's arguments; empty when it is gone.
inline std::vector<std::string> KyrTestProcessArguments(int pid)
{
    std::vector<std::string> args;
    return KyrGetProcessArguments(pid, args) ? args : std::vector<std::string>();
}
