#pragma once
// SKyrUcSessionInfo: the logged-in session of the launcher: the session id, the update server's
// host and port, the game-master IV and key, the update server's public key and the login type.
// Empty in a normal start, handed over through the pipe to a restarted copy, filled by a login
// otherwise. A plain record; its owner's thread reads and writes it.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"

struct SKyrUcSessionInfo
{
    int64_t m_sessionId = 0;
    std::string m_usHost;
    int32_t m_usPort = 0;
    std::vector<unsigned char> m_gmIv;
    std::vector<unsigned char> m_gmKey;
    std::vector<unsigned char> m_usRsaPublicKey;
    int32_t m_loginType = 0;

    // The session a status-0 login reply carries (its login type stays 0).
    static SKyrUcSessionInfo FromLoginReply(const SKyrLoginReply& reply)
    {
        SKyrUcSessionInfo session;
        session.m_sessionId = reply.m_sessionId;
        session.m_usHost = reply.m_host;
        session.m_usPort = reply.m_port;
        session.m_usRsaPublicKey = reply.m_publicKey;
        session.m_gmIv = reply.m_iv;
        session.m_gmKey = reply.m_key;
        return session;
    }

    // What the launcher needs to update with the session (a restarted copy to skip the login, a
    // login reply to be accepted): a session id, a host, a port from 1 to 65535 and the update
    // server's key that checks the build information.
    bool IsComplete() const { return GetIncompleteness().empty(); }
    // What the session lacks for that, in words ("" when complete).
    std::string GetIncompleteness() const
    {
        if (m_sessionId == 0)
            return "it has no session id";
        if (m_usHost.empty())
            return "it names no update server";
        if (m_usPort < 1 || m_usPort > 65535)
            return "its port " + std::to_string(m_usPort) + " is outside 1..65535";
        if (m_usRsaPublicKey.empty())
            return "it names no key of the update server";
        return std::string();
    }
};
