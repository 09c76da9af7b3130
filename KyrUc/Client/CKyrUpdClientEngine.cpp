#include "KyrUc/Client/CKyrUpdClientEngine.h"

#include <algorithm>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrHeap.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

#define ENGINE_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

namespace {

// Freed heap memory kept for reuse during an update: more than the units of 50 blocks of 1 MiB.
constexpr size_t kKeptHeapBytes = size_t(64) << 20;
// How often a wait for the update server looks at its silence (real seconds).
constexpr double kIdleCheckPeriod = 0.1;
// The pause before a further attempt after a lost one, whatever the settings say and however many
// were lost (seconds of the environment's clock).
constexpr double kMinAttemptPause = 0.1;
constexpr double kMaxAttemptPause = 8.0;

const char* const kStateNames[CKyrUpdClientEngine::STATE_COUNT] = {
    "IDLE",
    "STARTING_UPDATE",
    "LOADING_BUILD_INFO",
    "CONNECTING_TO_US",
    "LOW_LEVEL_UPDATE",
    "DOWNLOADING_INFO",
    "CHECKING_FILES_UPDATER",
    "DOWNLOADING_FILES_UPDATER",
    "REPLACING_FILES_UPDATER",
    "RESTARTING",
    "CHECKING_FILES_APPS",
    "DOWNLOADING_FILES_APPS",
    "REPLACING_FILES_APPS",
    "INSTALLING_REDIST",
    "DELETING_UNKNOWN_FILES",
    "SENDING_DUMPS",
    "UPDATE_FINISHED",
    "WAITING_CANCEL_REPLY",
    "SENDING_ERROR",
    "REPORTING_ERROR",
};

const char* const kErrorNames[CKyrUpdClientEngine::ERROR_COUNT] = {
    "UNKNOWN_ERROR",
    "FILE_ERROR",
    "FILE_WRITE_ACCESS_DENIED",
    "NETWORK_ERROR",
    "CONNECTION_TIMEOUT",
    "DISCONNECTED",
    "DISCONNECTED_PROT",
    "CANCELLED",
    "INSTALL_UPDATES_ERROR",
    "INSTALL_UPDATES_NOTADMIN_ERROR",
};

bool IsDownloadState(int state)
{
    return state == CKyrUpdClientEngine::DOWNLOADING_INFO || state == CKyrUpdClientEngine::DOWNLOADING_FILES_UPDATER ||
           state == CKyrUpdClientEngine::DOWNLOADING_FILES_APPS;
}

// States whose errors are reported to the update server (SENDING_ERROR) unless the error is one of
// the connection's own.
bool IsReportingState(int state)
{
    return state >= CKyrUpdClientEngine::DOWNLOADING_INFO && state <= CKyrUpdClientEngine::DELETING_UNKNOWN_FILES &&
           state != CKyrUpdClientEngine::RESTARTING;
}

bool IsReportedError(int error)
{
    return error == CKyrUpdClientEngine::UNKNOWN_ERROR || error == CKyrUpdClientEngine::FILE_ERROR ||
           error == CKyrUpdClientEngine::FILE_WRITE_ACCESS_DENIED ||
           error == CKyrUpdClientEngine::INSTALL_UPDATES_ERROR ||
           error == CKyrUpdClientEngine::INSTALL_UPDATES_NOTADMIN_ERROR;
}

int LoginKind(const SKyrUpdClientEngineParams& params) { return params.m_usCfg.m_iLoginType; }

} // namespace

CKyrUpdClientEngine::CKyrUpdClientEngine(std::unique_ptr<IKyrUpdClientEngineParts> parts)
    : m_parts(std::move(parts)),
      m_lock(CKyrMtCriticalSection::Create()),
      m_events(true),
      m_storage(m_parts->CreateStorage()),
      m_netContainer(m_parts->CreateNetContainer(*this)),
      m_p2pDb(m_parts->CreateP2PDb()),
      m_stopEvent(new CKyrMtEvent(true)),
      m_cancelReplyEvent(new CKyrMtEvent(true)),
      m_dumpsReplyEvent(new CKyrMtEvent(true)),
      m_p2pRunsLock(CKyrMtCriticalSection::Create()),
      m_noP2PRuns(new CKyrMtEvent(true))
{
    m_noP2PRuns->Set();
}

