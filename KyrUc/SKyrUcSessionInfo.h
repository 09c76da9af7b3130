#pragma once
// SKyrUcSessionInfo: the logged-in session of the launcher: the session id, the update server's
// host and port, the game-master IV and key, the update server's public key and the login type.
// Empty in a normal start, handed over through the pipe to a restarted copy, filled by a login
// otherwise. A plain record; its owner's thread reads and writes it.

#include <cstdint>
#include <string>
#include <vector>

struct SKyrUcSessionInfo
{
    int64_t m_sessionId = 0;
    std::string m_usHost;
    int32_t m_usPort = 0;
    std::vector<unsigned char> m_gmIv;
    std::vector<unsigned char> m_gmKey;
    std::vector<unsigned char> m_usRsaPublicKey;
    int32_t m_loginType = 0;

    // What a restarted copy needs to skip the login: a session id, a host, a port and the key that
    // checks the build information.
    bool IsComplete() const { return m_sessionId != 0 && !m_usHost.empty() && m_usPort > 0 && !m_usRsaPublicKey.empty(); }
};
