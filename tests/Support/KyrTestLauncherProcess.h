#pragma once
// The launcher `start` as the window tests run it: the child's side of its start (runtime, registry
// and key folders of the test's own below root, the test's display, optionally another browser
// program), and every log its copies wrote in the install folder.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// In a forked child: runs ./start in the install folder; never returns.
[[noreturn]] inline void KyrTestExecStart(const std::string& root, const std::string& install, const std::string& display,
                                          const char* browser = nullptr)
{
    setenv("DISPLAY", display.c_str(), 1);
    setenv("KYR_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("KYR_STATE_DIR", (root + "/state").c_str(), 1);
    setenv("KYR_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    setenv("KYR_DPAPI_DIR", (root + "/keys").c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (browser != nullptr)
        setenv("KYR_WEB_BROWSER", browser, 1);
    if (chdir(install.c_str()) != 0)
        _exit(126);
    execl("./start", "./start", static_cast<char*>(nullptr));
    _exit(127);
}

// Every log the launchers wrote in the install folder, the running ones' and the backed-up ones,
// oldest first; with the state folder also the logs of runs that did not hold the install folder's
// lock (kept below it).
inline std::string KyrTestLauncherLogs(const std::string& install, const std::string& state = std::string())
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::vector<std::string> folders = {install + "/LogBackups", install};
    if (!state.empty())
        folders.push_back(state + "/logs");
    for (const std::string& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".log")
                files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        std::error_code error;
        return fs::last_write_time(a, error) < fs::last_write_time(b, error);
    });
    std::string all;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}