CKyrUpdClientEngine::~CKyrUpdClientEngine() { Shutdown(); }

const char* CKyrUpdClientEngine::GetStateName(int state)
{
    return state >= 0 && state < STATE_COUNT ? kStateNames[state] : "UNKNOWN_STATE";
}

const char* CKyrUpdClientEngine::GetErrorName(int error)
{
    return error >= 0 && error < ERROR_COUNT ? kErrorNames[error] : "UNKNOWN_ERROR_CODE";
}

int CKyrUpdClientEngine::GetState()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_state;
}

bool CKyrUpdClientEngine::IsErrorDetected()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_errorIsDetected;
}

int CKyrUpdClientEngine::GetError()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_error;
}

std::string CKyrUpdClientEngine::GetErrorCause()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_errorCause;
}

void CKyrUpdClientEngine::NoteServerActivity() { m_lastServerActivity.store(KyrNow()); }

int CKyrUpdClientEngine::WaitForServer(CKyrMtWaiter& waiter, const std::function<bool()>& awaiting, double* silence)
{
    const double limit = m_params.m_serverIdleLimit;
    if (limit <= 0.0)
        return waiter.Wait(false, 1e10);
    bool lost = false;
    for (;;) {
        const int result = waiter.Wait(false, kIdleCheckPeriod);
        if (result != static_cast<int>(WAIT_TIMEOUT))
            return result;
        if (lost || !awaiting())
            continue;
        const double silent = KyrNow() - m_lastServerActivity.load();
        if (silent <= limit)
            continue;
        if (silence != nullptr) {
            *silence = silent;
            return static_cast<int>(WAIT_TIMEOUT);
        }
        // The server keeps the connection open but sends nothing: a stopped process, a stalled path.
        char cause[160];
        snprintf(cause, sizeof(cause), "the update server stopped answering: nothing arrived for %.0f s", silent);
        ENGINE_LOG(KYR_LOG_WARNING, "Connection counts as lost: %s (limit %.0f s)", cause, limit);
        lost = true;
        SetErrorIsDetected(DISCONNECTED, cause);
    }
}

CKyrUpdClientEngine::SConnectAttempt CKyrUpdClientEngine::BeginConnectAttempt()
{
    KYR_MONITORED_LOCK(m_lock);
    if (!m_connectAttemptLost) {
        m_attempt = SConnectAttempt();
        m_attempt.m_since = KyrNow();
    }
    m_connectAttemptLost = false;
    return m_attempt;
}

int CKyrUpdClientEngine::GetConnectionLosses(std::string& lastCause)
{
    KYR_MONITORED_LOCK(m_lock);
    lastCause = m_lastLossCause;
    return m_connectionLosses;
}

bool CKyrUpdClientEngine::IsStopping()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_isStopping;
}

