#include "KyrUc/App/CKyrUcConsoleDialog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Game/KyrUcStartGame.h"
#include "KyrUc/Update/KyrUcGameServers.h"
#include "KyrUc/Update/KyrUcStartParams.h"
#include "Platform/KyrInterrupt.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrSessionIdMask.h"

namespace {

using E = CKyrUpdClientEngine;

constexpr const char* kInterrupted = "Interrupted: the update stops.";
// Seconds the old launcher waits for the new copy it killed (SIGKILL) to be gone.
constexpr double kKilledCopyWait = 10.0;

// The states at which the console takes over from the engine: the handler only marks the spot.
class CStopHere : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent*) override {}
};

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

void CKyrUcConsoleDialog::PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event)
{
    std::lock_guard<std::mutex> guard(m_eventsMutex);
    // The update is followed through the engine's state; only Play waits for an event.
    if (!m_awaitingServers || event->m_kind != CKyrUcNetEvent::KIND_GET_SERVERS_REPLY) {
        KYR_LOG(KYR_LOG_LINE, "Event %d is not awaited and is dropped", event->m_kind);
        return;
    }
    m_servers = std::move(event);
    m_eventPosted.notify_all();
}

std::unique_ptr<CKyrUcNetEvent> CKyrUcConsoleDialog::WaitForServers(double seconds)
{
    // On the launcher's clock, as the window's timer and the engine's time-outs.
    const double deadline = KyrNow() + seconds;
    std::unique_lock<std::mutex> lock(m_eventsMutex);
    // Short waits, so that an interruption is seen soon.
    while (!m_servers && !KyrInterrupted() && KyrNow() < deadline)
        m_eventPosted.wait_for(lock, std::chrono::milliseconds(50));
    m_awaitingServers = false;
    return std::move(m_servers);
}

int CKyrUcConsoleDialog::Run(const SKyrUcSessionInfo& session)
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    m_session = session;
    KYR_LOG(KYR_LOG_LINE, "Session info: masterPid=%d, sessionId=%s, usHost=%s, usPort=%d", env->m_oldPid,
            KyrMaskSessionId(m_session.m_sessionId).c_str(), KyrLogText(m_session.m_usHost, KYR_LOG_ADDRESS_BYTES).c_str(), m_session.m_usPort);
    // Interrupted before the dialog: nothing has started yet.
    if (KyrInterrupted()) {
        Print("%s\n", kInterrupted);
        return EXIT_OK;
    }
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
    m_session = SKyrUcSessionInfo::FromLoginReply(login);
    const std::string incomplete = m_session.GetIncompleteness();
    if (!incomplete.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "Login reply is refused as incomplete: %s", KyrLogText(incomplete, KYR_LOG_MESSAGE_BYTES).c_str());
        Print("%s\n", KyrUcLoginRefusalText(incomplete).c_str());
        return false;
    }
    KYR_LOG(KYR_LOG_LINE, "Logged in: sessionId=%s, usHost=%s, usPort=%d", KyrMaskSessionId(login.m_sessionId).c_str(),
            KyrLogText(login.m_host, KYR_LOG_ADDRESS_BYTES).c_str(), login.m_port);
    return true;
}

