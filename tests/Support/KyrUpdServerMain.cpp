// KyrUpdServer: runs the test update server (and the game-master server above it) on 127.0.0.1 for a
// folder, until it is interrupted. See the README for the options.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/CKyrToolEnv.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage()
{
    fprintf(stderr,
            "usage: KyrUpdServer --folder DIR [--port N] [--generate MIB] [--settings-out FILE]\n"
            "                    [--login-reply-out FILE]\n"
            "                    [--block-size N] [--unit-size N] [--updater-app ID] [--app ID]...\n"
            "                    [--updater-file PATH]... [--keep-file PATH]... [--keep-folder PATH]...\n"
            "                    [--unsigned] [--drop-after UNITS] [--corrupt-unit INDEX] [--interleave]\n"
            "                    [--no-zip] [--rate-cap BYTES_PER_S] [--extra-peer HOST:PORT]\n"
            "                    [--log FILE]\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder, settingsOut, loginReplyOut, logPath;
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
        else {
            Usage();
            return 2;
        }
    }
    const size_t colon = extraPeer.rfind(':');
    if (folder.empty() || (!extraPeer.empty() && (colon == std::string::npos || colon == 0))) {
        Usage();
        return 2;
    }
    CKyrToolEnv env(std::filesystem::current_path().string(), logPath);

    if (generateMib >= 0) {
        if (!KyrUpdToolGenerateBuild(folder, static_cast<int64_t>(generateMib) << 20)) {
            fprintf(stderr, "Cannot generate a build in %s\n", folder.c_str());
            return 1;
        }
        // The launcher's files and its generated file belong to the launcher's own part.
        KyrUpdToolLauncherCfg(cfg);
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

    CKyrTestUpdateServer server;
    if (std::string refusal = CKyrBuildInfo::BlockSizeRefusal(cfg.m_blockSize); !refusal.empty()) {
        fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    if (!server.Publish(folder, cfg)) {
        fprintf(stderr, "Cannot publish %s\n", folder.c_str());
        return 1;
    }
    if (!server.Start(port)) {
        fprintf(stderr, "The server does not start (port %i)\n", port);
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
    if (!settingsOut.empty() && !KyrUpdToolWriteLauncherSettings(settingsOut)) {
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
    printf("Update server for %s listening on 127.0.0.1:%i\n", folder.c_str(), server.GetPort());
    fflush(stdout);
    while (g_stop == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    printf("Update server stopped: %lld units, %lld bytes sent\n", static_cast<long long>(server.UnitsSent()),
           static_cast<long long>(server.UnitBytesSent()));
    return 0;
}
