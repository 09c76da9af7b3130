#include "KyrUc/CKyrUcConsoleDialog.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "KyrNetProtocol/KyrNetCfgReaders.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrUc/CKyrPakPipeUc.h"
#include "KyrUc/CKyrUcEnv.h"
#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/KyrUcStartGame.h"
#include "Platform/KyrSystemInfo.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

using E = CKyrUpdClientEngine;

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// The states at which the console takes over from the engine: the handler only marks the spot.
class CStopHere : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent*) override {}
};

// A settings switch: "true"/"false" in any case, else a number (not 0: on).
bool Switch(const std::string& text)
{
    bool value = false;
    return CKyrStrConversion::TryAtob(text, value) ? value : CKyrStrConversion::Atoi(text) != 0;
}

void Print(const char* format, const char* text)
{
    printf(format, text);
    fflush(stdout);
}

// Where the blocks of the run came from.
void PrintBlocks(CKyrUpdClientEngine& engine)
{
    printf("Blocks: %i from the server, %i from peers\n", engine.GetStorage().GetBlocksRecvFromUs(),
           engine.GetStorage().GetBlocksRecvFromPeers());
    fflush(stdout);
}

} // namespace

bool CKyrUcConsoleDialog::StayAfterUpdate()
{
    const char* value = getenv(STAY_VARIABLE);
    return value != nullptr && *value != '\0' && strcmp(value, "0") != 0;
}

void CKyrUcConsoleDialog::SetPeerToPeer(SKyrUpdClientEngineParams& params)
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    const CKyrUcOptions& options = *env->m_options;
    IKyrSettings& settings = *env->m_settings;
    params.m_p2pEnabled = options.m_p2pEnabled;
    params.m_p2pAllowIncoming = options.m_p2pAllowIncoming;
    params.m_upnpEnabled = options.m_p2pAllowIncoming && Switch(settings.GetValue(CKyrUcSettings::KYR_UCS_ENABLE_UPNP));
    SKyrNetContainerCfg& links = params.m_p2pClientCfg;
    links.m_iMyNodeType = KYR_NODE_TYPE_PPC;
    links.m_iWorkerThreads = 1;
    // A lost link is not dialled again: the P2P thread opens links to peers as it needs them.
    links.m_bReconnect = false;
    KyrReadNetCfgLimits(links, settings, "Pps");
    KyrReadNetCfgPauses(links, settings, "Pps");
    SKyrNetContainerCfg& server = params.m_p2pServerCfg;
    server.m_iMyNodeType = KYR_NODE_TYPE_PPS;
    server.m_iListeningPort = options.m_p2pPort;
    server.m_iAcceptorThreads = 1;
    server.m_iWorkerThreads = 1;
    KyrReadNetCfgLimits(server, settings, "Pps");
    KyrReadNetCfgPauses(server, settings, "Pps");
    // Several launchers on one machine each take an address of their own (test runs).
    const char* local = getenv(LOCAL_ADDRESS_VARIABLE);
    if (local != nullptr && *local != '\0') {
        for (SKyrNetContainerCfg* cfg : {&params.m_usCfg, &links, &server})
            cfg->m_strLocalAddress = local;
    }
}

