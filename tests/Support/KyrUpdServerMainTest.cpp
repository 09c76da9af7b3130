// The update server program run as a user runs it: it warns at start when the folder it publishes
// lacks the redistributable installer, and says nothing of it when the installer is there or when it
// writes the build itself; with the demo's options it runs the login server for its account, puts the
// game client into the build, and writes settings files naming both, in the build and out of it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "tests/Support/KyrTestFiles.h"
#include "tests/Support/KyrTestHttp.h"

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

// Runs the program in the test's folder until it says it listens (or ends), calls whileListening with
// its output so far, then stops it as Ctrl-C would.
SRun RunServer(const std::vector<std::string>& args,
               const std::function<void(const std::string&)>& whileListening = [](const std::string&) {})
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
    if (run.listened)
        whileListening(run.out);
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
        // A generated installer is a program as it lies there, so that copies of the build run it.
        if (c.generate) {
            EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
        }
    }
}

TEST(UpdServerProgram, DemoOptionsRunTheLoginServerAndNameItAndTheGameClientInTheSettings)
{
    namespace fs = std::filesystem;
    KyrTestWriteFile("game-client", "the stand-in game client\n");
    const std::vector<std::string> args = {
        "--folder", KyrTestPath("build"), "--generate", "0", "--login", "demo:s3cret",
        "--game-client", KyrTestPath("game-client"), "--game-report", KyrTestPath("report.txt"), "--settings-out",
        KyrTestPath("install/start.xml")};
    int loginPort = 0;
    const SRun run = RunServer(args, [&](const std::string& out) {
        std::smatch login, update;
        ASSERT_TRUE(std::regex_search(out, login, std::regex("Login server for demo listening on http://127\\.0\\.0\\.1:([0-9]+)")))
            << out;
        ASSERT_TRUE(std::regex_search(out, update, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) << out;
        loginPort = std::stoi(login[1].str());
        // The login page in both languages names the account; the route logs that account in at
        // this update server and refuses another password.
        for (const char* page : {"/en/", "/de/"}) {
            const SKyrTestHttpAnswer answer = KyrTestHttpRequest(loginPort, "GET", page, "");
            EXPECT_EQ(answer.m_status, 200) << page;
            EXPECT_NE(answer.m_body.find("Demo account: user <b>demo</b>, password <b>s3cret</b>"), std::string::npos);
            EXPECT_NE(answer.m_body.find("fetch(\"/login\""), std::string::npos);
        }
        // The launcher's other pages in its language.
        const SKyrTestHttpAnswer news = KyrTestHttpRequest(loginPort, "GET", "/de/home/news", "");
        EXPECT_EQ(news.m_status, 200);
        EXPECT_NE(news.m_body.find("News (de)"), std::string::npos);
        SKyrLoginReply reply;
        ASSERT_TRUE(KyrDecodeHexKeyValues(KyrTestHttpRequest(loginPort, "POST", "/login", "user=demo&password=s3cret").m_body, reply));
        EXPECT_EQ(reply.m_status, 0);
        EXPECT_EQ(reply.m_host, "127.0.0.1");
        EXPECT_EQ(reply.m_port, std::stoi(update[1].str()));
        EXPECT_FALSE(reply.m_publicKey.empty());
        ASSERT_TRUE(KyrDecodeHexKeyValues(KyrTestHttpRequest(loginPort, "POST", "/login", "user=demo&password=wrong").m_body, reply));
        EXPECT_EQ(reply.m_status, 1);
    });
    ASSERT_TRUE(run.listened) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0);

    // The settings file the build carries is the one written for the install folder, so the update
    // leaves it as it is; it names the login server and the report, in English.
    const std::string settings = KyrTestReadFile("install/start.xml");
    EXPECT_EQ(KyrTestReadFile("build/start.xml"), settings);
    const std::string report = fs::absolute(KyrTestPath("report.txt")).lexically_normal().string();
    for (const std::string& record :
         {"<record name=\"Launcher domain\" value=\"http://127.0.0.1:" + std::to_string(loginPort) + "\"/>",
          std::string("<record name=\"Default language\" value=\"en\"/>"),
          "<record name=\"Game client parameters\" value=\"-launcher --report " + report + "\"/>",
          std::string("<record name=\"Game client path x64\" value=\"Bin64\\EmberfallGame.exe\"/>")})
        EXPECT_NE(settings.find(record), std::string::npos) << record;
    // The game client stands at both paths, and the local pages beside the settings files.
    for (const char* file : {"build/Bin32/EmberfallGame.exe", "build/Bin64/EmberfallGame.exe"})
        EXPECT_EQ(KyrTestReadFile(file), "the stand-in game client\n") << file;
    for (const char* page : {"KyrTools/Launcher/default.html", "KyrTools/Launcher/trouble.html"}) {
        EXPECT_FALSE(KyrTestReadFile(std::string("build/") + page).empty()) << page;
        EXPECT_EQ(KyrTestReadFile(std::string("install/") + page), KyrTestReadFile(std::string("build/") + page)) << page;
    }
}

TEST(UpdServerProgram, RefusesIncompleteDemoOptions)
{
    const struct
    {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"an account without a password", {"--login", "demo"}},
        {"a report without a game client", {"--game-report", "report.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--folder", KyrTestPath("refused")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SRun run = RunServer(args);
        EXPECT_FALSE(run.listened) << run.out;
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("usage: KyrUpdServer"), std::string::npos) << run.err;
    }
}

} // namespace
