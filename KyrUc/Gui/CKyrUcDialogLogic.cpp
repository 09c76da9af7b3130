// The main window's dialog logic: what each state does on entry, the update engine's start
// configurations, the posted events by state, the login page's reply and the way back to the login
// page. GUI thread only.

#include <algorithm>
#include <cctype>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "KyrNetProtocol/KyrNetCfgReaders.h"
#include "KyrUc/CKyrNetInfoPipe.h"
#include "KyrUc/CKyrPakPipeUc.h"
#include "KyrUc/CKyrUcEnv.h"
#include "KyrUc/CKyrUcRegistry.h"
#include "KyrUc/CKyrUcSettings.h"
#include "KyrUc/CKyrUcUpdHandlerCheckFiles.h"
#include "KyrUc/CKyrUcUpdHandlerDownloadFiles.h"
#include "KyrUc/CKyrUcUpdHandlerError.h"
#include "KyrUc/CKyrUcUpdHandlerFinished.h"
#include "KyrUc/CKyrUcUpdHandlerInstallRedist.h"
#include "KyrUc/CKyrUcUpdHandlerRestart.h"
#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientHandlerUnexpected.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Gui/CKyrUcDialog.h"
#include "KyrUc/Gui/CKyrUcMessageBox.h"
#include "KyrUc/Gui/KyrUcGuiText.h"
#include "KyrUc/KyrUcStartGame.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrSafeFormat.h"

namespace {

typedef CKyrUpdClientEngine E;
typedef CKyrUcNetEvent N;

std::string Setting(CKyrUcEnv* env, int record)
{
    // By name: settings that were never loaded have no table of names to look an id up in.
    if (env == nullptr || !env->m_settings)
        return std::string();
    return env->m_settings->GetValue(std::string(CKyrUcSettings::GetRecordNames()[record]));
}

int IntSetting(CKyrUcEnv* env, int record) { return atoi(Setting(env, record).c_str()); }

} // namespace

int CKyrUcDialog::ShowMessage(const std::wstring& text) { return CKyrUcMessageBox::Show(this, &m_msgBoxCounter, text); }

void CKyrUcDialog::EnterUpdate(bool lowLevel)
{
    if (!lowLevel)
        m_updateStarted = true;
    if (m_engine->StartUpdate(MakeStartParams(lowLevel)))
        return;
    ShowWindow(SW_RESTORE);
    (void)ShowMessage(KyrUcGuiText("ERR_INTERNAL_ERROR"));
    SetState(EXITTING);
}

