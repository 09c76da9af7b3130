// The wire formats on the real socket context: control packets sent through a context arrive whole at
// the peer, where the frame cutter and the packet reader change the peer context's state; a client's
// corrupt frame gets its connection closed as protocol-corrupted.

#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "KyrNetProtocol/KyrRouterPacketReader.h"
#include "tests/KyrNetProtocol/Transport/KyrTransportTestFixture.h"

namespace {

// Reads every control packet of the frames it is given; RPC frames are skipped.
class CControlPackets : public IKyrFrameHandler
{
public:
    bool OnFrame(IKyrSocketContextForPackets& socket, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                 CKyrRawPacket::CSerializerRouter& serializer) override
    {
        if (packet.IsRpc())
            return reader.SkipToBlockEnd();
        SKyrRouterPacketBody body;
        if (!KyrReadRouterPacket(socket, reader, serializer, packet, body))
            return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bodies.push_back(body);
        return true;
    }

    std::vector<SKyrRouterPacketBody> Bodies()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bodies;
    }

private:
    std::mutex m_mutex;
    std::vector<SKyrRouterPacketBody> m_bodies;
};

class WireOnTransportTest : public TransportTest
{
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        m_owner.Router().SetOnReceive([this](CKyrSocketContext* context) {
            SKyrWireCfg wire;
            return context->GetWireCfg(wire) && KyrCutFrames(*context, wire, context->GetRecvBuffer(), m_packets);
        });
    }

    CControlPackets m_packets;
};

TEST_F(WireOnTransportTest, ANodeAddressRequestMovesTheServersContextToRequestedDns)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    ASSERT_TRUE(KyrSendRequestDns(*m_client, 4, 77));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    auto bodies = m_packets.Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].m_packetType, KYR_PACK_INIT);
    EXPECT_EQ(bodies[0].m_int64a, 77);
    EXPECT_EQ(m_server->GetState(), SOCKST_REQUESTED_DNS);

    // The reply goes the other way and is read on our server connection.
    ASSERT_TRUE(KyrSendReplyDns(*m_server, 12, 0, 4, -1));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    bodies = m_packets.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1].m_int0, 12);
    EXPECT_TRUE(m_owner.Router().Closed().empty());
}

TEST_F(WireOnTransportTest, AClientsOversizeFrameClosesItsConnectionAsProtocolCorrupted)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    // A packed length prefix of 4000 bytes: over the 1024 a client without a node may send.
    std::vector<char> frame(64, 0);
    frame[0] = static_cast<char>((4000 << 2 | 1) & 0xff);
    frame[1] = static_cast<char>((4000 << 2 | 1) >> 8);
    ASSERT_TRUE(m_client->Send(frame, {}, 1));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    EXPECT_EQ(m_server->GetState(), SOCKST_CORRUPTED_PROTOCOL_CL);
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].context, m_server.Get());
    EXPECT_EQ(closed[0].reason, KYR_DR_PROTOCOL_CORRUPTED);
}

} // namespace
