// The main window's dialog logic: what each state does on entry, the update engine's start
// configurations, the posted events by state, the login page's reply and the way back to the login
// page. GUI thread only.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "KyrUc/Game/CKyrNetInfoPipe.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Update/CKyrUcUpdHandlerCheckFiles.h"
#include "KyrUc/Update/CKyrUcUpdHandlerDownloadFiles.h"
#include "KyrUc/Update/CKyrUcUpdHandlerError.h"
#include "KyrUc/Update/CKyrUcUpdHandlerFinished.h"
#include "KyrUc/Update/CKyrUcUpdHandlerInstallRedist.h"
#include "KyrUc/Update/CKyrUcUpdHandlerRestart.h"
#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Gui/CKyrUcDialog.h"
#include "KyrUc/Gui/CKyrUcMessageBox.h"
#include "KyrUc/Gui/KyrUcGuiText.h"
#include "KyrUc/Game/KyrUcStartGame.h"
#include "KyrUc/Update/KyrUcGameServers.h"
#include "KyrUc/Update/KyrUcStartParams.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrSafeFormat.h"

namespace {

typedef CKyrUpdClientEngine E;
typedef CKyrUcNetEvent N;

} // namespace

int CKyrUcDialog::ShowMessage(const std::wstring& text) { return CKyrUcMessageBox::Show(this, &m_msgBoxCounter, text); }

// The run's outcome does not come back from here: the handlers set by MakeStartParams post events,
// which OnNetEvent later sends to OnLowLevelUpdateEvent or OnUpdateEvent by the state. Only a run
// that cannot be started is dealt with on the spot, by a message and the exit.
void CKyrUcDialog::EnterUpdate(bool lowLevel)
{
    // Set before the start is tried, so it also stands after a full update that failed to start.
    // The low-level update leaves it as it was.
    if (!lowLevel)
        m_updateStarted = true;
    if (m_engine->StartUpdate(MakeStartParams(lowLevel)))
        return;
    // A minimised window is brought back first, so that the player sees the box.
    ShowWindow(SW_RESTORE);
    (void)ShowMessage(KyrUcGuiText("ERR_INTERNAL_ERROR"));
    SetState(EXITTING);
}

// The shared parameters are filled in first and the window's handlers then put into their slots,
// so the window's have the last word. The session is read at this moment: whoever starts an update
// must have stored the login's result in m_session before.
SKyrUpdClientEngineParams CKyrUcDialog::MakeStartParams(bool lowLevel) const
{
    SKyrUpdClientEngineParams params;
    KyrUcMakeStartParams(params, m_session, lowLevel, m_env, m_gmImpl.Get());
    // The window's own handlers: they post progress and the run's end to the window.
    auto at = [&params](int state) -> CKyrSmartPtr<CKyrUpdClientHandler>& { return params.m_handlers[state - 2]; };
    // The handler table begins with state 2, so a state's handler sits at its number less two:
    // state 2 in slot 0, state 5 in slot 3. OnUpdateEvent looks up the redistributables' handler
    // by the same rule.
    at(E::RESTARTING) = new CKyrUcUpdHandlerRestart();
    at(E::REPORTING_ERROR) = new CKyrUcUpdHandlerError();
    // A low-level run reports to the window only by a restart or an error, the two outcomes that
    // OnLowLevelUpdateEvent expects.
    if (lowLevel)
        return params;
    // One handler class serves both rounds of checking, and another both rounds of downloading;
    // the flag is true for the updater's states and false for the applications'.
    at(E::CHECKING_FILES_UPDATER) = new CKyrUcUpdHandlerCheckFiles(true);
    at(E::DOWNLOADING_FILES_UPDATER) = new CKyrUcUpdHandlerDownloadFiles(true);
    at(E::CHECKING_FILES_APPS) = new CKyrUcUpdHandlerCheckFiles(false);
    at(E::DOWNLOADING_FILES_APPS) = new CKyrUcUpdHandlerDownloadFiles(false);
    // OnUpdateEvent fetches this handler from its slot and casts it to this very class in order to
    // signal it, so the slot must hold no other type.
    at(E::INSTALLING_REDIST) = new CKyrUcUpdHandlerInstallRedist();
    at(E::UPDATE_FINISHED) = new CKyrUcUpdHandlerFinished();
    return params;
}

