#pragma once
// Helpers of the wire-format tests: hex text, frames built with the real writers, a frame handler
// that records every frame, and builders for RPC calls and (zipped) batches.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/IKyrFrameHandler.h"
#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrRpcPacket.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"

inline std::string ToHex(const std::vector<char>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        if (!text.empty())
            text += ' ';
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

inline std::vector<char> FromHex(const std::string& text)
{
    std::vector<char> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::vector<char> Concat(std::initializer_list<std::vector<char>> parts)
{
    std::vector<char> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The bytes a writer holds, prepended header included.
inline std::vector<char> Bytes(const CKyrSerMemWriterDynamic& writer)
{
    std::vector<char> bytes(static_cast<size_t>(writer.GetSize()));
    if (!bytes.empty())
        writer.CopyTo(bytes.data(), writer.GetSize());
    return bytes;
}

// A frame made by a writer function over a growing writer with the senders' reserved header space.
inline std::vector<char> WriteFrame(const std::function<bool(CKyrSerializer::IDestination&)>& write)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    if (!write(*writer))
        return {};
    return Bytes(*writer);
}

// Packed limited 32-bit values, as the router serializer writes them.
inline std::vector<char> PackedInts(std::initializer_list<int> values)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrRawPacket::CSerializerRouter serializer(nullptr, writer);
    for (int value : values)
        serializer.Serialize(value);
    return Bytes(*writer);
}

// One RPC call: header, then the argument bytes.
inline std::vector<char> RpcCall(int classId, int proc, const std::vector<char>& args, bool shortClassId = false)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrRawPacket::CSerializerRouter serializer(nullptr, writer);
    SKyrRpcCallHeader header;
    header.m_shortClassId = shortClassId;
    header.m_classId = classId;
    header.m_proc = proc;
    KyrSerializeRpcCallHeader(header, serializer);
    std::vector<char> bytes = Bytes(*writer);
    bytes.insert(bytes.end(), args.begin(), args.end());
    return bytes;
}

// The data of an RpcBatch: each call behind its packed size.
inline std::vector<char> BatchData(const std::vector<std::vector<char>>& calls)
{
    std::vector<char> data;
    for (const auto& call : calls) {
        std::vector<char> size = PackedInts({static_cast<int>(call.size())});
        data.insert(data.end(), size.begin(), size.end());
        data.insert(data.end(), call.begin(), call.end());
    }
    return data;
}

inline std::vector<char> Zip(const std::vector<char>& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<char> zipped(size);
    compress(reinterpret_cast<Bytef*>(zipped.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
             static_cast<uLong>(data.size()));
    zipped.resize(size);
    return zipped;
}

// A frame with the given header and data, written the way a sender does it.
inline std::vector<char> FrameOf(CKyrRawPacket header, const std::vector<char>& data)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    if (!data.empty())
        writer->Write(data.data(), static_cast<int>(data.size()));
    if (!header.WriteIntoReserved(*writer))
        return {};
    return Bytes(*writer);
}

inline std::vector<char> RpcFrame(int dst, int src, const std::vector<char>& call)
{
    CKyrRawPacket header{SKyrWireCfg()};
    header.SetRpc(dst, src);
    return FrameOf(header, call);
}

inline std::vector<char> BatchFrame(int dst, int src, const std::vector<char>& data)
{
    CKyrRawPacket header{SKyrWireCfg()};
    header.m_packetType = KYR_PACK_RPC_BATCH;
    header.m_dstDns = dst;
    header.m_srcDns = src;
    return FrameOf(header, data);
}

inline std::vector<char> ZippedBatchFrame(int dst, int src, const std::vector<char>& data, int announcedSize = -1)
{
    CKyrRawPacket header{SKyrWireCfg()};
    header.m_packetType = KYR_PACK_RPC_BATCH_ZIPPED;
    header.m_dstDns = dst;
    header.m_srcDns = src;
    header.m_uncompressedSize = announcedSize >= 0 ? announcedSize : static_cast<int>(data.size());
    return FrameOf(header, Zip(data));
}

// Records every frame the cutter delivers: the header and the frame's data, read to its end.
class CKyrRecordingFrameHandler : public IKyrFrameHandler
{
public:
    struct SFrame
    {
        std::string log;
        std::vector<char> data;
        bool operator==(const SFrame& other) const = default;
    };

    bool OnFrame(IKyrSocketContextForPackets& socket, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                 CKyrRawPacket::CSerializerRouter& serializer) override
    {
        SFrame frame{packet.ToLogString(), std::vector<char>(static_cast<size_t>(reader.GetBlockLimit()))};
        if (!frame.data.empty() && !reader.Read(frame.data.data(), static_cast<int>(frame.data.size())))
            return false;
        m_frames.push_back(frame);
        return m_result;
    }
    void OnInvalidFrame(IKyrSocketContextForPackets& socket, const CKyrRawPacket& packet) override { ++m_invalid; }

    std::vector<SFrame> m_frames;
    int m_invalid = 0;
    bool m_result = true;
};