bool CKyrUpdClientEngine::StartUpdate(const SKyrUpdClientEngineParams& params)
{
    KYR_CHECKPOINT();
    Shutdown();
    // The units of the blocks in flight (at most 50 blocks) are allocated and freed block after
    // block; the heap keeps what they free instead of returning it to the system each time.
    KyrKeepFreedHeapMemory(kKeptHeapBytes);

    for (const CKyrSmartPtr<CKyrUpdClientHandler>& handler : params.m_handlers) {
        if (!handler) {
            ENGINE_LOG(KYR_LOG_ERROR, "Handler table has an empty entry, update is not started");
            return false;
        }
    }

    {
        KYR_MONITORED_LOCK(m_lock);
        m_isStopping = false;
        m_errorIsDetected = false;
        m_error = UNKNOWN_ERROR;
        m_errorCause.clear();
        m_reconnectsWithoutProgress = 0;
        m_progressAtReconnect = 0;
        m_buildInfoHasCome = false;
        m_connectAttemptLost = false;
        m_connectionLosses = 0;
        m_lastLossCause.clear();
        ChangeState(STARTING_UPDATE);
        m_params = params;
    }

    // From here until Shutdown nothing the update does follows a link planted in the install folder.
    m_protectedRoot = KyrUpdRootFolder();
    if (!m_protectedRoot.empty())
        KyrProtectFolder(m_protectedRoot);

    if (!m_storage->Init(m_params.m_debugDisableFileOperations)) {
        Shutdown();
        return false;
    }
    if (!m_p2pDb->Init(m_params.m_debugReuseHandledPeers, m_params.m_p2pServerCfg.m_iListeningPort)) {
        Shutdown();
        return false;
    }
    if (Start(CKyrSmartPtr<CKyrMtThread>(new CKyrEventHandlerThread(&m_events)), false) == 0) {
        Shutdown();
        return false;
    }
    if (m_params.m_folderLock != nullptr)
        m_params.m_folderLock->OnLeavingItsName([this] { FolderLockLeft(); });

    KYR_MONITORED_LOCK(m_lock);
    GoToState(m_params.m_fastLoginMode || LoginKind(m_params) == 2 ? CONNECTING_TO_US : LOADING_BUILD_INFO);
    return true;
}

bool CKyrUpdClientEngine::Cancel()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    if (m_state == RESTARTING || m_state == UPDATE_FINISHED || m_state == REPORTING_ERROR)
        return false;
    return SetErrorIsDetected(CANCELLED);
}

void CKyrUpdClientEngine::P2PRunBegins()
{
    KYR_MONITORED_LOCK(m_p2pRunsLock);
    if (m_p2pRuns++ == 0)
        m_noP2PRuns->Reset();
}

void CKyrUpdClientEngine::P2PRunEnds()
{
    // Not reported to the lock monitor: its release would reach the environment after the event
    // below let a waiting shutdown return.
    CKyrMtCriticalSectionLock lock = m_p2pRunsLock->MakeLock();
    if (m_p2pRuns <= 0) {
        KyrAssert(m_p2pRuns > 0);
        return;
    }
    if (--m_p2pRuns == 0)
        m_noP2PRuns->Set();
}

void CKyrUpdClientEngine::CloseNetwork()
{
    if (CKyrSmartPtr<IKyrUpdNodeUs> node = GetNodeUs())
        node->GetP2PSystem().Stop();
    // A system that went with its node (the node's last reference may go on the P2P thread) only
    // signalled its thread: its run is still tearing down with the storage and the peers database.
    CKyrMtWaiter runs;
    runs.Add(m_noP2PRuns->GetHandle());
    (void)runs.Wait(true, 1e10);
    m_netContainer->CloseConnection();
}

void CKyrUpdClientEngine::Shutdown()
{
    KYR_CHECKPOINT();
    // Outside m_lock: a call of the lock's in progress takes it, and ends before this returns.
    if (m_params.m_folderLock != nullptr)
        m_params.m_folderLock->OnLeavingItsName(nullptr);
    ENGINE_LOG(KYR_LOG_LINE, "Stop update engine");
    {
        // Under the lock, so that no handler is queued once the flag is seen.
        KYR_MONITORED_LOCK(m_lock);
        m_isStopping = true;
    }
    CloseNetwork();

    if (CKyrSmartPtr<CKyrMtThread> thread = GetFirstThread())
        static_cast<CKyrEventHandlerThread*>(thread.Get())->Stop();
    RemoveFinishedThreads();
    // A handler that was starting the connection while it was being closed may have opened it again.
    CloseNetwork();

    KYR_MONITORED_LOCK(m_lock);
    m_events.Clear();
    m_storage->ResetFull();
    m_p2pDb->ResetFull();
    m_lowLevel.Reset();
    m_stat.ResetFull();
    ResetForReconnect();
    if (!m_protectedRoot.empty()) {
        KyrUnprotectFolder(m_protectedRoot);
        m_protectedRoot.clear();
    }
    ChangeState(IDLE);
}

void CKyrUpdClientEngine::ChangeState(int state)
{
    if (state != m_state) {
        ENGINE_LOG(KYR_LOG_LINE, "Change state: %s --> %s", GetStateName(m_state), GetStateName(state));
        m_state = state;
    }
}

