/*
 * Turns the session, the settings and the options into the parameters of one engine run and logs
 * them. KyrUcMakeStartParams fills what both kinds of run share, then branches: a low-level run
 * gets its login type and handlers for unexpected states, a normal run gets the session's keys,
 * the upload limits and the peer-to-peer setup. Time-outs and switches pass through helpers that
 * refuse bad text and fall back to a default. Several steps read what earlier ones wrote, so their
 * order matters.
 */
#include "KyrUc/Update/KyrUcStartParams.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "KyrNetProtocol/KyrNetCfgReaders.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Env/KyrUcRecordValues.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientHandlerUnexpected.h"
#include "KyrUc/Client/SKyrUpdClientEngineParams.h"
#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

using E = CKyrUpdClientEngine;

// Uses %g to leave out trailing zeros: 30.0 becomes "30", where std::to_string would give
// "30.000000".
std::string Number(double value)
{
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Seconds above 0 and at most maximum; an empty record gives the default without a word.
double Seconds(CKyrUcEnv* env, int record, double defaultValue, double maximum)
{
    const std::string text = KyrUcRecordText(env, record);
    if (text.empty())
        return defaultValue;
    double value = 0.0;
    // The comparisons also turn away a NaN, since it is neither above 0 nor at most maximum. With
    // a maximum of 60, "60" is taken, while "0" and "61" are refused and give the default.
    if (KyrParseWholeNumber(text, false, value) && value > 0.0 && value <= maximum)
        return value;
    KyrUcRefuseRecord(record, text, "a number of seconds above 0 and at most " + Number(maximum), Number(defaultValue) + " s");
    return defaultValue;
}

// "true" or "false" in any case, 1 or 0.
bool Switch(CKyrUcEnv* env, int record, bool defaultValue)
{
    const std::string text = KyrUcRecordText(env, record);
    if (text.empty())
        return defaultValue;
    bool value = false;
    if (CKyrStrConversion::TryAtob(text, value))
        return value;
    // Text that is not a truth word may still be a number, but just two values pass: "2" is
    // refused and the default is used.
    double number = 0.0;
    if (KyrParseWholeNumber(text, true, number) && (number == 0.0 || number == 1.0))
        return number != 0.0;
    KyrUcRefuseRecord(record, text, "true, false, 1 or 0", defaultValue ? "true" : "false");
    return defaultValue;
}

// The update server's connection, as both configurations have it.
void SetServerConnection(SKyrNetContainerCfg& us, const SKyrUcSessionInfo& session, CKyrUcEnv* env)
{
    us.m_iMyNodeType = KYR_NODE_TYPE_UC;
    us.m_strAddress = session.m_usHost;
    us.m_iPort = session.m_usPort;
    us.m_usRsaPublicKey.assign(session.m_usRsaPublicKey.begin(), session.m_usRsaPublicKey.end());
    us.m_iWorkerThreads = 1;
    us.m_shortRpcClassIds = true;
    // The settings are read after the fixed values above; without an environment or settings the
    // limits and pauses keep what the configuration already holds.
    if (env != nullptr && env->m_settings) {
        KyrReadNetCfgLimits(us, *env->m_settings, "Us");
        KyrReadNetCfgPauses(us, *env->m_settings, "Us");
    }
}

// Both connection configurations of the P2P system: the outgoing peer links (never dialled again by
// the transport: the P2P thread opens links as it needs them) and the peer server that accepts
// launchers when incoming peers are allowed.
void SetPeerToPeer(SKyrUpdClientEngineParams& params, CKyrUcEnv* env)
{
    // Without options, the switches and the port keep the values params came with.
    if (env != nullptr && env->m_options) {
        const CKyrUcOptions& options = *env->m_options;
        params.m_p2pEnabled = options.m_p2pEnabled;
        params.m_p2pAllowIncoming = options.m_p2pAllowIncoming;
        params.m_p2pServerCfg.m_iListeningPort = options.m_p2pPort;
    }
    // The record is read only when incoming peers are allowed; otherwise UPnP is off and a bad
    // value in the record is not even reported.
    params.m_upnpEnabled = params.m_p2pAllowIncoming && Switch(env, CKyrUcSettings::KYR_UCS_ENABLE_UPNP, false);
    SKyrNetContainerCfg& links = params.m_p2pClientCfg;
    links.m_iMyNodeType = KYR_NODE_TYPE_PPC;
    links.m_iWorkerThreads = 1;
    links.m_bReconnect = false;
    SKyrNetContainerCfg& server = params.m_p2pServerCfg;
    server.m_iMyNodeType = KYR_NODE_TYPE_PPS;
    server.m_iAcceptorThreads = 1;
    server.m_iWorkerThreads = 1;
    if (env != nullptr && env->m_settings) {
        // Both configurations read the same "Pps" settings, so changing one of these settings
        // affects the outgoing links and the peer server alike.
        for (SKyrNetContainerCfg* cfg : {&links, &server}) {
            KyrReadNetCfgLimits(*cfg, *env->m_settings, "Pps");
            KyrReadNetCfgPauses(*cfg, *env->m_settings, "Pps");
        }
    }
}

} // namespace