void CKyrUcDialog::EnterCancel()
{
    // When there is something to cancel, the window stays in CANCEL until the engine posts an
    // event that is not mere progress; OnNetEvent then exits. When Cancel returns false no such
    // event is awaited, and the exit follows at once.
    if (!m_engine->Cancel())
        SetState(EXITTING);
}

void CKyrUcDialog::EnterGettingServers()
{
    // The wait is counted from before the request leaves.
    const SKyrUcServersWait wait = KyrUcServersWait(m_engine->GetParams());
    // Seconds become whole milliseconds, rounded up so that the timer is not set shorter than the
    // wait: 1.2345 s gives 1234.5 and so 1235 ms.
    m_serversTimer = SetTimer(TIMER_SERVERS, static_cast<UINT>(std::ceil(wait.m_seconds * 1000.0)), nullptr);
    std::string failure;
    // As an entry action this runs inside SetState(GETTING_SERVERS), so a failed request changes
    // the state again from within that call. The timer is already set by then; a tick that comes
    // after the state was left is ignored by OnServersTimeout.
    if (!KyrUcAskForServers(*m_engine, failure))
        BackToPlay(failure);
}

void CKyrUcDialog::OnServersTimeout()
{
    // A window timer repeats until it is killed. It goes before the message box, whose message
    // loop could otherwise deliver the next tick.
    StopServersWait();
    // Killing a timer does not remove a WM_TIMER that is already queued, so a tick can still
    // arrive after the answer did or the player left. It must not pull the window back to UPDATED
    // then.
    if (m_state != GETTING_SERVERS)
        return;
    const SKyrUcServersWait wait = KyrUcServersWait(m_engine->GetParams());
    KYR_LOG(KYR_LOG_ERROR, "%s", wait.m_noAnswer.c_str());
    BackToPlay(wait.m_noAnswer);
}

void CKyrUcDialog::StopServersWait()
{
    // Zero means that no timer runs. Clearing the id below makes a second call harmless, so
    // callers need not know whether a wait is open.
    if (m_serversTimer != 0)
        KillTimer(m_serversTimer);
    m_serversTimer = 0;
}

void CKyrUcDialog::BackToPlay(const std::string& message)
{
    // The engine stays: its connection serves the next Play.
    SetState(UPDATED);
    // The state is already UPDATED when the box opens, so an answer handled from now on is taken
    // as a late one and does not start the game.
    ShowWindow(SW_RESTORE);
    (void)ShowMessage(CKyrStrConversion::Utf8ToWide(message));
}

// The state, not the event's kind, picks the handler, so one kind can mean different things: an
// answer with the game servers starts the game in GETTING_SERVERS but is ignored in UPDATED. The
// state is read once, so a handler that changes it does not send the same event on to a second
// handler.
void CKyrUcDialog::OnNetEvent(CKyrUcNetEvent* event)
{
    switch (m_state) {
    case STATE_WAIT_HTML:
        KyrAssert(false);
        break;
    case LOGGING_IN:
        OnLoginResult(*event);
        break;
    case LOW_LEVEL_UPDATE:
        OnLowLevelUpdateEvent(*event);
        break;
    case UPDATING:
        OnUpdateEvent(*event);
        break;
    case CANCEL:
        // Progress may still be queued from before the cancel and says nothing about the run's
        // end, so it is passed over.
        if (event->m_kind != N::kEvtDownloadProgress && event->m_kind != N::kEvtCheckProgress)
            SetState(EXITTING);
        break;
    case UPDATED:
        OnUpdatedEvent(*event);
        break;
    case GETTING_SERVERS:
        OnServersEvent(*event);
        break;
    // Events are dropped in these states, so a late one from a run that was shut down cannot move
    // the window.
    default: // GET_CREDENTIALS, EXITTING
        break;
    }
}