void CKyrUcConsoleDialog::PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event)
{
    std::lock_guard<std::mutex> guard(m_eventsMutex);
    m_events.push_back(std::move(event));
    m_eventPosted.notify_all();
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcConsoleDialog::WaitForEvent(double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock<std::mutex> lock(m_eventsMutex);
    // Short waits, so that an interruption is seen soon.
    while (m_events.empty() && !g_interrupted && std::chrono::steady_clock::now() < deadline)
        m_eventPosted.wait_for(lock, std::chrono::milliseconds(50));
    if (m_events.empty())
        return nullptr;
    std::unique_ptr<CKyrUcNetEvent> event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

int CKyrUcConsoleDialog::Run(const SKyrUcSessionInfo& session)
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    m_session = session;
    KYR_LOG(KYR_LOG_LINE, "Session info: masterPid=%d, sessionId=%lld, usHost=%s, usPort=%d", env->m_oldPid,
            static_cast<long long>(m_session.m_sessionId), m_session.m_usHost.c_str(), m_session.m_usPort);
    if (env->m_oldPid != 0 && m_session.IsComplete()) {
        KYR_LOG(KYR_LOG_LINE, "Session info correct, skip authorization step");
        Print("%s\n", "Session handed over; the login is skipped.");
    } else if (!LogIn()) {
        return EXIT_FAILED;
    }
    env->SetMainDialog(this);
    const int result = RunUpdate();
    env->SetMainDialog(nullptr);
    return result;
}

bool CKyrUcConsoleDialog::LogIn()
{
    const char* value = getenv(LOGIN_REPLY_VARIABLE);
    const std::string reply = value != nullptr ? value : "";
    unsetenv(LOGIN_REPLY_VARIABLE);
    SKyrLoginReply login;
    if (reply.empty() || !KyrDecodeHexKeyValues(reply, login)) {
        KYR_LOG(KYR_LOG_ERROR, "No usable login reply");
        Print("%s\n", "No login: KYR_UC_LOGIN_REPLY holds no usable login reply.");
        return false;
    }
    if (login.m_status != 0) {
        KYR_LOG(KYR_LOG_ERROR, "Login failed with status %d", login.m_status);
        printf("The login failed (status %d).\n", login.m_status);
        fflush(stdout);
        return false;
    }
    m_session.m_sessionId = login.m_sessionId;
    m_session.m_usHost = login.m_host;
    m_session.m_usPort = login.m_port;
    m_session.m_usRsaPublicKey = login.m_publicKey;
    m_session.m_gmIv = login.m_iv;
    m_session.m_gmKey = login.m_key;
    KYR_LOG(KYR_LOG_LINE, "Logged in: sessionId=%lld, usHost=%s, usPort=%d", static_cast<long long>(login.m_sessionId),
            login.m_host.c_str(), login.m_port);
    return true;
}

int CKyrUcConsoleDialog::RunUpdate()
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    SKyrUpdClientEngineParams params;
    params.m_usCfg.m_iMyNodeType = 4;
    params.m_usCfg.m_strAddress = m_session.m_usHost;
    params.m_usCfg.m_iPort = m_session.m_usPort;
    params.m_usCfg.m_iLoginType = 3;
    params.m_usCfg.m_iSessionId = m_session.m_sessionId;
    params.m_usCfg.m_ivClGm.assign(m_session.m_gmIv.begin(), m_session.m_gmIv.end());
    params.m_usCfg.m_keyClGm.assign(m_session.m_gmKey.begin(), m_session.m_gmKey.end());
    params.m_usCfg.m_iWorkerThreads = 1;
    params.m_usCfg.m_shortRpcClassIds = true;
    KyrReadNetCfgLimits(params.m_usCfg, *env->m_settings, "Us");
    params.m_updaterAppId = UPDATER_APP_ID;
    params.m_appIds = {GAME_APP_ID};
    params.m_buildInfoPublicKey.assign(m_session.m_usRsaPublicKey.begin(), m_session.m_usRsaPublicKey.end());
    params.m_checkBuildInfoSignature = !params.m_buildInfoPublicKey.empty();
    const std::string timeout = env->m_settings->GetValue(CKyrUcSettings::KYR_UCS_CONNECTION_TIMEOUT);
    if (!timeout.empty())
        params.m_connectionTimeout = static_cast<float>(CKyrStrConversion::Atof(timeout));
    params.m_reconnectOnDisconnect = true;
    params.m_pathCurrentLog = env->m_logFilePath;
    SetPeerToPeer(params);
    env->m_sysInfo.Collect();
    params.m_sysInfo = env->m_sysInfo;
    // The game-master server's answers come to this dialog.
    CKyrSmartPtr<CKyrRpcGmUcImpl> gmImpl = new CKyrRpcGmUcImpl();
    params.m_rpcImpls = {gmImpl.Get()};
    for (int state : {E::RESTARTING, E::UPDATE_FINISHED, E::REPORTING_ERROR})
        params.m_handlers[state - 2] = new CStopHere();

    g_interrupted = 0;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    struct sigaction oldInt = {}, oldTerm = {};
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    CKyrSmartPtr<E> engine = new E(std::make_unique<CKyrUpdClientEngineParts>());
    int result = EXIT_OK;
    if (!engine->StartUpdate(params)) {
        Print("%s\n", "The update does not start.");
        result = EXIT_FAILED;
    } else {
        bool summaryShown = false;
        int shown = -1;
        int shownBlocks = -1;
        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            const int state = engine->GetState();
            if (state != shown) {
                Print("State: %s\n", E::GetStateName(state));
                shown = state;
            }
            if (g_interrupted) {
                Print("%s\n", "Interrupted: the update stops.");
                break;
            }
            if (state == E::RESTARTING) {
                // The restart shuts the engine down, which clears its counters.
                PrintBlocks(*engine);
                summaryShown = true;
                Restart(*engine);
                break;
            }
            if (state == E::UPDATE_FINISHED) {
                if (!summaryShown) {
                    Print("%s\n", "The update finished.");
                    PrintBlocks(*engine);
                    summaryShown = true;
                }
                // A launcher that stays keeps its engine, so it goes on serving its peers, until it
                // is interrupted; it does not play.
                if (!StayAfterUpdate()) {
                    result = Play(*engine);
                    break;
                }
            }
            if (state == E::REPORTING_ERROR) {
                Print("The update failed: %s\n", E::GetErrorName(engine->GetError()));
                result = EXIT_FAILED;
                break;
            }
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
        if (!summaryShown)
            PrintBlocks(*engine);
    }
    engine->Shutdown();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return result;
}