// Fills params for one run. env may be null, in which case the steps that need it are skipped or
// take defaults. gmReceiver is used by a normal run alone; a low-level run ignores it.
void KyrUcMakeStartParams(SKyrUpdClientEngineParams& params, const SKyrUcSessionInfo& session, bool lowLevel,
                          CKyrUcEnv* env, CKyrRpcOwner* gmReceiver)
{
    params.m_updaterAppId = KYR_UC_UPDATER_APP_ID;
    params.m_checkBuildInfoSignature = true;
    // The build info is checked with the same public key that SetServerConnection gives to the
    // update server's connection.
    params.m_buildInfoPublicKey.assign(session.m_usRsaPublicKey.begin(), session.m_usRsaPublicKey.end());
    params.m_connectionTimeout = static_cast<float>(Seconds(env, CKyrUcSettings::KYR_UCS_CONNECTION_TIMEOUT,
                                                            KYR_UC_CONNECTION_TIMEOUT_DEFAULT,
                                                            KYR_UC_CONNECTION_TIMEOUT_MAX));
    params.m_reconnectOnDisconnect = true;
    SKyrNetContainerCfg& us = params.m_usCfg;
    // Has to come before the idle limit, which is calculated from the keep-alive pause in this
    // configuration.
    SetServerConnection(us, session, env);
    // The limit is never below three keep-alive pauses: a pause of 50 gives at least 150, however
    // small the constant is. A long pause from the settings therefore cannot make a quiet but
    // living connection look idle.
    params.m_serverIdleLimit =
        static_cast<float>(std::max(KYR_UC_SERVER_IDLE_LIMIT, 3.0 * static_cast<double>(us.m_fKeepAlivePause)));
    // Every run of the launcher writes into the install folder only while it holds the folder's lock.
    params.m_folderLock = env != nullptr ? env->m_folderLock : nullptr;

    if (lowLevel) {
        us.m_iLoginType = 2;
        // The handler table is indexed by state minus 2, so state 5 fills slot 3. The two states
        // left out, connecting and the low-level update itself, keep the handlers they have. A
        // state added to the enumeration between these bounds is treated as unexpected here unless
        // it is left out too.
        for (int state = E::LOADING_BUILD_INFO; state <= E::REPORTING_ERROR; ++state) {
            if (state != E::CONNECTING_TO_US && state != E::LOW_LEVEL_UPDATE)
                params.m_handlers[static_cast<size_t>(state - 2)] = new CKyrUpdClientHandlerUnexpected();
        }
    } else {
        params.m_appIds = {KYR_UC_GAME_APP_ID};
        params.m_fastLoginMode = env != nullptr && env->m_fastLoginMode;
        us.m_iLoginType = 3;
        us.m_iSessionId = session.m_sessionId;
        us.m_ivClGm.assign(session.m_gmIv.begin(), session.m_gmIv.end());
        us.m_keyClGm.assign(session.m_gmKey.begin(), session.m_gmKey.end());
        if (env != nullptr && env->m_settings)
            KyrReadNetCfgRestoreSsn(*env->m_settings, us);
        if (env != nullptr) {
            params.m_pathCurrentLog = env->m_logFilePath;
            // Collected before the next line hands the information to params, which would
            // otherwise receive old or empty data.
            env->m_sysInfo.Collect();
            params.m_sysInfo = env->m_sysInfo;
        }
        // 0 turns the check for dumps off, 1 turns it on, and 2 turns it on and forces the logs as
        // well.
        const int uploadDumps = KyrUcRecordCount(env, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS, 0, 2, 0);
        params.m_checkDumps = uploadDumps != 0;
        params.m_forceLogs = uploadDumps == 2;
        // Read with the settings (the logs in the user's state folder are kept within them too).
        const CKyrUpdClientDumps::SLimits limits = env != nullptr ? env->m_uploadLimits : CKyrUpdClientDumps::SLimits();
        params.m_maxNumDumps = limits.m_maxNumDumps;
        params.m_maxNumLogs = limits.m_maxNumLogs;
        params.m_maxDaysOld = limits.m_maxDaysOld;
        params.m_logUploadLimit = limits.m_maxFileSize;
        params.m_maxSumSize = limits.m_maxSumSize;
        // KyrUcDescribeStartParams looks for the receiver in element 0, so it has to stay first.
        params.m_rpcImpls = {gmReceiver};
        SetPeerToPeer(params, env);
    }

    // Several launchers on one machine each take an address of their own (test runs).
    const char* local = getenv(KYR_UC_LOCAL_ADDRESS_VARIABLE);
    // An empty variable counts as not set. This step follows the branches so that the address
    // replaces any set earlier, and it applies to both kinds of run.
    if (local != nullptr && *local != '\0') {
        for (SKyrNetContainerCfg* cfg : {&us, &params.m_p2pClientCfg, &params.m_p2pServerCfg})
            cfg->m_strLocalAddress = local;
    }
    KYR_LOG(KYR_LOG_LINE, "Start parameters: %s", KyrUcDescribeStartParams(params).c_str());
}