void CKyrUcDialog::OnLoginResult(const CKyrUcNetEvent& event)
{
    // The launcher container's connection is closed whatever the login's result, before the update
    // engine may open its own.
    if (m_env != nullptr && m_env->GetNetContainer() != nullptr)
        m_env->GetNetContainer()->CloseConnection();
    if (event.m_kind == N::kEvtLoginSucceeded) {
        // The session must be complete before SetState(UPDATING) below, because that state's entry
        // action builds the start parameters from it.
        m_session.m_sessionId = event.m_sessionId;
        m_session.m_gmIv.assign(event.m_gmIv.begin(), event.m_gmIv.end());
        m_session.m_gmKey.assign(event.m_gmKey.begin(), event.m_gmKey.end());
        m_session.m_usHost = event.m_usHost;
        m_session.m_usPort = event.m_usPort;
        m_session.m_usRsaPublicKey.assign(event.m_usPublicKey.begin(), event.m_usPublicKey.end());
        m_session.m_loginType = event.m_loginType;
        CKyrUcRegistry::SetFirstStart();
        CKyrUcRegistry::ResetSaveLogin();
        CKyrUcRegistry::ClearSavedLogin();
        SetState(UPDATING);
        return;
    }
    if (event.m_kind != N::kEvtLoginFailed) {
        KyrAssert(false);
        BackToLogin(std::wstring());
        return;
    }
    std::wstring message;
    // Positive values are the reply's own status. HandleLoginReply posts -1 for a reply the
    // launcher refused, which lands in the default branch with its reason. Status 0 does not come
    // here, since it is posted as a successful login.
    switch (event.m_status) {
    case 1:
        message = L"Message not found: ERR_FMT_INV_CREDENTIALS";
        break;
    case 2:
        message = L"Message not found: ERR_FMT_LOGIN_LIMIT_EXCEEDED";
        break;
    case 3:
        message = KyrUcGuiText("ERR_FMT_US_SVC_UNAVAILABLE");
        break;
    case 4:
        message = L"Message not found: ERR_FMT_UNSUPPORTED_VERSION";
        break;
    case 5:
        // Only the update server's address and key are taken over; this result brings no session
        // id. They are stored before the state changes, as the low-level update's start parameters
        // are made from them.
        m_session.m_usHost = event.m_usHost;
        m_session.m_usPort = event.m_usPort;
        m_session.m_usRsaPublicKey.assign(event.m_usPublicKey.begin(), event.m_usPublicKey.end());
        SetState(LOW_LEVEL_UPDATE);
        return;
    case 6:
        return; // the login page stays and may reply again
    case 7:
        message = L"Message not found: ERR_FMT_LS_ACCOUNT_NOT_ACTIVATED";
        break;
    default:
        // A reply the launcher refused says why, as the terminal does.
        if (!event.m_refusal.empty())
            message = CKyrStrConversion::Utf8ToWide(KyrUcLoginRefusalText(event.m_refusal));
        break;
    }
    BackToLogin(message);
}

// Any event ends a low-level run, as none of its handlers reports progress: an error leads back to
// the login page, a restart to the exit.
void CKyrUcDialog::OnLowLevelUpdateEvent(const CKyrUcNetEvent& event)
{
    if (event.m_kind == N::kEvtUpdateError)
        LogUpdateError(event.m_errorCode);
    m_engine->Shutdown();
    if (event.m_kind == N::kEvtUpdateError) {
        std::wstring message;
        switch (event.m_errorCode) {
        case E::CONNECTION_TIMEOUT:
            message = KyrUcGuiText("ERR_FMT_CONN_FAILED_US");
            break;
        case E::DISCONNECTED:
            message = KyrUcGuiText("ERR_FMT_US_DISCONNECTED");
            break;
        case E::DISCONNECTED_PROT:
            message = KyrUcGuiText("ERR_FMT_US_DISCONNECTED_PROT");
            break;
        default:
            break;
        }
        BackToLogin(message);
        return;
    }
    if (event.m_kind == N::kEvtRestart) {
        std::string failure;
        if (!StartNewCopy(failure))
            KYR_LOG(KYR_LOG_ERROR, "The new copy of the launcher does not run: %s", failure.c_str());
        SetState(EXITTING);
        return;
    }
    KyrAssert(false);
    BackToLogin(std::wstring());
}