SKyrUpdClientEngineParams CKyrUcDialog::MakeStartParams(bool lowLevel) const
{
    CKyrUcEnv* env = m_env;
    SKyrUpdClientEngineParams params;
    params.m_updaterAppId = 4;
    params.m_reconnectOnDisconnect = true;
    params.m_buildInfoPublicKey.assign(m_session.m_usRsaPublicKey.begin(), m_session.m_usRsaPublicKey.end());
    params.m_checkBuildInfoSignature = true;
    const std::string timeout = Setting(env, CKyrUcSettings::KYR_UCS_CONNECTION_TIMEOUT);
    if (!timeout.empty())
        params.m_connectionTimeout = static_cast<float>(CKyrStrConversion::Atof(timeout));
    SKyrNetContainerCfg& us = params.m_usCfg;
    us.m_iMyNodeType = 4;
    us.m_strAddress = m_session.m_usHost;
    us.m_iPort = m_session.m_usPort;
    us.m_usRsaPublicKey.assign(m_session.m_usRsaPublicKey.begin(), m_session.m_usRsaPublicKey.end());
    us.m_iWorkerThreads = 1;
    us.m_shortRpcClassIds = true;
    if (env != nullptr && env->m_settings) {
        KyrReadNetCfgLimits(us, *env->m_settings, "Us");
        KyrReadNetCfgPauses(us, *env->m_settings, "Us");
    }

    auto& h = params.m_handlers;
    auto at = [&h](int state) -> CKyrSmartPtr<CKyrUpdClientHandler>& { return h[state - 2]; };
    if (lowLevel) {
        us.m_iLoginType = 2;
        for (int state = E::LOADING_BUILD_INFO; state <= E::SENDING_ERROR; ++state) {
            if (state != E::CONNECTING_TO_US && state != E::LOW_LEVEL_UPDATE)
                at(state) = new CKyrUpdClientHandlerUnexpected();
        }
        at(E::RESTARTING) = new CKyrUcUpdHandlerRestart();
        at(E::REPORTING_ERROR) = new CKyrUcUpdHandlerError();
        return params;
    }

    params.m_appIds = {3};
    params.m_fastLoginMode = env != nullptr && env->m_fastLoginMode;
    us.m_iLoginType = 3;
    us.m_iSessionId = m_session.m_sessionId;
    us.m_ivClGm.assign(m_session.m_gmIv.begin(), m_session.m_gmIv.end());
    us.m_keyClGm.assign(m_session.m_gmKey.begin(), m_session.m_gmKey.end());
    if (env != nullptr && env->m_settings)
        KyrReadNetCfgRestoreSsn(*env->m_settings, us);
    if (env != nullptr) {
        params.m_pathCurrentLog = env->m_logFilePath;
        env->m_sysInfo.Collect();
        params.m_sysInfo = env->m_sysInfo;
    }
    const int uploadDumps = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS);
    params.m_checkDumps = uploadDumps != 0;
    params.m_forceLogs = uploadDumps == 2;
    params.m_maxNumDumps = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_DUMPS);
    params.m_maxNumLogs = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_LOGS);
    params.m_maxDaysOld = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_DAYS_OLD);
    params.m_logUploadLimit = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_FILE_SIZE);
    params.m_maxSumSize = IntSetting(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_SUM_SIZE);
    params.m_rpcImpls = {m_gmImpl.Get()};
    if (env != nullptr && env->m_options) {
        const CKyrUcOptions& options = *env->m_options;
        params.m_p2pEnabled = options.m_p2pEnabled;
        params.m_p2pAllowIncoming = options.m_p2pAllowIncoming;
        params.m_upnpEnabled = options.m_p2pAllowIncoming && IntSetting(env, CKyrUcSettings::KYR_UCS_ENABLE_UPNP) != 0;
        params.m_p2pClientCfg.m_iMyNodeType = 30;
        params.m_p2pServerCfg.m_iMyNodeType = 29;
        params.m_p2pServerCfg.m_iListeningPort = options.m_p2pPort;
        if (env->m_settings) {
            for (SKyrNetContainerCfg* cfg : {&params.m_p2pClientCfg, &params.m_p2pServerCfg}) {
                KyrReadNetCfgLimits(*cfg, *env->m_settings, "Pps");
                KyrReadNetCfgPauses(*cfg, *env->m_settings, "Pps");
            }
        }
    }
    at(E::CHECKING_FILES_UPDATER) = new CKyrUcUpdHandlerCheckFiles(true);
    at(E::DOWNLOADING_FILES_UPDATER) = new CKyrUcUpdHandlerDownloadFiles(true);
    at(E::RESTARTING) = new CKyrUcUpdHandlerRestart();
    at(E::CHECKING_FILES_APPS) = new CKyrUcUpdHandlerCheckFiles(false);
    at(E::DOWNLOADING_FILES_APPS) = new CKyrUcUpdHandlerDownloadFiles(false);
    at(E::INSTALLING_REDIST) = new CKyrUcUpdHandlerInstallRedist();
    at(E::UPDATE_FINISHED) = new CKyrUcUpdHandlerFinished();
    at(E::REPORTING_ERROR) = new CKyrUcUpdHandlerError();
    return params;
}

void CKyrUcDialog::EnterCancel()
{
    if (!m_engine->Cancel())
        SetState(EXITTING);
}