// The result goes into the log, so the public key appears only as its number of bytes, and the
// session's id, key and initial vector are left out. Keep it so when adding fields.
std::string KyrUcDescribeStartParams(const SKyrUpdClientEngineParams& params)
{
    std::string apps;
    // Joins the ids with commas: 3 and 7 give "3,7". A run without ids, such as the low-level one,
    // is shown as "-".
    for (int id : params.m_appIds)
        apps += (apps.empty() ? "" : ",") + std::to_string(id);
    const SKyrNetContainerCfg& us = params.m_usCfg;
    const SKyrNetContainerCfg& links = params.m_p2pClientCfg;
    const SKyrNetContainerCfg& server = params.m_p2pServerCfg;
    auto flag = [](bool value) { return value ? "1" : "0"; };
    // The leading std::string makes the first + a string concatenation; two plain literals could
    // not be added.
    return std::string("updaterApp=") + std::to_string(params.m_updaterAppId) + " apps=" + (apps.empty() ? "-" : apps) +
           " signature=" + flag(params.m_checkBuildInfoSignature) +
           " keyBytes=" + std::to_string(params.m_buildInfoPublicKey.size()) +
           " timeout=" + Number(params.m_connectionTimeout) + " idleLimit=" + Number(params.m_serverIdleLimit) +
           " reconnect=" + flag(params.m_reconnectOnDisconnect) + " loginKind=" + std::to_string(us.m_iLoginType) +
           " server=" + KyrLogText(us.m_strAddress, KYR_LOG_ADDRESS_BYTES) + ":" + std::to_string(us.m_iPort) +
           " fastLogin=" + flag(params.m_fastLoginMode) + " p2p=" + flag(params.m_p2pEnabled) +
           " incoming=" + flag(params.m_p2pAllowIncoming) + " upnp=" + flag(params.m_upnpEnabled) +
           " linkNodeType=" + std::to_string(links.m_iMyNodeType) + " linkWorkers=" +
           std::to_string(links.m_iWorkerThreads) + " linkReconnect=" + flag(links.m_bReconnect) +
           " peerServerNodeType=" + std::to_string(server.m_iMyNodeType) +
           " peerServerPort=" + std::to_string(server.m_iListeningPort) +
           " peerServerAcceptors=" + std::to_string(server.m_iAcceptorThreads) +
           " peerServerWorkers=" + std::to_string(server.m_iWorkerThreads) +
           " localAddress=" + (us.m_strLocalAddress.empty() ? "-" : KyrLogText(us.m_strLocalAddress, KYR_LOG_ADDRESS_BYTES)) +
           " dumps=" + flag(params.m_checkDumps) + " gmReceiver=" + flag(!params.m_rpcImpls.empty() && params.m_rpcImpls[0] != nullptr);
}