// Progress, the redistributables' installation, a restart and a finished update each return from
// the switch with the engine still up. Whatever leaves the switch is the run's failure: the engine
// is shut down and the player goes back to the login page.
void CKyrUcDialog::OnUpdateEvent(const CKyrUcNetEvent& event)
{
    switch (event.m_kind) {
    case N::kEvtCheckProgress:
    case N::kEvtCheckFile:
    case N::kEvtDownloadProgress:
        ShowProgress(event);
        return;
    case N::kEvtInstallRedist: {
        // The smart pointer holds the handler for as long as this branch uses it.
        CKyrSmartPtr<CKyrUpdClientHandler> entry = m_engine->GetParams().m_handlers[E::INSTALLING_REDIST - 2];
        auto* handler = dynamic_cast<CKyrUcUpdHandlerInstallRedist*>(entry.Get());
        if (handler == nullptr) {
            KyrAssert(handler != NULL);
            return;
        }
        m_progress.SetTextRedraw(KyrUcGuiText("STRING_INSTALL_COMPONENTS"));
        // The event carries no amounts for the bar, so what the download left there is replaced by
        // 0 of 100 and the bar is run by time.
        m_progress.SetTotal(100);
        m_progress.SetPos(0);
        m_progress.StartTimed();
        // Signalled last, when the caption and the bar already show the installation.
        handler->Signal();
        return;
    }
    case N::kEvtRestart:
        RestartForUpdate();
        return;
    case N::kEvtUpdateFinished:
        // Fast login goes straight on to ask for the game servers, as if Play had been pressed.
        // The engine is not shut down in either case, because that request travels over its
        // connection.
        SetState(m_env != nullptr && m_env->m_fastLoginMode ? GETTING_SERVERS : UPDATED);
        return;
    default:
        break;
    }
    // Read before the shutdown, which ends the connection. It tells two time-outs apart below:
    // with the socket connected the server did not complete the greeting, without it the server
    // was not reached.
    const bool wasConnected = m_engine->GetNetContainer().IsServerSocketConnected();
    if (event.m_kind == N::kEvtUpdateError)
        LogUpdateError(event.m_errorCode);
    m_engine->Shutdown();
    std::wstring message;
    if (event.m_kind == N::kEvtUpdateError) {
        // Stands for the error codes without a case of their own, so that every update error gets
        // a text.
        const char* key = "ERR_UPD_UNKNOWN";
        switch (event.m_errorCode) {
        case E::FILE_ERROR:
            key = "ERR_UPD_FILE";
            break;
        case E::FILE_WRITE_ACCESS_DENIED:
            key = "ERR_UPD_FILE_ACCESS";
            break;
        case E::NETWORK_ERROR:
            key = "ERR_UPD_NETWORK";
            break;
        case E::CONNECTION_TIMEOUT:
            key = wasConnected ? "ERR_FMT_HELLO_FAILED_US" : "ERR_FMT_CONN_FAILED_US";
            break;
        case E::DISCONNECTED:
            key = "ERR_FMT_US_DISCONNECTED";
            break;
        case E::DISCONNECTED_PROT:
            key = "ERR_FMT_US_DISCONNECTED_PROT";
            break;
        case E::INSTALL_UPDATES_ERROR:
            key = "ERR_UPD_3D_PARTY";
            break;
        case E::INSTALL_UPDATES_NOTADMIN_ERROR:
            key = "ERR_UPD_3D_PARTY_ADMIN";
            break;
        default:
            break;
        }
        message = KyrUcGuiText(key);
    } else {
        KyrAssert(false);
    }
    // The installer's failures say what failed (the terminal prints the same cause).
    const bool installer = event.m_kind == N::kEvtUpdateError && (event.m_errorCode == E::INSTALL_UPDATES_ERROR ||
                                                                  event.m_errorCode == E::INSTALL_UPDATES_NOTADMIN_ERROR);
    BackToLogin(message, installer ? m_engine->GetErrorCause() : std::string());
}

