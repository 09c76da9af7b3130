// Fuzz target: the session record a restarted launcher reads from its pipe. Input shorter than a
// record is zero-padded, longer input is cut. A record that reads must give fields within their
// limits and write back to the same bytes wherever the fields reach.

#include <cstdlib>
#include <cstring>

#include "KyrUc/Game/CKyrPakPipeUc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    unsigned char msg[KYR_PAK_PIPE_MSG_SIZE] = {};
    memcpy(msg, data, size < sizeof(msg) ? size : sizeof(msg));
    SKyrUcSessionInfo session;
    if (!KyrPakPipeReadMsg(msg, session)) {
        if (session.m_sessionId != 0 || !session.m_usHost.empty() || !session.m_usRsaPublicKey.empty())
            abort();
        return 0;
    }
    if (session.m_usHost.size() > KYR_PAK_PIPE_MAX_DATA_SIZE || session.m_gmIv.size() > KYR_PAK_PIPE_MAX_DATA_SIZE ||
        session.m_gmKey.size() > KYR_PAK_PIPE_MAX_DATA_SIZE ||
        session.m_usRsaPublicKey.size() > KYR_PAK_PIPE_MAX_PUBRSA_SIZE)
        abort();
    unsigned char again[KYR_PAK_PIPE_MSG_SIZE];
    KyrPakPipeWriteMsg(session, again);
    SKyrUcSessionInfo reread;
    if (!KyrPakPipeReadMsg(again, reread) || reread.m_usHost != session.m_usHost || reread.m_gmKey != session.m_gmKey ||
        reread.m_usRsaPublicKey != session.m_usRsaPublicKey || reread.m_sessionId != session.m_sessionId)
        abort();
    return 0;
}