int CKyrUcConsoleDialog::RunUpdate()
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    // The game-master server's answers come to this dialog.
    CKyrSmartPtr<CKyrRpcGmUcImpl> gmImpl = new CKyrRpcGmUcImpl();
    SKyrUpdClientEngineParams params;
    KyrUcMakeStartParams(params, m_session, false, env, gmImpl.Get());
    for (int state : {E::RESTARTING, E::UPDATE_FINISHED, E::REPORTING_ERROR})
        params.m_handlers[state - 2] = new CStopHere();

    CKyrSmartPtr<E> engine = new E(std::make_unique<CKyrUpdClientEngineParts>());
    int result = EXIT_OK;
    if (!engine->StartUpdate(params)) {
        Print("%s\n", "The update does not start.");
        result = EXIT_FAILED;
    } else {
        bool summaryShown = false;
        int shown = -1;
        int shownBlocks = -1;
        int shownLosses = 0;
        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            // A lost connection that the engine makes again: what was lost, before the state it goes
            // back to (the same words as the engine's log line of the loss).
            std::string lossCause;
            const int losses = engine->GetConnectionLosses(lossCause);
            if (losses != shownLosses) {
                Print("The connection was lost (%s); connecting again.\n", lossCause.c_str());
                shownLosses = losses;
            }
            const int state = engine->GetState();
            if (state != shown) {
                Print("State: %s\n", E::GetStateName(state));
                shown = state;
            }
            if (KyrInterrupted()) {
                Print("%s\n", kInterrupted);
                break;
            }
            if (state == E::RESTARTING) {
                // The restart shuts the engine down, which clears its counters.
                PrintBlocks(*engine);
                summaryShown = true;
                result = Restart(*engine);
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
                // The same words as the engine's log line of the error.
                const std::string cause = engine->GetErrorCause();
                printf("The update failed: %s%s%s\n", E::GetErrorName(engine->GetError()), cause.empty() ? "" : ": ",
                       cause.c_str());
                fflush(stdout);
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
    return result;
}

int CKyrUcConsoleDialog::Restart(CKyrUpdClientEngine& engine)
{
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    const bool created = pipe->CreateForRestart();
    const std::wstring commandLine = KyrRestartApplication(std::wstring());
    KYR_LOG(KYR_LOG_LINE, "Restarting Uc with command line: '%ls'", commandLine.c_str());
    std::string failure;
    CKyrSmartPtr<CKyrMtProcess> process =
        KyrUpdStartProgram(commandLine, std::wstring(), engine.GetStorage().GetValidBuildInfo(), failure);
    engine.Shutdown();
    if (!process) {
        // failure names the program and why.
    } else if (!created) {
        failure = "the session's pipe cannot be made";
    } else if (!CKyrPakPipeUc::SendAndWait(process.Get(), *pipe, m_session, KyrInterrupted)) {
        if (!process->IsRunning())
            failure = "it ended before it took the session (exit code " + std::to_string(process->GetExitCode()) + ")";
        else
            failure = "it did not take the session within its time";
    }
    // Interrupted at any moment of the hand-over (Ctrl-C reaches the new copy too), the update
    // stops: the new copy, which waits for this process to let go of the folder before it goes on
    // with the session, ends before this one, so no part of the update runs on.
    if (KyrInterrupted()) {
        EndCopy(process.Get(), "the run was interrupted during the hand-over");
        Print("%s\n", kInterrupted);
        return EXIT_OK;
    }
    if (!failure.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "The session was not handed over: %s", failure.c_str());
        // Without the session it would log in again, with no login reply, after this run's end.
        EndCopy(process.Get(), "it did not take the session");
        Print("The restarted launcher did not take the session: %s.\n", failure.c_str());
        return EXIT_FAILED;
    }
    // The copy goes on once this process has let go of the folder; the terminal's shell then waits
    // for it (TakeSuccessor).
    m_successor = SSuccessor{pipe, process};
    Print("%s\n", "Restarting: the new launcher takes the session.");
    return EXIT_OK;
}

void CKyrUcConsoleDialog::EndCopy(CKyrMtProcess* process, const char* why)
{
    if (process == nullptr || !process->IsRunning())
        return;
    KYR_LOG(KYR_LOG_LINE, "The restarted launcher (process %u) is ended: %s", static_cast<unsigned>(process->GetProcessId()),
            why);
    if (process->Kill()) {
        CKyrMtWaiter waiter;
        waiter.Add(process->GetHandle());
        (void)waiter.Wait(true, kKilledCopyWait);
    }
}

int CKyrUcConsoleDialog::Play(CKyrUpdClientEngine& engine)
{
    CKyrUcEnv* env = CKyrUcEnv::GetUcEnv();
    Print("State: %s\n", "GETTING_SERVERS");
    {
        std::lock_guard<std::mutex> guard(m_eventsMutex);
        m_awaitingServers = true;
        m_servers.reset();
    }
    std::string failure;
    if (!KyrUcAskForServers(engine, failure)) {
        {
            std::lock_guard<std::mutex> guard(m_eventsMutex);
            m_awaitingServers = false;
        }
        Print("%s\n", failure.c_str());
        return EXIT_FAILED;
    }
    // The same bound as the window's.
    const SKyrUcServersWait wait = KyrUcServersWait(engine.GetParams());
    std::unique_ptr<CKyrUcNetEvent> event = WaitForServers(wait.m_seconds);
    // The game is checked against the run's build, which the shutdown drops.
    const CKyrSmartPtr<CKyrBuildInfo> build =
        KyrUpdBuildForStart(engine.GetStorage().GetValidBuildInfo(), m_session.m_usRsaPublicKey);
    engine.Shutdown();
    if (!event) {
        if (KyrInterrupted()) {
            Print("%s\n", "Interrupted: the game is not started.");
            return EXIT_OK;
        }
        KYR_LOG(KYR_LOG_ERROR, "%s", wait.m_noAnswer.c_str());
        Print("%s\n", wait.m_noAnswer.c_str());
        return EXIT_FAILED;
    }
    if (event->m_rcHost.empty() || event->m_ssHost.empty() || event->m_csHost.empty()) {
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
    if (!KyrUcStartGame(commandLine, *event, m_session, env->m_region, parser.GetSteam(), build, failure)) {
        Print("%s\n", KyrUcGameStartFailure(failure).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