void CKyrUcDialog::LogUpdateError(int errorCode)
{
    // The player sees the error's text; what failed goes to the log.
    const std::string cause = m_engine->GetErrorCause();
    // The colon is printed only with a cause: "The update failed: NAME: cause", or just "The
    // update failed: NAME". The cause is passed through KyrLogText with a length limit, as it may
    // hold text from outside the program.
    KYR_LOG(KYR_LOG_ERROR, "The update failed: %s%s%s", E::GetErrorName(errorCode), cause.empty() ? "" : ": ",
            KyrLogText(cause, KYR_LOG_MESSAGE_BYTES).c_str());
}

void CKyrUcDialog::ShowProgress(const CKyrUcNetEvent& event)
{
    // OnUpdateEvent passes on just three kinds, so the last caption is the download's.
    const char* caption = event.m_kind == N::kEvtCheckProgress ? "STRING_CHECKING"
                          : event.m_kind == N::kEvtCheckFile   ? "STRING_PREPARING"
                                                               : "STRING_UPDATING";
    m_progress.SetTextRedraw(KyrUcGuiText(caption));
    if (event.m_kind != m_lastProgressKind) {
        // Each kind of progress counts its own amounts. Without starting the meter afresh, the
        // step from the old amounts to the new ones would distort the rate and the estimate.
        m_rateMeter.Update(0, 0);
        m_lastProgressKind = event.m_kind;
    }
    m_rateMeter.Update(event.m_done, event.m_total);
    m_progress.SetTotal(event.m_total);
    m_progress.SetPos(event.m_done);
    UpdateProgressText(true);
    if (event.m_kind != N::kEvtCheckFile)
        return;
    for (const auto& item : event.m_files) {
        // A copy is lowered, so the event's own name keeps its case. The cast to unsigned char
        // matters: std::tolower is undefined for negative values, which bytes outside ASCII can
        // have as plain char.
        std::string path = item->m_name;
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // rfind with position 0 tests the beginning only: "Game\Shaders\a.pak" matches once
        // lowered, "data\game\shaders\a.pak" does not.
        if (path.rfind("game\\shaders", 0) == 0) {
            if (m_env != nullptr && m_env->m_options)
                m_env->m_options->EraseUserShaders();
            // One such file is enough; the user's shaders are erased at most once for an event.
            break;
        }
    }
}

CKyrSmartPtr<CKyrMtProcess> CKyrUcDialog::StartNewCopy(std::string& failure)
{
    const std::wstring commandLine = KyrRestartApplication(std::wstring());
    KYR_LOG(KYR_LOG_LINE, "Restarting Uc with command line: '%ls'", commandLine.c_str());
    return KyrUpdStartProgram(commandLine, std::wstring(), m_engine->GetStorage().GetValidBuildInfo(), failure);
}

void CKyrUcDialog::RestartForUpdate()
{
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    // The pipe is made before the new copy is started, so that it is there by the time the copy
    // looks for it. A failure here does not stop the restart; it is looked at again before the
    // hand-over.
    const bool created = pipe->CreateForRestart();
    std::string failure;
    CKyrSmartPtr<CKyrMtProcess> process = StartNewCopy(failure);
    if (!process) {
        // The player learns why the launcher ends instead of coming back.
        KYR_LOG(KYR_LOG_ERROR, "The session was not handed over: %s", failure.c_str());
        ShowWindow(SW_RESTORE);
        (void)ShowMessage(KyrUcGuiText("ERR_UPD_UNKNOWN") + L"\n" + CKyrStrConversion::Utf8ToWide(failure));
        SetState(EXITTING);
        return;
    }
    // From here on OnNetEvent drops further events, and the launcher exits whether or not the
    // hand-over below succeeds.
    SetState(EXITTING);
    if (created && !CKyrPakPipeUc::SendAndWait(process.Get(), *pipe, m_session))
        KYR_LOG(KYR_LOG_ERROR, "The session was not handed over");
}

