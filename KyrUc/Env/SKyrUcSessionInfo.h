#pragma once
// SKyrUcSessionInfo: the logged-in session of the launcher: the session id, the update server's
// host and port, the game-master IV and key, the update server's public key and the login type.
// Empty in a normal start, handed over through the pipe to a restarted copy, filled by a login
// otherwise. A plain record; its owner's thread reads and writes it.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"

// The hand-over record's fixed fields (CKyrPakPipeUc): the host, the game-master IV and key hold
// this many bytes, the update server's public key KYR_PAK_PIPE_MAX_PUBRSA_SIZE. Old and new copies
// of the launcher read the record alike, so a session that does not fit is refused at its login.
constexpr int KYR_PAK_PIPE_MAX_DATA_SIZE = 64;
constexpr int KYR_PAK_PIPE_MAX_PUBRSA_SIZE = 512;

struct SKyrUcSessionInfo
{
    int64_t m_sessionId = 0;
    std::string m_usHost;
    int32_t m_usPort = 0;
    std::vector<unsigned char> m_gmIv;
    std::vector<unsigned char> m_gmKey;
    std::vector<unsigned char> m_usRsaPublicKey;
    int32_t m_loginType = 0;
    // The port as a login reply gave it, when it came from one: refusals name it as given (a port of
    // 4294967297 is not 2147483647). Not handed over.
    std::string m_usPortText;

    // The session a status-0 login reply carries (its login type stays 0).
    static SKyrUcSessionInfo FromLoginReply(const SKyrLoginReply& reply)
    {
        SKyrUcSessionInfo session;
        session.m_sessionId = reply.m_sessionId;
        session.m_usHost = reply.m_host;
        session.m_usPort = reply.m_port;
        session.m_usPortText = reply.m_portText;
        session.m_usRsaPublicKey = reply.m_publicKey;
        session.m_gmIv = reply.m_iv;
        session.m_gmKey = reply.m_key;
        return session;
    }

    // What the launcher needs to update with the session (a restarted copy to skip the login, a
    // login reply to be accepted): a session id, a host, a port from 1 to 65535, the update
    // server's key that checks the build information, and fields that fit the hand-over record.
    bool IsComplete() const { return GetIncompleteness().empty(); }
    // What the session lacks for that, in words ("" when complete).
    std::string GetIncompleteness() const
    {
        if (m_sessionId == 0)
            return "it has no session id";
        if (m_usHost.empty())
            return "it names no update server";
        if (m_usPort < 1 || m_usPort > 65535)
            return "its port " + PortAsGiven() + " is outside 1..65535";
        if (m_usRsaPublicKey.empty())
            return "it names no key of the update server";
        return GetMisfit();
    }
    // The fields of the hand-over record, in the order they are checked.
    enum EField : int { FIELD_NONE = 0, FIELD_HOST, FIELD_GM_IV, FIELD_GM_KEY, FIELD_US_KEY };
    // The first field that does not fit the hand-over record (FIELD_NONE when all fit): the
    // launcher's own update would hand the session to its restarted copy and could not.
    int GetMisfitField() const
    {
        if (m_usHost.size() > KYR_PAK_PIPE_MAX_DATA_SIZE)
            return FIELD_HOST;
        if (m_gmIv.size() > KYR_PAK_PIPE_MAX_DATA_SIZE)
            return FIELD_GM_IV;
        if (m_gmKey.size() > KYR_PAK_PIPE_MAX_DATA_SIZE)
            return FIELD_GM_KEY;
        if (m_usRsaPublicKey.size() > KYR_PAK_PIPE_MAX_PUBRSA_SIZE)
            return FIELD_US_KEY;
        return FIELD_NONE;
    }
    // That field in words ("" when all fit).
    std::string GetMisfit() const
    {
        auto over = [](const char* what, size_t size, int limit) {
            return what + std::string(" has ") + std::to_string(size) + " bytes, more than the " +
                   std::to_string(limit) + " the restarted launcher can be handed";
        };
        switch (GetMisfitField()) {
        case FIELD_HOST:
            return over("its update server's host name", m_usHost.size(), KYR_PAK_PIPE_MAX_DATA_SIZE);
        case FIELD_GM_IV:
            return over("its game-master IV", m_gmIv.size(), KYR_PAK_PIPE_MAX_DATA_SIZE);
        case FIELD_GM_KEY:
            return over("its game-master key", m_gmKey.size(), KYR_PAK_PIPE_MAX_DATA_SIZE);
        case FIELD_US_KEY:
            return over("its update server's key", m_usRsaPublicKey.size(), KYR_PAK_PIPE_MAX_PUBRSA_SIZE);
        default:
            return std::string();
        }
    }

private:
    // The reply's text of the port, cut to a length a line can carry and with anything but printable
    // ASCII shown as '?' (it comes from a page); the number without one.
    std::string PortAsGiven() const
    {
        constexpr size_t kMaxShown = 24;
        if (m_usPortText.empty())
            return std::to_string(m_usPort);
        std::string shown = m_usPortText.substr(0, kMaxShown);
        for (char& c : shown) {
            if (c < 0x20 || c > 0x7e)
                c = '?';
        }
        return m_usPortText.size() > kMaxShown ? shown + "..." : shown;
    }
};

// The line both shells show for a login reply they refuse, with the cause in words.
inline std::string KyrUcLoginRefusalText(const std::string& cause) { return "The login reply is refused: " + cause + "."; }