void CKyrUpdClientEngine::GoToState(int state)
{
    if (m_isStopping)
        return;
    // Each step of the run (the first that writes and the end that says the update finished among
    // them) goes on only while the folder's lock stays in place; the error's own states do not write.
    if (state != WAITING_CANCEL_REPLY && state != SENDING_ERROR && state != REPORTING_ERROR && !FolderLockStays())
        state = REPORTING_ERROR;
    ChangeState(state);
    CKyrSmartPtr<CKyrUpdClientHandler> handler = m_params.m_handlers[static_cast<size_t>(state - 2)];
    handler->m_engine = this;
    m_events.Push(CKyrSmartPtr<IKyrEvent>(handler.Get()));
}

bool CKyrUpdClientEngine::FolderLockStays()
{
    std::string cause;
    if (m_params.m_folderLock == nullptr || KyrUpdFolderLockStays(*m_params.m_folderLock, cause))
        return true;
    SetErrorIsDetected(FILE_ERROR, cause);
    return false;
}

void CKyrUpdClientEngine::FolderLockLeft()
{
    m_storage->StopWrites();
    KYR_MONITORED_LOCK(m_lock);
    // A finished update writes nothing more; an error's own states report what they have.
    if (m_isStopping || m_state == IDLE || m_state == UPDATE_FINISHED || m_state == WAITING_CANCEL_REPLY ||
        m_state == SENDING_ERROR || m_state == REPORTING_ERROR)
        return;
    (void)FolderLockStays();
}

void CKyrUpdClientEngine::ResetForReconnect()
{
    m_nodeUs = static_cast<IKyrUpdNodeUs*>(nullptr);
    m_storage->ResetForReconnect();
    m_p2pDb->ResetForReconnect();
    m_lowLevel.Reset();
    m_stat.ResetForReconnect();
    m_stopEvent->Reset();
    m_cancelReplyEvent->Reset();
    m_dumpsReplyEvent->Reset();
    NoteServerActivity();
}

bool CKyrUpdClientEngine::SetErrorIsDetected(int error, const std::string& cause)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    if (m_errorIsDetected)
        return false;
    m_errorIsDetected = true;
    m_error = error;
    m_errorCause = cause;
    if (cause.empty())
        ENGINE_LOG(KYR_LOG_WARNING, "Error is detected, state: %s, error: %s", GetStateName(m_state), GetErrorName(error));
    else
        ENGINE_LOG(KYR_LOG_WARNING, "Error is detected, state: %s, error: %s, cause: %s", GetStateName(m_state),
                   GetErrorName(error), cause.c_str());
    m_stopEvent->Set();
    // No handler of the engine runs any more in this state, so nothing else would route the error.
    if (m_state == UPDATE_FINISHED)
        GoToState(REPORTING_ERROR);
    return true;
}

void CKyrUpdClientEngine::SetNodeUs(IKyrUpdNodeUs* node)
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    if (!m_nodeUs.IsExpired()) {
        KyrAssert(m_nodeUs == NULL);
        return;
    }
    m_nodeUs = node;
}

CKyrSmartPtr<IKyrUpdNodeUs> CKyrUpdClientEngine::GetNodeUs()
{
    KYR_CHECKPOINT();
    KYR_MONITORED_LOCK(m_lock);
    return m_nodeUs.Lock();
}

void CKyrUpdClientEngine::CollectUpdaterInfo(CKyrRpcArgs::CUsUpdaterInfo& info)
{
    KYR_CHECKPOINT();
    if (CKyrSmartPtr<IKyrUpdNodeUs> node = GetNodeUs()) {
        std::wstring description;
        std::wstring friendlyName;
        int ifType = 0;
        std::string localIp;
        if (node->GetConnectionInfo(description, friendlyName, ifType, localIp)) {
            info.m_adapterDescription = description;
            info.m_adapterFriendlyName = friendlyName;
            info.m_adapterIfType = ifType;
            info.m_localIp = localIp;
        }
    }
    info.m_blocksRecvFromUs = m_storage->GetBlocksRecvFromUs();
    info.m_blocksRecvFromPeers = m_storage->GetBlocksRecvFromPeers();
    info.m_blocksSentToPeers = m_storage->GetBlocksSentToPeers();
    m_stat.CollectUpdaterInfo(info);
}

