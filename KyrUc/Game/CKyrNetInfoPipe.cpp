/*
 * Hands the game one network information message over a named pipe. Create must succeed first: it
 * makes the pipe and starts an accept that signals m_event, and only then is m_created set.
 * SendAndWait refuses to run without that flag, fills a message and leaves the connecting, sending
 * and waiting to KyrUcServePipeMessage.
 */
#include "KyrUc/Game/CKyrNetInfoPipe.h"

#include "KyrUc/Game/CKyrNetInfoPipeMessage.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/IKyrLog.h"

CKyrNetInfoPipe::CKyrNetInfoPipe() : m_pipe(new CKyrMtPipe()), m_event(new CKyrMtEvent(true)) {}

bool CKyrNetInfoPipe::Create()
{
    if (!m_pipe->Create(KYR_NI_PIPE_NAME, KYR_PAK_PIPE_UC_TIMEOUT) || !m_pipe->BeginAccept(*m_event))
        return false;
    m_created = true;
    return true;
}

bool CKyrNetInfoPipe::SendAndWait(CKyrNetInfoPipe& pipe, int64_t sessionId, int rcPort, const std::string& rcHost,
                                  int ssPort, const std::string& ssHost, int csPort, const std::string& csHost,
                                  CKyrMtProcess* game, int loginType, const std::string& region, bool steam,
                                  const SKyrUcGamePipeWaits& waits)
{
    if (!pipe.m_created)
        return false;
    // A null game skips this check; a game that has already ended is refused before any message is
    // built.
    if (game != nullptr && !game->IsRunning()) {
        KYR_LOG(KYR_LOG_ERROR, "CKyrNetInfoPipe:: The game has ended");
        return false;
    }
    CKyrNetInfoPipeMessage msg;
    msg.SetSessionId(sessionId);
    msg.SetRC(rcHost, rcPort);
    msg.SetSS(ssHost, ssPort);
    msg.SetCS(csHost, csPort);
    msg.SetLoginType(loginType);
    msg.SetRegion(region);
    msg.SetSteam(steam);
    msg.SetTjcPort(0);
    // The callback holds msg by reference, so it must not outlive this call.
    return KyrUcServePipeMessage(*pipe.m_pipe, *pipe.m_event, game, KYR_NI_PIPE_NAME, msg.GetBytes(),
                                 KYR_NI_PIPE_MSG_SIZE, waits.m_netInfo, waits.m_netInfoAnswer,
                                 [&msg] { msg.Log("Send Pipe:"); });
}
