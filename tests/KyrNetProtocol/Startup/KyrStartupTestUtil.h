#pragma once
// Helpers of the start-up step tests: a client container of the router fixture that runs its own
// start-up steps, and control frames as a server writes them.

#include "tests/KyrNetProtocol/Router/KyrRouterTestFixture.h"

// A control packet with the body's type, written the way the packet writers do.
inline std::vector<char> ControlFrame(SKyrRouterPacketBody body)
{
    return WriteFrame([&](CKyrSerializer::IDestination& writer) {
        CKyrRawPacket::CSerializerRouter serializer(nullptr, &writer);
        CKyrRawPacket header{SKyrWireCfg()};
        header.m_packetType = body.m_packetType;
        return KyrSerializeRouterPacketBody(body, serializer) && header.WriteIntoReserved(writer, serializer.GetByteCount());
    });
}

inline std::vector<char> ControlFrame(int packetType, int int0 = KYR_DNS_NONE, std::vector<char> data = {})
{
    SKyrRouterPacketBody body;
    body.m_packetType = packetType;
    body.m_int0 = int0;
    body.m_data = std::move(data);
    return ControlFrame(body);
}

// A client container whose router runs the real step of its login type on each server socket.
class StartupFixture : public RouterFixture
{
protected:
    void StartClient(int loginType)
    {
        m_cfg.m_iLoginType = loginType;
        InitContainer(false, 4, false);
        m_container->m_realSteps = true;
    }
    // A new server connection with a new step (its Start has run).
    SPair Connect()
    {
        SPair up = MakePair(true);
        Router()->SetServerSocket(up.near);
        return up;
    }
    template <class TStep> TStep* Step() { return dynamic_cast<TStep*>(m_container->m_lastStep.Get()); }
    std::vector<std::string>& Results() { return m_container->m_results; }
};