// UPDATED is the idle wait for Play, which needs the engine's connection. Any event other than a
// late answer therefore ends the wait and leads to a new login.
void CKyrUcDialog::OnUpdatedEvent(const CKyrUcNetEvent& event)
{
    // No request for the game servers is open here: an answer came after its wait was given up (or
    // was never asked for) and is no reason to start the game or leave.
    if (event.m_kind == N::kEvtServers) {
        if (m_unawaitedServersLog.Admit("the game-master server"))
            KYR_LOG(KYR_LOG_WARNING, "An answer with the game servers came when none was awaited; it is ignored");
        return;
    }
    m_engine->Shutdown();
    // Only a lost connection is explained to the player; other kinds return to the login without a
    // box.
    if (event.m_kind == N::kEvtConnectionError) {
        ShowWindow(SW_RESTORE);
        (void)ShowMessage(KyrUcGuiText("INFO_IDLE_US_DISCONNECTED"));
    }
    SetState(GET_CREDENTIALS);
}

void CKyrUcDialog::OnServersEvent(const CKyrUcNetEvent& event)
{
    // The game is checked against the run's build, which the shutdown drops.
    m_gameBuild = KyrUpdBuildForStart(m_engine->GetStorage().GetValidBuildInfo(), m_session.m_usRsaPublicKey);
    m_engine->Shutdown();
    if (event.m_kind == N::kEvtServers) {
        // All three hosts are needed to start the game. An answer that lacks even one is treated
        // as an unavailable service, and as the engine is already shut down, the player has to log
        // in again.
        if (event.m_rcHost.empty() || event.m_ssHost.empty() || event.m_csHost.empty()) {
            BackToLogin(KyrUcGuiText("ERR_FMT_US_SVC_UNAVAILABLE"));
            return;
        }
        StartGame(event);
        return;
    }
    BackToLogin(KyrUcGuiText(event.m_kind == N::kEvtConnectionError ? "ERR_FMT_US_DISCONNECTED" : "ERR_UPD_UNKNOWN"));
}

void CKyrUcDialog::StartGame(const CKyrUcNetEvent& servers)
{
    CKyrUcEnv* env = m_env;
    if (env != nullptr && env->m_options)
        env->m_options->Save();
    // The launcher leaves whatever becomes of the start: a failure below is logged and shown, but
    // there is no way back to Play, because the engine is gone by now.
    SetState(EXITTING);
    if (env == nullptr || !env->m_settings)
        return;
    std::wstring commandLine;
    if (!KyrUcGameCommandLine(env->m_rootFolder, *env->m_settings, KyrKernelInfo().machine, commandLine))
        return;
    // The launcher's own command line is read again for its Steam setting, which is handed on to
    // the game.
    CKyrUpdCmdLineParser parser;
    parser.ParseCommandLine();
    std::string failure;
    // m_gameBuild is the build that OnServersEvent took from the engine before shutting it down.
    if (!KyrUcStartGame(commandLine, servers, m_session, env->m_region, parser.GetSteam(), m_gameBuild, failure)) {
        KYR_LOG(KYR_LOG_ERROR, "The game was not started");
        (void)ShowMessage(CKyrStrConversion::Utf8ToWide(KyrUcGameStartFailure(failure)));
    }
}