void CKyrUpdClientEngine::RouteSuccess()
{
    switch (m_state) {
    case RESTARTING:
    case UPDATE_FINISHED:
    case REPORTING_ERROR:
        return; // the run has ended
    case LOADING_BUILD_INFO:
        GoToState(CONNECTING_TO_US);
        return;
    case CONNECTING_TO_US:
        if (m_params.m_fastLoginMode)
            GoToState(UPDATE_FINISHED);
        else if (LoginKind(m_params) == 2)
            GoToState(LOW_LEVEL_UPDATE);
        else
            GoToState(DOWNLOADING_INFO);
        return;
    case LOW_LEVEL_UPDATE:
        GoToState(RESTARTING);
        return;
    case DOWNLOADING_INFO:
        m_buildInfoHasCome = true;
        GoToState(m_storage->CanSkipFileCheck() ? CHECKING_FILES_APPS : CHECKING_FILES_UPDATER);
        return;
    case CHECKING_FILES_UPDATER:
        if (!m_storage->IsAnyFileChanged(true))
            GoToState(CHECKING_FILES_APPS);
        else if (m_storage->GetNumberOfMissingBlocks() != 0)
            GoToState(DOWNLOADING_FILES_UPDATER);
        else
            GoToState(REPLACING_FILES_UPDATER);
        return;
    case DOWNLOADING_FILES_UPDATER:
        GoToState(REPLACING_FILES_UPDATER);
        return;
    case REPLACING_FILES_UPDATER:
        GoToState(RESTARTING);
        return;
    case CHECKING_FILES_APPS:
        if (!m_storage->IsAnyFileChanged(false))
            GoToState(INSTALLING_REDIST);
        else if (m_storage->GetNumberOfMissingBlocks() != 0)
            GoToState(DOWNLOADING_FILES_APPS);
        else
            GoToState(REPLACING_FILES_APPS);
        return;
    case DOWNLOADING_FILES_APPS:
        ENGINE_LOG(KYR_LOG_LINE,
                   "Files are downloaded. blocksRecvFromUs: %i, blocksRecvFromPeers: %i, blocksSentToPeers: %i",
                   m_storage->GetBlocksRecvFromUs(), m_storage->GetBlocksRecvFromPeers(),
                   m_storage->GetBlocksSentToPeers());
        GoToState(REPLACING_FILES_APPS);
        return;
    case REPLACING_FILES_APPS:
        GoToState(INSTALLING_REDIST);
        return;
    case INSTALLING_REDIST:
        GoToState(DELETING_UNKNOWN_FILES);
        return;
    case DELETING_UNKNOWN_FILES:
        GoToState(SENDING_DUMPS);
        return;
    case SENDING_DUMPS:
        GoToState(UPDATE_FINISHED);
        return;
    default:
        // IDLE, STARTING_UPDATE, WAITING_CANCEL_REPLY, SENDING_ERROR: no handler ends these without
        // an error.
        ENGINE_LOG(KYR_LOG_WARNING, "Unexpected state is finished: %i", m_state);
        SetErrorIsDetected(UNKNOWN_ERROR);
        GoToState(REPORTING_ERROR);
        return;
    }
}

bool CKyrUpdClientEngine::MayReconnect(int error)
{
    const int64_t progress = static_cast<int64_t>(m_storage->GetBlocksRecvFromUs()) +
                             m_storage->GetBlocksRecvFromPeers() + (m_buildInfoHasCome ? 1 : 0);
    if (progress != m_progressAtReconnect) {
        m_progressAtReconnect = progress;
        m_reconnectsWithoutProgress = 0;
    }
    if (m_reconnectsWithoutProgress >= m_params.m_maxReconnectsWithoutProgress) {
        ENGINE_LOG(KYR_LOG_WARNING,
                   "Connection is not made again: %i reconnects in a row brought neither the build info nor a "
                   "block (limit %i), last error: %s",
                   m_reconnectsWithoutProgress, m_params.m_maxReconnectsWithoutProgress, GetErrorName(error));
        return false;
    }
    ++m_reconnectsWithoutProgress;
    return true;
}

