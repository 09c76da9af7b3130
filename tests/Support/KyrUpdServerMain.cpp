// KyrUpdServer: runs the test update server (and the game-master server above it) on 127.0.0.1 for a
// folder, until it is interrupted. See the README for the options.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/Support/CKyrTestLoginServer.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrToolEnv.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::string HtmlText(const std::string& text)
{
    std::string html;
    for (char c : text)
        html += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    return html;
}

// The login page at the launcher's login addresses, with a line under its form that names the account
// to log in with (the login server serves the other pages).
void ShowAccount(CKyrTestLoginServer& loginServer, const std::string& user, const std::string& password)
{
    std::ifstream in(std::string(KYR_TEST_PAGES_DIR) + "/login.html", std::ios::binary);
    std::string login((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = login.rfind("</body>");
    if (end == std::string::npos)
        return;
    login.insert(end, "<p style=\"position:absolute;left:160px;top:310px;width:400px;text-align:center;color:#9fb3c8\">"
                      "Demo account: user <b>" + HtmlText(user) + "</b>, password <b>" + HtmlText(password) + "</b></p>\n");
    for (const char* path : {"/en/", "/de/"})
        loginServer.Web().SetPage(path, login);
}

void Usage()
{
    fprintf(stderr,
            "usage: KyrUpdServer --folder DIR [--port N] [--generate MIB] [--settings-out FILE]\n"
            "                    [--login-reply-out FILE]\n"
            "                    [--block-size N] [--unit-size N] [--updater-app ID] [--app ID]...\n"
            "                    [--updater-file PATH]... [--keep-file PATH]... [--keep-folder PATH]...\n"
            "                    [--unsigned] [--drop-after UNITS] [--corrupt-unit INDEX] [--interleave]\n"
            "                    [--no-zip] [--rate-cap BYTES_PER_S] [--extra-peer HOST:PORT]\n"
            "                    [--login USER:PASSWORD] [--game-client PATH] [--game-report FILE] [--log FILE]\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder, settingsOut, loginReplyOut, logPath, gameClient, gameReport, login;
    int port = 0;
    int generateMib = -1;
    int dropAfter = 0;
    std::vector<int> corrupt;
    bool interleave = false;
    bool noZip = false;
    int64_t rateCap = 0;
    std::string extraPeer;
    bool appsGiven = false;
    SKyrTestPublishCfg cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        auto value = [&]() -> std::string { return argv[++i]; };
        if (arg == "--folder" && hasValue)
            folder = value();
        else if (arg == "--port" && hasValue)
            port = atoi(value().c_str());
        else if (arg == "--generate" && hasValue)
            generateMib = atoi(value().c_str());
        else if (arg == "--settings-out" && hasValue)
            settingsOut = value();
        else if (arg == "--login-reply-out" && hasValue)
            loginReplyOut = value();
        else if (arg == "--block-size" && hasValue)
            cfg.m_blockSize = atoi(value().c_str());
        else if (arg == "--unit-size" && hasValue)
            cfg.m_unitSize = atoi(value().c_str());
        else if (arg == "--updater-app" && hasValue)
            cfg.m_updaterAppId = atoi(value().c_str());
        else if (arg == "--app" && hasValue) {
            if (!appsGiven)
                cfg.m_appIds.clear();
            appsGiven = true;
            cfg.m_appIds.push_back(atoi(value().c_str()));
        } else if (arg == "--updater-file" && hasValue)
            cfg.m_updaterFiles.push_back(value());
        else if (arg == "--keep-file" && hasValue)
            cfg.m_keptFiles.push_back(CKyrStrConversion::Utf8ToWide(value()));
        else if (arg == "--keep-folder" && hasValue)
            cfg.m_keptFolders.push_back(CKyrStrConversion::Utf8ToWide(value()));
        else if (arg == "--unsigned")
            cfg.m_signed = false;
        else if (arg == "--drop-after" && hasValue)
            dropAfter = atoi(value().c_str());
        else if (arg == "--corrupt-unit" && hasValue)
            corrupt.push_back(atoi(value().c_str()));
        else if (arg == "--interleave")
            interleave = true;
        else if (arg == "--no-zip")
            noZip = true;
        else if (arg == "--rate-cap" && hasValue)
            rateCap = atoll(value().c_str());
        else if (arg == "--extra-peer" && hasValue)
            extraPeer = value();
        else if (arg == "--log" && hasValue)
            logPath = value();
        else if (arg == "--login" && hasValue)
            login = value();
        else if (arg == "--game-client" && hasValue)
            gameClient = value();
        else if (arg == "--game-report" && hasValue)
            gameReport = value();
        else {
            Usage();
            return 2;
        }
    }
    const size_t colon = extraPeer.rfind(':');
    if (folder.empty() || (!extraPeer.empty() && (colon == std::string::npos || colon == 0)) ||
        (!gameReport.empty() && gameClient.empty()) || (!login.empty() && login.find(':') == std::string::npos)) {
        Usage();
        return 2;
    }
    CKyrToolEnv env(std::filesystem::current_path().string(), logPath);

    if (generateMib >= 0) {
        if (!KyrUpdToolGenerateBuild(folder, static_cast<int64_t>(generateMib) << 20)) {
            fprintf(stderr, "Cannot generate a build in %s\n", folder.c_str());
            return 1;
        }
        // The launcher's files, its local pages and its generated file belong to the launcher's own part.
        if (!KyrUpdToolWriteLocalPages(folder)) {
            fprintf(stderr, "Cannot copy the launcher's local pages into %s\n", folder.c_str());
            return 1;
        }
        KyrUpdToolLauncherCfg(cfg);
        for (const std::string& page : KyrUpdToolLocalPages())
            cfg.m_updaterFiles.push_back(page);
        cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
    }
    // The updater starts the redistributable installer at the end of every run that has not yet
    // installed it; a build without one downloads completely and then fails.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / "KyrTools" / "Bin32" / "KyrUcAdm.exe", error)) {
        fprintf(stderr,
                "Warning: %s lacks KyrTools\\Bin32\\KyrUcAdm.exe: every update will fail when it starts the "
                "redistributable installer; add it or use --generate\n",
                folder.c_str());
    }
    if (std::string refusal = CKyrBuildInfo::BlockSizeRefusal(cfg.m_blockSize); !refusal.empty()) {
        fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }

    // The server listens before the build is published, so that the login server can name it and the
    // settings file the build carries can name the login server. A launcher that asks for the build
    // meanwhile (one that reconnects to a restarted server) gets it once it is published.
    CKyrTestUpdateServer server;
    if (!server.Start(port)) {
        fprintf(stderr, "The server does not start (port %i)\n", port);
        return 1;
    }
    std::unique_ptr<CKyrTestLoginServer> loginServer;
    // The records that differ from the fixture's settings file, in the published copy (a generated
    // build's) and in the one written for an install folder alike.
    std::map<std::string, std::string> records;
    if (!login.empty()) {
        const size_t separator = login.find(':');
        loginServer = std::make_unique<CKyrTestLoginServer>();
        if (!loginServer->Start(login.substr(0, separator), login.substr(separator + 1), server)) {
            fprintf(stderr, "The login server does not start\n");
            return 1;
        }
        ShowAccount(*loginServer, login.substr(0, separator), login.substr(separator + 1));
        records["Launcher domain"] = loginServer->Domain();
        records["Default language"] = "en";
    }
    if (!gameClient.empty()) {
        for (const std::string& relative : KyrUpdToolGameClientFiles()) {
            const std::filesystem::path path = std::filesystem::path(folder) / relative;
            std::filesystem::create_directories(path.parent_path(), error);
            if (!std::filesystem::copy_file(gameClient, path, std::filesystem::copy_options::overwrite_existing, error)) {
                fprintf(stderr, "Cannot copy %s to %s: %s\n", gameClient.c_str(), path.c_str(), error.message().c_str());
                return 1;
            }
        }
        if (!gameReport.empty())
            records["Game client parameters"] =
                "-launcher --report " + std::filesystem::absolute(gameReport).lexically_normal().string();
    }
    if (generateMib >= 0 && !records.empty() &&
        !KyrUpdToolWriteLauncherSettings((std::filesystem::path(folder) / KYR_UPD_TOOL_SETTINGS_FILE).string(), records)) {
        fprintf(stderr, "Cannot write the settings file of %s\n", folder.c_str());
        return 1;
    }
    if (!server.Publish(folder, cfg)) {
        fprintf(stderr, "Cannot publish %s\n", folder.c_str());
        return 1;
    }
    server.DropAfterUnits(dropAfter);
    for (int unit : corrupt)
        server.CorruptNextUnit(unit);
    server.SetInterleaveUnits(interleave);
    server.SetZippedBatches(!noZip);
    server.SetDataRateCap(rateCap);
    if (!extraPeer.empty())
        server.SetExtraPeer(extraPeer.substr(0, colon), atoi(extraPeer.c_str() + colon + 1));
    if (!settingsOut.empty() && (!KyrUpdToolWriteLauncherSettings(settingsOut, records) ||
                                  !KyrUpdToolWriteLocalPages(std::filesystem::path(settingsOut).parent_path().string()))) {
        fprintf(stderr, "Cannot write %s\n", settingsOut.c_str());
        return 1;
    }
    if (!loginReplyOut.empty() &&
        !(std::ofstream(loginReplyOut, std::ios::trunc) << KyrUpdToolLoginReply(server, cfg, KYR_UPD_TOOL_SESSION_ID) << "\n")) {
        fprintf(stderr, "Cannot write %s\n", loginReplyOut.c_str());
        return 1;
    }
    // The handlers are in place before the line that says the server listens: a caller may stop it
    // as soon as it reads that line. The wait wakes now and then, so a signal that comes between the
    // check and the wait, or reaches another thread, is not missed.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    if (loginServer)
        printf("Login server for %s listening on %s (login page %s, POST /login)\n",
               login.substr(0, login.find(':')).c_str(), loginServer->Domain().c_str(), loginServer->Url("/en/").c_str());
    printf("Update server for %s listening on 127.0.0.1:%i\n", folder.c_str(), server.GetPort());
    fflush(stdout);
    while (g_stop == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    printf("Update server stopped: %lld units, %lld bytes sent\n", static_cast<long long>(server.UnitsSent()),
           static_cast<long long>(server.UnitBytesSent()));
    return 0;
}