void CKyrUcDialog::BackToLogin(const std::wstring& message, const std::string& cause)
{
    // The order is state, page, box: the login page is active and loading again before the player
    // is told why.
    SetState(GET_CREDENTIALS);
    ActivatePage(CKyrUcHtmlRenderer::kRendLogin);
    if (TRenderer login = m_pool.GetRenderer(CKyrUcHtmlRenderer::kRendLogin)) {
        // A reload gives a fresh page in place of the one whose reply was used up. It needs both
        // an address and a view, so a login page that has not been set up yet is left alone.
        if (!login->m_url.empty() && login->GetView() != nullptr)
            login->StartLoad();
    }
    // No step configures the launcher container's server; the session names the one we used.
    std::string host;
    int port = 0;
    if (m_env != nullptr && m_env->GetNetContainer() != nullptr) {
        host = m_env->GetNetContainer()->GetCfg().m_strAddress;
        port = m_env->GetNetContainer()->GetCfg().m_iPort;
    }
    // Host and port are replaced together, so the message does not pair the address of one server
    // with the port of another.
    if (host.empty()) {
        host = m_session.m_usHost;
        port = m_session.m_usPort;
    }
    // With host "upd1" and port 4000, "No answer from %s:%d" becomes "No answer from upd1:4000".
    // The cause is added only afterwards, so that a percent sign in it is not taken for a
    // conversion.
    std::wstring text = KyrSafeFormat(message, {CKyrStrConversion::Utf8ToWide(host)}, {port});
    if (!cause.empty())
        text += L"\n" + CKyrStrConversion::Utf8ToWide(cause);
    (void)ShowMessage(text);
}

void CKyrUcDialog::HandleLoginReply(int loginType, const std::string& data)
{
    SKyrLoginReply reply;
    const bool decoded = KyrDecodeHexKeyValues(data, reply);
    // The reply carries the session and the game-master key, and logs travel with crash dumps.
    KYR_LOG(KYR_LOG_LINE, "Login reply received: %zu characters, status %d%s", data.size(),
            decoded ? reply.m_status : -1, decoded ? "" : " (not decoded)");
    // A reply that would start an update with a session it cannot use (the terminal refuses the
    // same), or without the update server's key that every update checks the build information
    // with, is as incomplete as one that does not decode.
    // A session the restarted launcher could not be handed (the low-level update restarts too) is
    // refused here, not after its download.
    std::string refusal;
    // Only status 0 and 5 lead to an update, the full and the low-level one, so only these are
    // examined for what that update needs. Other statuses end in a message and pass unexamined.
    if (decoded && reply.m_status == 0)
        refusal = SKyrUcSessionInfo::FromLoginReply(reply).GetIncompleteness();
    else if (decoded && reply.m_status == 5 && reply.m_publicKey.empty())
        refusal = "it names no key of the update server";
    else if (decoded && reply.m_status == 5)
        refusal = SKyrUcSessionInfo::FromLoginReply(reply).GetMisfit();
    if (!refusal.empty())
        KYR_LOG(KYR_LOG_WARNING, "Login reply refused: %s", KyrLogText(refusal, KYR_LOG_MESSAGE_BYTES).c_str());
    // Must come before the event is handled: OnNetEvent passes login results to OnLoginResult only
    // in LOGGING_IN and would drop this one in GET_CREDENTIALS.
    SetState(LOGGING_IN);
    std::unique_ptr<CKyrUcNetEvent> event;
    const std::vector<char> publicKey(reply.m_publicKey.begin(), reply.m_publicKey.end());
    if (!decoded || reply.m_status < 0 || !refusal.empty()) {
        // The original status is replaced by -1 and no server data is passed on, so a refused
        // reply cannot start an update. For example, status 5 without a key becomes -1 with the
        // refusal's text, and OnLoginResult goes back to the login page instead of entering
        // LOW_LEVEL_UPDATE.
        event = N::LoginFailed(-1, std::string(), 0, {}, refusal);
    } else if (reply.m_status >= 1) {
        // The server's address and key go along with every such status, though OnLoginResult uses
        // them for status 5 alone.
        event = N::LoginFailed(reply.m_status, reply.m_host, reply.m_port, publicKey);
    } else {
        // Negative and positive statuses are taken by the branches above, so this is status 0 with
        // a session that was found complete.
        event = N::LoginSucceeded(reply.m_sessionId, std::vector<char>(reply.m_iv.begin(), reply.m_iv.end()),
                                  std::vector<char>(reply.m_key.begin(), reply.m_key.end()), reply.m_host,
                                  reply.m_port, publicKey, loginType);
    }
    PostNetEvent(std::move(event));
}