void CKyrUpdClientEngine::ConnectAgain(bool attempt)
{
    CloseNetwork();
    KYR_MONITORED_LOCK(m_lock);
    m_errorIsDetected = false;
    const std::string cause = m_errorCause.empty() ? std::string(GetErrorName(m_error)) : m_errorCause;
    m_connectAttemptLost = attempt;
    bool follows = true;
    if (attempt) {
        ++m_attempt.m_lost;
        m_attempt.m_lastLoss = cause;
        m_attempt.m_lostAt = KyrNow();
        // A pause from the loss, as between refused attempts, doubled with every further loss (a
        // server that drops every connection costs few attempts and log lines in a long time-out;
        // one that is back soon is soon reached), never a tight loop, never a server long back
        // unnoticed.
        const double configured = m_params.m_usCfg.m_fConnectionPause;
        double pause = configured > kMinAttemptPause ? configured : kMinAttemptPause;
        for (int lost = 1; lost < m_attempt.m_lost && pause < kMaxAttemptPause; ++lost)
            pause *= 2.0;
        pause = std::min(pause, kMaxAttemptPause);
        m_attempt.m_resumeAt = m_attempt.m_lostAt + pause;
        m_attempt.m_follows =
            m_params.m_connectionTimeout <= 0 || m_attempt.m_resumeAt - m_attempt.m_since <= m_params.m_connectionTimeout;
        follows = m_attempt.m_follows;
    }
    // Counted (and told) only as a connection that is made again: after the last loss within the
    // time-out the handler only waits for it.
    if (follows) {
        ++m_connectionLosses;
        m_lastLossCause = cause;
    }
    ResetForReconnect();
    GoToState(CONNECTING_TO_US);
}

void CKyrUpdClientEngine::HandlerIsFinished()
{
    KYR_CHECKPOINT();
    if (IKyrEnv* env = KyrEnv())
        env->LockMonCheckLocks();

    int state;
    int error;
    {
        KYR_MONITORED_LOCK(m_lock);
        if (m_isStopping)
            return;
        if (!m_errorIsDetected) {
            RouteSuccess();
            return;
        }
        // REPORTING_ERROR ends the run like UPDATE_FINISHED: its handler always ends with the error
        // still recorded, and routing it again would run the error handler without end.
        if (m_state == REPORTING_ERROR)
            return;
        state = m_state;
        error = m_error;
    }

    // Cancel during a download: tell the server and wait for its reply.
    if (IsDownloadState(state) && error == CANCELLED) {
        CKyrSmartPtr<IKyrUpdNodeUs> node = GetNodeUs();
        if (node && node->CancelDownload()) {
            KYR_MONITORED_LOCK(m_lock);
            GoToState(WAITING_CANCEL_REPLY);
            return;
        }
    }

    const bool lost = error == DISCONNECTED || error == DISCONNECTED_PROT;
    // A connection lost while it was being made (a server that restarts, a listener that takes the
    // connection and closes it) is one failed attempt, as a refused one is: ConnectToUs tries again
    // until its time-out. Not once the launcher's own files have come with a low-level login.
    if (state == CONNECTING_TO_US && lost && !m_lowLevel.IsReceived()) {
        ConnectAgain(true);
        return;
    }

    // A connection lost during a download is made again; the storage keeps what it can. A server
    // that loses every connection before anything comes of it ends the run with that error.
    bool reconnect = false;
    if (IsDownloadState(state) && m_params.m_reconnectOnDisconnect && lost) {
        KYR_MONITORED_LOCK(m_lock);
        reconnect = MayReconnect(error);
    }
    if (reconnect) {
        ConnectAgain(false);
        return;
    }

    KYR_MONITORED_LOCK(m_lock);
    GoToState(IsReportingState(state) && IsReportedError(error) ? SENDING_ERROR : REPORTING_ERROR);
}
