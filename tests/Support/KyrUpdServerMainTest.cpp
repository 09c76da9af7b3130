// The update server program run as a user runs it: it warns at start when the folder it publishes
// lacks the redistributable installer, and says nothing of it when the installer is there or when it
// writes the build itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/Support/KyrTestFiles.h"

extern char** environ;

namespace {

constexpr const char* kWarning = "lacks KyrTools\\Bin32\\KyrUcAdm.exe: every update will fail when it starts the "
                                 "redistributable installer; add it or use --generate";

struct SRun
{
    bool listened = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program in the test's folder until it says it listens (or ends), then stops it as Ctrl-C
// would.
SRun RunServer(const std::vector<std::string>& args)
{
    SRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    const std::string errPath = KyrTestPath("server.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, KyrTestEnv().RootFolderPath().c_str());
    std::vector<std::string> all = {KYR_UPD_SERVER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, KYR_UPD_SERVER_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    // Reads until the text is out or the output ends; a program that stays silent for two minutes
    // is stopped all the same.
    auto readUntil = [&](const char* text) {
        char buffer[512];
        pollfd readable{out[0], POLLIN, 0};
        while ((text == nullptr || run.out.find(text) == std::string::npos) && poll(&readable, 1, 120000) == 1) {
            const ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            run.out.append(buffer, static_cast<size_t>(n));
        }
    };
    readUntil("listening on");
    run.listened = run.out.find("listening on") != std::string::npos;
    kill(pid, SIGTERM);
    readUntil(nullptr);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out[0]);
    run.err = KyrTestReadFile("server.err");
    return run;
}

TEST(UpdServerProgram, WarnsAtStartOnlyWhenThePublishedFolderLacksTheInstaller)
{
    namespace fs = std::filesystem;
    const struct
    {
        const char* name;
        const char* installer; // "": none, "file", "folder"
        bool generate;
        bool warned;
    } cases[] = {
        {"no installer", "", false, true},
        {"a folder in the installer's place", "folder", false, true},
        {"installer present", "file", false, false},
        {"generated build", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = KyrTestPath(std::string("build ") + c.name);
        fs::create_directories(folder / "Game");
        std::ofstream(folder / "Game" / "data.pak") << "game data";
        const fs::path installer = folder / "KyrTools" / "Bin32" / "KyrUcAdm.exe";
        if (std::string(c.installer) == "folder")
            fs::create_directories(installer);
        if (std::string(c.installer) == "file") {
            fs::create_directories(installer.parent_path());
            std::ofstream(installer) << "#!/bin/sh\nexit 0\n";
        }
        std::vector<std::string> args = {"--folder", folder.string()};
        if (c.generate) {
            args.push_back("--generate");
            args.push_back("0");
        }

        const SRun run = RunServer(args);
        // The warning does not keep the server from serving the folder.
        EXPECT_TRUE(run.listened) << run.out << run.err;
        EXPECT_EQ(run.err.find(kWarning) != std::string::npos, c.warned) << run.err;
        if (c.warned) {
            EXPECT_NE(run.err.find("Warning: " + folder.string() + " lacks"), std::string::npos) << run.err;
        }
        EXPECT_NE(run.out.find("Update server stopped"), std::string::npos) << run.out;
        EXPECT_EQ(run.exitCode, 0);
    }
}

} // namespace