void CKyrUcConsoleDialog::Restart(CKyrUpdClientEngine& engine)
{
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    const bool created = pipe->CreateForRestart();
    const std::wstring commandLine = KyrRestartApplication(std::wstring());
    KYR_LOG(KYR_LOG_LINE, "Restarting Uc with command line: '%ls'", commandLine.c_str());
    CKyrSmartPtr<CKyrMtProcess> process = new CKyrMtProcess(commandLine, std::wstring());
    engine.Shutdown();
    if (process->GetHandle() == nullptr) {
        KYR_LOG(KYR_LOG_ERROR, "Failed to start the new instance: %i", static_cast<int>(process->GetLastError()));
        Print("%s\n", "The restarted launcher does not start.");
        return;
    }
    Print("%s\n", "Restarting: the new launcher takes the session.");
    if (created && !CKyrPakPipeUc::SendAndWait(process.Get(), *pipe, m_session))
        KYR_LOG(KYR_LOG_ERROR, "The session was not handed over");
}

int CKyrUcConsoleDialog::Play(CKyrUpdClientEngine& engine)
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    Print("State: %s\n", "GETTING_SERVERS");
    // The game-master server is the upper node of the update server's node.
    CKyrSmartPtr<CKyrUpdNodeGm> nodeGm;
    CKyrSmartPtr<IKyrUpdNodeUs> link = engine.GetNodeUs();
    if (auto* usLink = dynamic_cast<CKyrUpdNodeUs::CLink*>(link.Get()); usLink != nullptr) {
        if (CKyrSmartPtr<CKyrUpdNodeUs> node = usLink->Lock())
            nodeGm = dynamic_cast<CKyrUpdNodeGm*>(node->GetParent().Get());
    }
    if (!nodeGm) {
        KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", "nodeGm != NULL");
        Print("%s\n", "The game servers cannot be asked for.");
        return EXIT_FAILED;
    }
    if (!nodeGm->SendGetServers()) {
        Print("%s\n", "The game servers cannot be asked for.");
        return EXIT_FAILED;
    }
    // The window waits as long as the connection lasts; the console gives the answer a bound.
    double seconds = 60;
    const std::string timeout = env->m_settings->GetValue(CKyrUcSettings::KYR_UCS_CONNECTION_TIMEOUT);
    if (!timeout.empty() && CKyrStrConversion::Atof(timeout) > 0)
        seconds = CKyrStrConversion::Atof(timeout);
    std::unique_ptr<CKyrUcNetEvent> event = WaitForEvent(seconds);
    engine.Shutdown();
    if (!event) {
        Print("%s\n", g_interrupted ? "Interrupted: the game is not started." : "No answer with the game servers.");
        return g_interrupted ? EXIT_OK : EXIT_FAILED;
    }
    if (event->m_kind != CKyrUcNetEvent::KIND_GET_SERVERS_REPLY || event->m_rcHost.empty() ||
        event->m_ssHost.empty() || event->m_csHost.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "No game servers: event %d", event->m_kind);
        Print("%s\n", "The game servers are not available.");
        return EXIT_FAILED;
    }
    env->m_options->Save();
    std::wstring commandLine;
    if (!KyrUcGameCommandLine(env->m_rootFolder, *env->m_settings, KyrKernelInfo().machine, commandLine)) {
        Print("%s\n", "The game cannot be started from this folder.");
        return EXIT_FAILED;
    }
    CKyrUpdCmdLineParser parser;
    parser.ParseCommandLine();
    Print("%s\n", "Starting the game.");
    if (!KyrUcStartGame(commandLine, *event, m_session, env->m_region, parser.GetSteam())) {
        Print("%s\n", "The game does not start.");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
