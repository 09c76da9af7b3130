// The engine's renderer child: a copy of the launcher's program that the engine starts, when it does
// not run in a single process, to run the browser on the pipe it hands over (file descriptors 3 and
// 4). The browser's command follows the argument "--kyr-web-browser".

#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/KyrCommandLine.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/KyrPlatformLog.h"

extern char** environ;

namespace KyrWeb {

bool isChildProcess(const std::wstring& commandLine)
{
    std::vector<std::wstring> arguments = KyrCommandLineToArgv(commandLine);
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == L"--type=renderer")
            return true;
    }
    return false;
}

int ChildProcessMain()
{
    std::vector<std::string> own;
    (void)KyrGetProcessArguments(0, own);
    std::vector<char*> browser;
    for (size_t i = 0; i < own.size(); ++i) {
        if (own[i] != "--kyr-web-browser")
            continue;
        for (size_t j = i + 1; j < own.size(); ++j)
            browser.push_back(const_cast<char*>(own[j].c_str()));
        break;
    }
    if (browser.empty()) {
        // Started without a browser to run: live until the parent closes the standard input.
        char buffer[256];
        while (fread(buffer, 1, sizeof(buffer), stdin) > 0) {
        }
        return 0;
    }
    browser.push_back(nullptr);
    pid_t pid = -1;
    // The browser inherits the pipe on 3 and 4 and stays in this process's group.
    const int error = posix_spawn(&pid, browser[0], nullptr, nullptr, browser.data(), environ);
    close(3);
    close(4);
    if (error != 0) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Cannot start the web browser %s, error %d", browser[0], error);
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace KyrWeb
