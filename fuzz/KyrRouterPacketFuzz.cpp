// Fuzz target: control packets read from a stream on a socket in any state, on servers of each kind.
// A body that is accepted must write back and read back to the same fields.

#include <cstdlib>

#include "KyrNetProtocol/CKyrSecurityPackets.h"
#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrRouterPacketReader.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"

namespace {

bool SameFields(const SKyrRouterPacketBody& a, const SKyrRouterPacketBody& b)
{
    return a.m_int0 == b.m_int0 && a.m_int1 == b.m_int1 && a.m_int2 == b.m_int2 && a.m_int64a == b.m_int64a &&
           a.m_int64b == b.m_int64b && a.m_text == b.m_text && a.m_userName == b.m_userName && a.m_data == b.m_data &&
           a.m_packetType == b.m_packetType;
}

// Writes the body with the serializer of its type and reads it back.
void CheckRoundTrip(const SKyrRouterPacketBody& body)
{
    const bool upd = body.m_packetType == KYR_PACK_UPD_GET_REPLY;
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    SKyrRouterPacketBody copy = body;
    bool written;
    if (upd) {
        CKyrSecurityPackets::CSerializerUpdItem out(nullptr, writer);
        written = KyrSerializeRouterPacketBody(copy, out);
    } else {
        CKyrRawPacket::CSerializerRouter out(nullptr, writer);
        written = KyrSerializeRouterPacketBody(copy, out);
    }
    if (!written)
        abort();
    std::vector<char> bytes(static_cast<size_t>(writer->GetSize()));
    if (!bytes.empty())
        writer->CopyTo(bytes.data(), writer->GetSize());
    CKyrSerMemReaderStatic reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.SetBlockLimit(static_cast<int>(bytes.size()));
    SKyrRouterPacketBody back;
    back.m_packetType = body.m_packetType;
    bool read;
    if (upd) {
        CKyrSecurityPackets::CSerializerUpdItem in(&reader, nullptr);
        read = KyrSerializeRouterPacketBody(back, in);
    } else {
        CKyrRawPacket::CSerializerRouter in(&reader, nullptr);
        read = KyrSerializeRouterPacketBody(back, in);
    }
    if (!read || reader.GetBlockLimit() != 0 || !SameFields(body, back))
        abort();
}

class CControlHandler : public IKyrFrameHandler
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
        CheckRoundTrip(body);
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kStates[] = {SOCKST_CONNECT, SOCKST_ACCEPT, SOCKST_NEW, SOCKST_READY_TRUSTED,
                                  SOCKST_READY_UNTRUSTED, SOCKST_DELAYED_DISCONNECTION, SOCKST_AUTH_RECEIVED_HELLO,
                                  SOCKST_OLD_UC_FINISHED};
    static const int kNodeTypes[] = {0, 5, 7, 4};
    CKyrTestSocketContext socket(kStates[data[0] & 7]);
    socket.m_hasRouterNode = (data[0] & 8) != 0;
    socket.m_cfg.m_iMyNodeType = kNodeTypes[data[1] & 3];
    CKyrSerMemReaderDynamic reader;
    reader.AddData(data + 2, static_cast<int>(size - 2));
    CControlHandler handler;
    KyrCutFrames(socket, socket.m_cfg, reader, handler);
    return 0;
}
