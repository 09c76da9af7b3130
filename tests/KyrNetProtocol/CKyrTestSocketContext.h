#pragma once
// CKyrTestSocketContext: a socket context for the packet code's tests and fuzz targets. Its state,
// router node and container settings are set by the test; state changes follow the transport's rules
// for the three setters the packet readers call; every send is recorded (and may be made to fail).
// One thread.

#include <string>
#include <vector>

#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/KyrSocketState.h"

class CKyrTestSocketContext : public IKyrSocketContextForPackets
{
public:
    struct SSent
    {
        std::vector<char> data;
        std::vector<int> dstNodes;
        int packetCount;
    };

    explicit CKyrTestSocketContext(int state = SOCKST_CONNECT, const SKyrWireCfg& cfg = SKyrWireCfg())
        : m_state(state), m_cfg(cfg)
    {
    }
    virtual ~CKyrTestSocketContext() = default;

    int GetState() override { return m_state; }
    bool HasRouterNode() override { return m_hasRouterNode; }
    std::string GetLogName() override { return "<sock #7 test>"; }

    void SetRequestedDns() override
    {
        ++m_requestedDns;
        if (m_state == SOCKST_NEW)
            m_state = SOCKST_REQUESTED_DNS;
    }
    void SetOldUcIsUpdating() override
    {
        ++m_oldUcUpdating;
        if (m_state == SOCKST_NEW)
            m_state = SOCKST_OLD_UC_UPDATING;
    }
    void SetProtocolIsCorrupted() override
    {
        ++m_corrupted;
        const bool server = m_state == SOCKST_CONNECT || m_state == SOCKST_ACCEPT || m_state == SOCKST_CORRUPTED_PROTOCOL_SV;
        m_state = server ? SOCKST_CORRUPTED_PROTOCOL_SV : SOCKST_CORRUPTED_PROTOCOL_CL;
    }

    bool GetWireCfg(SKyrWireCfg& cfg) override
    {
        if (!m_hasContainer)
            return false;
        cfg = m_cfg;
        return true;
    }

    bool Send(const void* data, int size, const std::vector<int>& dstNodes, int packetCount) override
    {
        const char* bytes = static_cast<const char*>(data);
        m_sent.push_back({std::vector<char>(bytes, bytes + (size > 0 ? size : 0)), dstNodes, packetCount});
        return m_sendResult;
    }
    bool Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount) override
    {
        m_sent.push_back({std::move(data), dstNodes, packetCount});
        data.clear();
        return m_sendResult;
    }

    // Set by the test.
    int m_state;
    SKyrWireCfg m_cfg;
    bool m_hasRouterNode = false;
    bool m_hasContainer = true;
    bool m_sendResult = true;

    // Recorded.
    int m_requestedDns = 0;
    int m_oldUcUpdating = 0;
    int m_corrupted = 0;
    std::vector<SSent> m_sent;
};
