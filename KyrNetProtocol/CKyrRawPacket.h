#pragma once
// CKyrRawPacket: the header of one frame of the router protocol. A frame is a packed length prefix
// (header plus data), one to four packed header integers and the data: a control packet body, one
// RPC call, or a batch of calls. Receiving, OnDataReceived cuts the next frame out of a socket's
// receive reader, checks its size against the container's limits, waits for all its bytes and reads
// its header; the reader is then limited to the frame's data. Sending, the header is written into the
// space a writer reserved in front of data already serialized, so the data is never copied.
//
// A short-lived value, one per received or sent frame, used by one thread. No lock, no shared state.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/KyrPacketTypes.h"
#include "KyrNetProtocol/SKyrWireCfg.h"
#include "Utils/Serializers/CKyrSerMemReader.h"
#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

class CKyrRawPacket
{
public:
    // The login challenge: 20 random bytes.
    static const int AUTH_RANDOM_CHALLENGE_SIZE = 20;
    // Bytes a sender reserves in front of the data for prefix and header.
    static const int RESERVED_HEADER_SIZE = 32;
    // The most that prefix and header take together (4 + 4 x 4 bytes).
    static const int MAX_PREFIX_AND_HEADER_SIZE = 20;
    // The frame length the bytes "GET " give when read as a prefix: a web client knocking.
    static const int HTTP_GET_SIZE = 0x08151151;
    // The frame limit of the server socket of a container that fetches the signed update list.
    static const int UPDATE_LIST_MAX_SIZE = 0x1E00000;

    // The serializer of every frame, header and control body: 32-bit integers in the limited packed
    // form, 64-bit in the full form, at most 1024 elements per string or byte vector and 100 records
    // per list. warn raises the level of bad-input lines (data from servers).
    class CSerializerRouter : public CKyrSerializerPacked
    {
    public:
        static const int MAX_ITEMS_FUNDAMENTAL = 1024;
        static const int MAX_ITEMS_DERIVED = 100;
        CSerializerRouter(ISource* source, IDestination* destination, bool warn = false);
    };

    // A header as it starts before reading: no type, no addresses, sizes 0.
    explicit CKyrRawPacket(const SKyrWireCfg& cfg);

    // Cuts the next frame out of the socket's receive reader (the serializer reads from it). Sets
    // frameComplete when a whole frame was buffered and its header read; the reader is then limited
    // to the frame's data. Returns true without a frame while bytes are missing, or after dropping a
    // frame that a server (or a listening socket) sent with a bad size. False is a protocol error on
    // the socket: a client's frame of a bad size, or a header that does not parse (the reader is then
    // marked failed).
    bool OnDataReceived(CSerializerRouter& serializer, CKyrSerMemReaderDynamic& reader,
                        IKyrSocketContextForPackets& socket, bool& frameComplete);

    // Reads or writes the header integers, by the serializer's direction. Reading also refuses a batch
    // addressed to a control number, a bad version and a bad uncompressed size (with their log lines).
    bool SerializeHeader(CKyrSerializer& serializer);

    // Writes prefix and header for dataSize bytes of data into destination, which must hold
    // MAX_PREFIX_AND_HEADER_SIZE bytes; sets m_size and totalSize (prefix plus header bytes).
    bool BuildPrefixAndHeader(int dataSize, uint8_t* destination, int& totalSize);
    // Puts prefix and header into the reserved header area of a writer that holds dataSize bytes of
    // data. Only keep-alive and UpdGet may have no data.
    bool WriteIntoReserved(CKyrSerializer::IDestination& writer, int dataSize);
    // The same, with the data size taken from the writer (CKyrSerMemWriterStatic or ...Dynamic).
    template <class TWriter> bool WriteIntoReserved(TWriter& writer) { return WriteIntoReserved(writer, writer.GetSize()); }

    // The header of a single RPC packet, and the two versioned headers (version 9, no addresses),
    // written in front of what the writer holds.
    template <class TWriter> static bool WriteRpcHeader(int dstDns, int srcDns, const SKyrWireCfg& cfg, TWriter& writer)
    {
        CKyrRawPacket header(cfg);
        header.SetRpc(dstDns, srcDns);
        return header.WriteIntoReserved(writer);
    }
    template <class TWriter> static bool WriteAuthHelloHeader(const SKyrWireCfg& cfg, TWriter& writer)
    {
        return MakeVersioned(cfg, KYR_PACK_AUTH_HELLO).WriteIntoReserved(writer);
    }
    template <class TWriter> static bool WriteUpdGetHeader(const SKyrWireCfg& cfg, TWriter& writer)
    {
        return MakeVersioned(cfg, KYR_PACK_UPD_GET).WriteIntoReserved(writer);
    }

    // Passes a received frame on unchanged: prefix and header rebuilt from the received fields, the
    // rest of the frame read from the reader behind them, all sent as one buffer on the target with
    // the given destinations and packet count. False when the data cannot be read or the send fails.
    static bool ForwardPacket(IKyrSocketContextForPackets& target, const CKyrRawPacket& received,
                              CKyrSerMemReader& reader, const std::vector<int>& dstNodes, int packetCount);

    // "[Rpc, size, src -> dst]", "[Init, size]", "[AuthHello, size, v9]", ... at most 127 characters.
    std::string ToLogString() const;

    // A single RPC packet or either kind of batch.
    bool IsRpc() const { return m_isRpc || m_packetType == KYR_PACK_RPC_BATCH || m_packetType == KYR_PACK_RPC_BATCH_ZIPPED; }
    // The destination; asserts IsRpc().
    int GetDstDns() const;
    // Makes this the header of a single RPC packet.
    void SetRpc(int dstDns, int srcDns);
    // The uncompressed size of a zipped batch lies within (0, "Net packet max size with node"]: the
    // one cap on what a batch inflates to, checked on reading and again before every inflate.
    bool IsUncompressedSizeValid() const;

    // The fields, public as in a plain record.
    int m_size = 0;
    bool m_isRpc = false;
    int m_packetType = KYR_DNS_NONE;
    int m_dstDns = KYR_DNS_NONE;
    int m_srcDns = KYR_DNS_NONE;
    int m_version = 0;
    int m_uncompressedSize = 0;
    // The container's settings: limits and connection kind.
    SKyrWireCfg m_cfg;

private:
    static CKyrRawPacket MakeVersioned(const SKyrWireCfg& cfg, int packetType);
    // The size check of a new frame; logs the refusal.
    bool CheckSize(IKyrSocketContextForPackets& socket, bool isServer);
    // Only keep-alive and UpdGet end with their header; everything else carries data.
    bool CheckData(CKyrSerMemReader& reader, IKyrSocketContextForPackets& socket);
};
