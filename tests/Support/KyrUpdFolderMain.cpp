// KyrUpdFolder: brings the current folder to the build that an update server announces, through the
// update engine, driven by the updater's command-line keys ("us_host", "us_port", "settings"; "old"
// as the restart passes it). Prints the engine's states and the download's progress, and at the end
// whether the folder equals the build. Exit code: 0 the folder equals the build, 1 it does not,
// 2 the update failed, 3 bad arguments or settings. When the launcher's own files changed, the run
// ends in a restart: this program starts again with the same arguments and goes on with the game's
// files.
//
// The connection is the launcher's (login kind 3: upper-node initialisation with the session of a
// game-master login, "ssn" on the command line, 1001 without it). Until the launcher's own login
// exists there are no real keys; the test update server checks none.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "Utils/CKyrStrConversion.h"
#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "tests/Support/CKyrToolEnv.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

using E = CKyrUpdClientEngine;

// Where the launcher's window would take over.
class CRunEnd : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent*) override {}
};

} // namespace

int main()
{
    const char* logPath = getenv("KYR_UPDATE_LOG");
    CKyrToolEnv env(std::filesystem::current_path().string(), logPath != nullptr ? logPath : "");
    CKyrUpdCmdLineParser cmdLine;
    cmdLine.ParseCommandLine();
    const std::string host = CKyrStrConversion::WideToUtf8(cmdLine.GetUsHost());
    const std::string settingsPath = CKyrStrConversion::WideToUtf8(cmdLine.GetSettingsPath());
    SKyrUpdToolSettings settings;
    if (host.empty() || cmdLine.GetUsPort() <= 0 || cmdLine.GetSettingsFile().empty() ||
        !KyrUpdToolReadSettings(settingsPath, settings)) {
        fprintf(stderr, "usage: KyrUpdFolder -us_host HOST -us_port PORT -settings FILE\n"
                        "  (FILE in the current folder, as the update server program writes it)\n");
        return 3;
    }
    if (cmdLine.GetPid() != 0)
        printf("Restarted after process %i\n", cmdLine.GetPid());

    SKyrUpdClientEngineParams params;
    params.m_usCfg.m_iMyNodeType = 4;
    params.m_usCfg.m_strAddress = host;
    params.m_usCfg.m_iPort = cmdLine.GetUsPort();
    params.m_usCfg.m_iLoginType = 3;
    params.m_usCfg.m_iSessionId = cmdLine.GetSessionId() != 0 ? cmdLine.GetSessionId() : 1001;
    params.m_usCfg.m_ivClGm.assign(16, '\x01');
    params.m_usCfg.m_keyClGm.assign(16, '\x02');
    params.m_usCfg.m_iWorkerThreads = 1;
    params.m_usCfg.m_shortRpcClassIds = true;
    params.m_updaterAppId = settings.m_updaterAppId;
    params.m_appIds = settings.m_appIds;
    params.m_buildInfoPublicKey = settings.m_publicKey;
    params.m_checkBuildInfoSignature = !settings.m_publicKey.empty();
    params.m_connectionTimeout = 30.0f;
    params.m_reconnectOnDisconnect = true;
    params.m_handlers[E::UPDATE_FINISHED - 2] = new CRunEnd();
    params.m_handlers[E::REPORTING_ERROR - 2] = new CRunEnd();

    CKyrSmartPtr<E> engine = new E(std::make_unique<CKyrUpdClientEngineParts>());
    if (!engine->StartUpdate(params)) {
        fprintf(stderr, "The update does not start\n");
        return 2;
    }
    int shown = -1;
    int shownBlocks = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        const int state = engine->GetState();
        if (state != shown) {
            printf("State: %s\n", E::GetStateName(state));
            fflush(stdout);
            shown = state;
        }
        if (state == E::UPDATE_FINISHED || state == E::REPORTING_ERROR)
            break;
        const auto now = std::chrono::steady_clock::now();
        if ((state == E::DOWNLOADING_FILES_UPDATER || state == E::DOWNLOADING_FILES_APPS) &&
            now - lastProgress > std::chrono::milliseconds(500)) {
            const int received = engine->GetStorage().GetBlocksRecvFromUs();
            if (received != shownBlocks) {
                printf("Progress: %i blocks received, %i missing (%lld bytes)\n", received,
                       engine->GetStorage().GetNumberOfMissingBlocks(),
                       static_cast<long long>(engine->GetStorage().GetSizeOfMissingBlocks()));
                fflush(stdout);
                shownBlocks = received;
            }
            lastProgress = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    int result = 0;
    if (shown == E::REPORTING_ERROR) {
        printf("The update failed: %s\n", E::GetErrorName(engine->GetError()));
        result = 2;
    } else {
        CKyrSmartPtr<CKyrBuildInfo> build = engine->GetStorage().GetValidBuildInfo();
        std::vector<std::string> differences;
        std::vector<std::string> extra{CKyrStrConversion::WideToUtf8(cmdLine.GetSettingsFile())};
        if (logPath != nullptr)
            extra.push_back(std::filesystem::path(logPath).filename().string());
        if (build && KyrUpdToolFolderEqualsBuild(std::filesystem::current_path().string(), *build, extra, differences)) {
            printf("The folder equals the build.\n");
        } else {
            for (const std::string& line : differences)
                printf("  %s\n", line.c_str());
            printf("The folder does not equal the build.\n");
            result = 1;
        }
    }
    fflush(stdout);
    engine->Shutdown();
    return result;
}