void CKyrUcDialog::EnterGettingServers()
{
    CKyrSmartPtr<IKyrUpdNodeUs> link = m_engine->GetNodeUs();
    auto* usLink = dynamic_cast<CKyrUpdNodeUs::CLink*>(link.Get());
    CKyrSmartPtr<CKyrUpdNodeUs> node = usLink != nullptr ? usLink->Lock() : nullptr;
    if (!node)
        return;
    CKyrSmartPtr<CKyrRouterNode> parent = node->GetParent();
    auto* nodeGm = dynamic_cast<CKyrUpdNodeGm*>(parent.Get());
    if (nodeGm == nullptr) {
        KyrAssert(nodeGm != NULL);
        return;
    }
    if (!nodeGm->SendGetServers())
        KYR_LOG(KYR_LOG_WARNING, "GetServers not sent");
}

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
        if (event->m_kind != N::kEvtDownloadProgress && event->m_kind != N::kEvtCheckProgress)
            SetState(EXITTING);
        break;
    case UPDATED:
        OnUpdatedEvent(*event);
        break;
    case GETTING_SERVERS:
        OnServersEvent(*event);
        break;
    default: // GET_CREDENTIALS, EXITTING
        break;
    }
}

void CKyrUcDialog::OnLoginResult(const CKyrUcNetEvent& event)
{
    if (m_env != nullptr && m_env->GetNetContainer() != nullptr)
        m_env->GetNetContainer()->CloseConnection();
    if (event.m_kind == N::kEvtLoginSucceeded) {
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
        break;
    }
    BackToLogin(message);
}

void CKyrUcDialog::OnLowLevelUpdateEvent(const CKyrUcNetEvent& event)
{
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
        (void)StartNewCopy();
        SetState(EXITTING);
        return;
    }
    KyrAssert(false);
    BackToLogin(std::wstring());
}

