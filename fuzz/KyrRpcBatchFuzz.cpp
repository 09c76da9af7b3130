// Fuzz target: single calls, batches and zipped batches from a server's stream, each call's header read
// with 6- or 7-bit class ids and its arguments read, skipped or refused as the input decides. A call
// header that reads must write back to the same ids.

#include <cstdlib>

#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrRpcBatch.h"
#include "KyrNetProtocol/KyrRpcPacket.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"

namespace {

void CheckHeaderRoundTrip(const SKyrRpcCallHeader& header)
{
    // A single-procedure class may read a procedure bit that no writer sets.
    if (header.m_proc >= (1 << KyrGetRpcProcBits(header.m_classId)))
        return;
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrRawPacket::CSerializerRouter out(nullptr, writer);
    SKyrRpcCallHeader copy = header;
    if (!KyrSerializeRpcCallHeader(copy, out))
        abort();
    std::vector<char> bytes(static_cast<size_t>(writer->GetSize()));
    writer->CopyTo(bytes.data(), writer->GetSize());
    CKyrSerMemReaderStatic reader(bytes.data(), static_cast<int>(bytes.size()));
    CKyrRawPacket::CSerializerRouter in(&reader, nullptr);
    SKyrRpcCallHeader back;
    back.m_shortClassId = header.m_shortClassId;
    if (!KyrSerializeRpcCallHeader(back, in) || back.m_classId != header.m_classId || back.m_proc != header.m_proc ||
        reader.GetAvailableSize() != 0)
        abort();
}

class CBatchHandler : public IKyrFrameHandler
{
public:
    CBatchHandler(bool shortClassId, uint8_t policy) : m_shortClassId(shortClassId), m_policy(policy) {}

    bool OnCall(CKyrSerMemReader& reader, CKyrRawPacket::CSerializerRouter& serializer)
    {
        SKyrRpcCallHeader header;
        header.m_shortClassId = m_shortClassId;
        if (!KyrSerializeRpcCallHeader(header, serializer))
            return (m_policy & 1) != 0 && reader.SkipToBlockEnd();
        CheckHeaderRoundTrip(header);
        m_policy = static_cast<uint8_t>(m_policy * 37 + 11);
        switch (m_policy % 3) {
        case 0:
            return false;
        case 1:
            return reader.SkipToBlockEnd();
        default: {
            const int left = reader.GetBlockLimit();
            std::vector<char> args(static_cast<size_t>(left));
            return left == 0 || reader.Read(args.data(), left);
        }
        }
    }

    bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                 CKyrRawPacket::CSerializerRouter& serializer) override
    {
        auto onCall = [this](CKyrSerMemReader& r, CKyrRawPacket::CSerializerRouter& s) { return OnCall(r, s); };
        if (packet.m_packetType == KYR_PACK_RPC_BATCH_ZIPPED)
            return KyrWalkZippedRpcBatch(packet, reader, onCall);
        if (packet.m_packetType == KYR_PACK_RPC_BATCH)
            return KyrWalkRpcBatch(reader, onCall);
        if (packet.m_isRpc)
            return OnCall(reader, serializer) && (!reader.IsBlockLimitSet() || reader.SkipToBlockEnd());
        return reader.SkipToBlockEnd();
    }

private:
    bool m_shortClassId;
    uint8_t m_policy;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    CKyrTestSocketContext socket(SOCKST_CONNECT);
    socket.m_hasRouterNode = true;
    CKyrSerMemReaderDynamic reader;
    reader.AddData(data + 1, static_cast<int>(size - 1));
    CBatchHandler handler((data[0] & 1) != 0, static_cast<uint8_t>(data[0] >> 1));
    KyrCutFrames(socket, socket.m_cfg, reader, handler);
    return 0;
}