void CKyrUcDialog::OnUpdateEvent(const CKyrUcNetEvent& event)
{
    switch (event.m_kind) {
    case N::kEvtCheckProgress:
    case N::kEvtCheckFile:
    case N::kEvtDownloadProgress:
        ShowProgress(event);
        return;
    case N::kEvtInstallRedist: {
        CKyrSmartPtr<CKyrUpdClientHandler> entry = m_engine->GetParams().m_handlers[E::INSTALLING_REDIST - 2];
        auto* handler = dynamic_cast<CKyrUcUpdHandlerInstallRedist*>(entry.Get());
        if (handler == nullptr) {
            KyrAssert(handler != NULL);
            return;
        }
        m_progress.SetTextRedraw(KyrUcGuiText("STRING_INSTALL_COMPONENTS"));
        m_progress.SetTotal(100);
        m_progress.SetPos(0);
        m_progress.StartTimed();
        handler->Signal();
        return;
    }
    case N::kEvtRestart:
        RestartForUpdate();
        return;
    case N::kEvtUpdateFinished:
        SetState(m_env != nullptr && m_env->m_fastLoginMode ? GETTING_SERVERS : UPDATED);
        return;
    default:
        break;
    }
    const bool wasConnected = m_engine->GetNetContainer().IsServerSocketConnected();
    m_engine->Shutdown();
    std::wstring message;
    if (event.m_kind == N::kEvtUpdateError) {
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
    BackToLogin(message);
}

void CKyrUcDialog::ShowProgress(const CKyrUcNetEvent& event)
{
    const char* caption = event.m_kind == N::kEvtCheckProgress ? "STRING_CHECKING"
                          : event.m_kind == N::kEvtCheckFile   ? "STRING_PREPARING"
                                                               : "STRING_UPDATING";
    m_progress.SetTextRedraw(KyrUcGuiText(caption));
    if (event.m_kind != m_lastProgressKind) {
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
        std::string path = item->m_name;
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (path.rfind("game\\shaders", 0) == 0) {
            if (m_env != nullptr && m_env->m_options)
                m_env->m_options->EraseUserShaders();
            break;
        }
    }
}

CKyrSmartPtr<CKyrMtProcess> CKyrUcDialog::StartNewCopy()
{
    const std::wstring commandLine = KyrRestartApplication(std::wstring());
    KYR_LOG(KYR_LOG_LINE, "Restarting Uc with command line: '%ls'", commandLine.c_str());
    return new CKyrMtProcess(commandLine, std::wstring());
}

void CKyrUcDialog::RestartForUpdate()
{
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    const bool created = pipe->CreateForRestart();
    CKyrSmartPtr<CKyrMtProcess> process = StartNewCopy();
    SetState(EXITTING);
    if (created && !CKyrPakPipeUc::SendAndWait(process.Get(), *pipe, m_session))
        KYR_LOG(KYR_LOG_ERROR, "The session was not handed over");
}

void CKyrUcDialog::OnUpdatedEvent(const CKyrUcNetEvent& event)
{
    m_engine->Shutdown();
    if (event.m_kind == N::kEvtConnectionError) {
        ShowWindow(SW_RESTORE);
        (void)ShowMessage(KyrUcGuiText("INFO_IDLE_US_DISCONNECTED"));
    }
    SetState(GET_CREDENTIALS);
}

void CKyrUcDialog::OnServersEvent(const CKyrUcNetEvent& event)
{
    m_engine->Shutdown();
    if (event.m_kind == N::kEvtServers) {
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
    SetState(EXITTING);
    if (env == nullptr || !env->m_settings)
        return;
    std::wstring commandLine;
    if (!KyrUcGameCommandLine(env->m_rootFolder, *env->m_settings, KyrKernelInfo().machine, commandLine))
        return;
    CKyrUpdCmdLineParser parser;
    parser.ParseCommandLine();
    if (!KyrUcStartGame(commandLine, servers, m_session, env->m_region, parser.GetSteam()))
        KYR_LOG(KYR_LOG_ERROR, "The game was not started");
}

void CKyrUcDialog::BackToLogin(const std::wstring& message)
{
    SetState(GET_CREDENTIALS);
    ActivatePage(CKyrUcHtmlRenderer::kRendLogin);
    if (TRenderer login = m_pool.GetRenderer(CKyrUcHtmlRenderer::kRendLogin)) {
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
    if (host.empty()) {
        host = m_session.m_usHost;
        port = m_session.m_usPort;
    }
    (void)ShowMessage(KyrSafeFormat(message, {CKyrStrConversion::Utf8ToWide(host)}, {port}));
}

void CKyrUcDialog::HandleLoginReply(int loginType, const std::string& data)
{
    SKyrLoginReply reply;
    const bool decoded = KyrDecodeHexKeyValues(data, reply);
    // The reply carries the session and the game-master key, and logs travel with crash dumps.
    KYR_LOG(KYR_LOG_LINE, "Login reply received: %zu characters, status %d%s", data.size(),
            decoded ? reply.m_status : -1, decoded ? "" : " (not decoded)");
    // Every update checks the build information with the update server's key: a reply that would
    // start one without it is as incomplete as one that does not decode.
    const bool keyless = decoded && (reply.m_status == 0 || reply.m_status == 5) && reply.m_publicKey.empty();
    if (keyless)
        KYR_LOG(KYR_LOG_WARNING, "Login reply refused: it names no key of the update server");
    SetState(LOGGING_IN);
    std::unique_ptr<CKyrUcNetEvent> event;
    const std::vector<char> publicKey(reply.m_publicKey.begin(), reply.m_publicKey.end());
    if (!decoded || reply.m_status < 0 || keyless) {
        event = N::LoginFailed(-1, std::string(), 0, {});
    } else if (reply.m_status >= 1) {
        event = N::LoginFailed(reply.m_status, reply.m_host, reply.m_port, publicKey);
    } else {
        event = N::LoginSucceeded(reply.m_sessionId, std::vector<char>(reply.m_iv.begin(), reply.m_iv.end()),
                                  std::vector<char>(reply.m_key.begin(), reply.m_key.end()), reply.m_host,
                                  reply.m_port, publicKey, loginType);
    }
    PostNetEvent(std::move(event));
}
