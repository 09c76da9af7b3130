/*
 * Checks the bytes of RPC call headers and of the batches that carry several calls in one packet.
 * Calls are built with the wire helpers, framed, cut from a reader by KyrCutFrames and walked
 * entry by entry, with SCallCollector as the handler that records what arrived. Header tests
 * compare exact bytes and widths in both directions; batch tests run much of the same data plain
 * and zipped, so both paths must give the same calls. The failure cases look for a captured log
 * line or assert text as well as a false result, so rewording those messages breaks tests here.
 * The last test scrambles a single call and reads it back through the frame cutter.
 */
#include <gtest/gtest.h>

#include "KyrNetProtocol/KyrRpcBatch.h"
#include "KyrNetProtocol/KyrRpcPacket.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// Reads a call header from bytes; false when it does not parse.
bool ReadHeader(const std::vector<char>& bytes, bool shortClassId, SKyrRpcCallHeader& header)
{
    CKyrSerMemReaderStatic reader(bytes.data(), static_cast<int>(bytes.size()));
    // The limit bounds the read to these bytes and counts down as they are consumed. That is why a
    // limit of 0 below proves the header used exactly the bytes given, with none left over.
    reader.SetBlockLimit(static_cast<int>(bytes.size()));
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr);
    header = SKyrRpcCallHeader();
    // The width flag is not part of the bytes, so the caller supplies it. It has to follow the
    // reset above, which would otherwise wipe it.
    header.m_shortClassId = shortClassId;
    return KyrSerializeRpcCallHeader(header, serializer) && reader.GetBlockLimit() == 0;
}

TEST(KyrRpcCallHeader, GoldenBytes)
{
    // Bits are packed from the low end: class first, then procedure. Class 0 fills the low 7 bits
    // with zeros; procedure 5 is binary 101, whose lowest bit becomes 0x80 in the first byte and
    // whose other two give 0x02 in the second. Class 0 has 10 procedure bits, so 17 bits take
    // three bytes even though the last is zero.
    EXPECT_EQ(ToHex(RpcCall(0, 5, {})), "80 02 00");
    EXPECT_EQ(ToHex(RpcCall(44, 3, {})), "ac 01");
    // With 6 class bits both procedure bits fit in the same byte: 44 is 0x2c, and 3 shifted left
    // by 6 is 0xc0, giving 0xec. With 7 class bits the same call needs 9 bits and so a second
    // byte.
    EXPECT_EQ(ToHex(RpcCall(44, 3, {}, true)), "ec");
    EXPECT_EQ(ToHex(RpcCall(46, 1, {})), "ae");
    EXPECT_EQ(ToHex(RpcCall(21, 0, {})), "15");

    SKyrRpcCallHeader header;
    ASSERT_TRUE(ReadHeader(FromHex("80 02 00"), false, header));
    EXPECT_EQ(header.m_classId, 0);
    EXPECT_EQ(header.m_proc, 5);
    // The same bytes name other ids with 6 class bits: both ends must agree.
    ASSERT_TRUE(ReadHeader(FromHex("41 00"), false, header));
    // 0x41 is 65 when read as 7 bits. Read as 6 bits it is class 1, and the 0x40 bit becomes the
    // lowest bit of the procedure.
    EXPECT_EQ(header.m_classId, 65);
    EXPECT_EQ(header.m_proc, 0);
    ASSERT_TRUE(ReadHeader(FromHex("41 00"), true, header));
    EXPECT_EQ(header.m_classId, 1);
    EXPECT_EQ(header.m_proc, 1);
}

TEST(KyrRpcCallHeader, EveryKnownClassRoundTripsWithItsWidestProcedure)
{
    for (bool shortClassId : {false, true}) {
        // Six bits hold ids up to 63 only, so the short form stops there; the long form covers ids
        // up to 75, the last known one.
        for (int classId = 0; classId < (shortClassId ? 64 : 76); ++classId) {
            const int bits = KyrGetRpcProcBits(classId);
            // A negative width marks an id without a class, such as 4. Zero is valid and means a
            // single procedure, so the test must not be widened to include it.
            if (bits < 0)
                continue;
            SCOPED_TRACE(testing::Message() << "class " << classId << (shortClassId ? " short" : ""));
            const int proc = (1 << bits) - 1;
            const std::vector<char> bytes = RpcCall(classId, proc, {}, shortClassId);
            // Adding 7 before dividing rounds up to whole bytes: 7 + 10 bits gives 24 / 8 = 3, and
            // 7 + 0 bits gives 14 / 8 = 1.
            EXPECT_EQ(static_cast<int>(bytes.size()), ((shortClassId ? 6 : 7) + bits + 7) / 8);
            SKyrRpcCallHeader header;
            ASSERT_TRUE(ReadHeader(bytes, shortClassId, header));
            EXPECT_EQ(header.m_classId, classId);
            EXPECT_EQ(header.m_proc, proc);
        }
    }
}

TEST(KyrRpcCallHeader, UnknownClassesAndIdsThatDoNotFit)
{
    // Class 4 and everything above 75 are unknown on reading.
    for (int classId : {4, 76, 100, 127}) {
        // Clearing per case keeps a line logged for an earlier id from satisfying the check for
        // this one.
        KyrTestEnv().Capture().Clear();
        SKyrRpcCallHeader header;
        EXPECT_FALSE(ReadHeader({static_cast<char>(classId), 0, 0}, false, header));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Class is unknown, classId: " + std::to_string(classId)));
    }
    // With a single procedure the high bit of the byte is the procedure: any value there reads as it is.
    SKyrRpcCallHeader header;
    // 0x95 is 0x15 with the top bit set: the low 7 bits give 21 and the remaining bit gives 1.
    // Writing that same pair is refused in the table below.
    ASSERT_TRUE(ReadHeader(FromHex("95"), false, header));
    EXPECT_EQ(header.m_classId, 21);
    EXPECT_EQ(header.m_proc, 1);
    // A header cut short is refused by the reader's limit.
    EXPECT_FALSE(ReadHeader(FromHex("80 02"), false, header));

    // Each row names the condition expected to fail. 1024 is the first value beyond 10 bits, 64
    // and 128 the first beyond 6 and 7 class bits. Class -3 is below 128, so it passes the class
    // range check and fails on its procedure width instead, as the unknown class 4 does.
    const struct
    {
        int classId;
        int proc;
        bool shortClassId;
        const char* assertText;
    } refused[] = {
        {21, 1, false, "header.m_proc >= 0 && header.m_proc < (1 << maxBitsForProc)"},
        {44, 4, false, "header.m_proc >= 0 && header.m_proc < (1 << maxBitsForProc)"},
        {0, 1024, false, "header.m_proc >= 0 && header.m_proc < (1 << maxBitsForProc)"},
        {1, -1, false, "header.m_proc >= 0 && header.m_proc < (1 << maxBitsForProc)"},
        {64, 0, true, "header.m_classId < (1 << maxBitsForClass)"},
        {128, 0, false, "header.m_classId < (1 << maxBitsForClass)"},
        {4, 0, false, "maxBitsForProc >= 0"},
        {-3, 0, false, "maxBitsForProc >= 0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << c.classId << "/" << c.proc);
        KyrTestEnv().Capture().Clear();
        CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
        CKyrRawPacket::CSerializerRouter serializer(nullptr, writer);
        SKyrRpcCallHeader h;
        h.m_shortClassId = c.shortClassId;
        h.m_classId = c.classId;
        h.m_proc = c.proc;
        EXPECT_FALSE(KyrSerializeRpcCallHeader(h, serializer));
        // A refused header must leave the writer untouched, so no partial call can end up in a
        // packet.
        EXPECT_EQ(writer->GetSize(), 0);
        EXPECT_EQ(KyrTestEnv().ExpectKyrAssert(c.assertText), 1);
    }
}

// Collects the calls of a batch: class, procedure and argument bytes. A call of class 5 is refused;
// a call of class 6 is skipped the way a handler with the skip flag does.
struct SCallCollector
{
    struct SCall
    {
        int classId;
        int proc;
        std::vector<char> args;
        // Needed so that whole vectors of calls can be compared with EXPECT_EQ.
        bool operator==(const SCall& other) const = default;
    };

    bool operator()(CKyrSerMemReader& reader, CKyrRawPacket::CSerializerRouter& serializer)
    {
        SKyrRpcCallHeader header;
        if (!KyrSerializeRpcCallHeader(header, serializer))
            return false;
        if (header.m_classId == 5)
            return false;
        // Skipping consumes the arguments and succeeds without recording anything, so the walk
        // goes on and the call is absent from the results.
        if (header.m_classId == 6)
            return reader.SkipToBlockEnd();
        // Once the header is read, what remains of the block limit is the argument length: a 6
        // byte entry with a 3 byte header leaves 3.
        SCall call{header.m_classId, header.m_proc, std::vector<char>(static_cast<size_t>(reader.GetBlockLimit()))};
        // Without arguments the read is skipped, as data() of an empty vector may be null.
        if (!call.args.empty() && !reader.Read(call.args.data(), static_cast<int>(call.args.size())))
            return false;
        // Recorded only after the arguments were read in full, so the list never holds a partial
        // call.
        calls.push_back(call);
        return true;
    }

    std::vector<SCall> calls;
};

// Walks a batch frame from the stream the way the node table does.
bool WalkFrame(const std::vector<char>& frame, SCallCollector& collector, bool zipped = false)
{
    class CBatchHandler : public IKyrFrameHandler
    {
    public:
        explicit CBatchHandler(SCallCollector& collector) : m_collector(collector) {}
        bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                     CKyrRawPacket::CSerializerRouter&) override
        {
            auto onCall = [this](CKyrSerMemReader& r, CKyrRawPacket::CSerializerRouter& s) { return m_collector(r, s); };
            if (packet.m_packetType == KYR_PACK_RPC_BATCH_ZIPPED)
                return KyrWalkZippedRpcBatch(packet, reader, onCall);
            return KyrWalkRpcBatch(reader, onCall);
        }
        // Held by reference, so the calls stay with the caller after this local handler is gone.
        SCallCollector& m_collector;
    } handler(collector);
    CKyrTestSocketContext socket(SOCKST_CONNECT);
    socket.m_hasRouterNode = true;
    CKyrSerMemReaderDynamic reader;
    reader.AddData(frame.data(), static_cast<int>(frame.size()));
    // Leftover bytes count as failure too: the frame must be cut completely, not just without an
    // error.
    return KyrCutFrames(socket, socket.m_cfg, reader, handler) && reader.GetAvailableSize() == 0;
}

TEST(KyrRpcBatch, EachEntryIsReadFromItsOwnStart)
{
    const std::vector<std::vector<char>> calls = {RpcCall(1, 3, {1, 2, 3}), RpcCall(6, 1, {9, 9, 9, 9}),
                                                  RpcCall(44, 2, {}), RpcCall(1, 1000, std::vector<char>(300, 7))};
    // The class 6 call is missing because the collector skips it; its four unread bytes must not
    // shift the entries after it.
    const std::vector<SCallCollector::SCall> expected = {
        {1, 3, {1, 2, 3}}, {44, 2, {}}, {1, 1000, std::vector<char>(300, 7)}};
    for (bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "zipped" : "plain");
        SCallCollector collector;
        const std::vector<char> data = BatchData(calls);
        ASSERT_TRUE(WalkFrame(zipped ? ZippedBatchFrame(3, 5, data) : BatchFrame(3, 5, data), collector));
        EXPECT_EQ(collector.calls, expected);
    }

    // A handler that accepts a call without reading it to its end is a fault of the handler: it is
    // reported, and the walk still reads the next entry from its start.
    SCallCollector lazy;
    std::vector<SCallCollector::SCall> heads;
    auto headOnly = [&heads](CKyrSerMemReader&, CKyrRawPacket::CSerializerRouter& serializer) {
        SKyrRpcCallHeader header;
        if (!KyrSerializeRpcCallHeader(header, serializer))
            return false;
        heads.push_back({header.m_classId, header.m_proc, {}});
        return true;
    };
    const std::vector<char> data = BatchData({RpcCall(1, 3, {1, 2, 3}), RpcCall(44, 2, {4})});
    CKyrSerMemReaderStatic reader(data.data(), static_cast<int>(data.size()));
    EXPECT_TRUE(KyrWalkRpcBatch(reader, headOnly));
    EXPECT_EQ(heads, (std::vector<SCallCollector::SCall>{{1, 3, {}}, {44, 2, {}}}));
    // Both entries leave argument bytes unread, three in the first and one in the second, hence
    // one report for each.
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("reader.IsBlockEnd()"), 2);
}

TEST(KyrRpcBatch, BadEntriesEndTheBatch)
{
    const std::vector<char> call = RpcCall(1, 3, {1, 2, 3});
    // Every row puts one good call before the bad entry, so one collected call shows that earlier
    // entries were handled and the walk then stopped. In the refused call row a second good call
    // follows and must not be reached. The lone 01 byte announces a two byte size of which only
    // the first byte is there.
    const struct
    {
        const char* name;
        std::vector<char> data;
        const char* line;
        size_t callsBefore;
    } cases[] = {
        {"entry of size 0", Concat({BatchData({call}), PackedInts({0}), {1}}), "Invalid block size in batch, size: 0, remainingSize: 1", 1},
        {"entry larger than what is left", Concat({BatchData({call}), PackedInts({10}), {1, 2}}),
         "Invalid block size in batch, size: 10, remainingSize: 2", 1},
        {"size cut by the batch end", Concat({BatchData({call}), FromHex("01")}), "Failed to deserialize rpc size", 1},
        {"a refused call", BatchData({call, RpcCall(5, 0, {}), call}), "Failed to handle rpc", 1},
        {"an unknown class", BatchData({RpcCall(1, 2, {}), {4}}), "Class is unknown, classId: 4", 1},
    };
    for (const auto& c : cases) {
        for (bool zipped : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (zipped ? " zipped" : ""));
            KyrTestEnv().Capture().Clear();
            SCallCollector collector;
            EXPECT_FALSE(WalkFrame(zipped ? ZippedBatchFrame(3, 5, c.data) : BatchFrame(3, 5, c.data), collector));
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
            EXPECT_EQ(collector.calls.size(), c.callsBefore);
            // The extra line belongs to the zipped path, so it must be present there and absent
            // for a plain batch.
            EXPECT_EQ(KyrTestEnv().Capture().Contains("Failed to handle zipped batch"), zipped);
        }
    }
}

TEST(KyrRpcBatch, ZippedBatchMustInflateToItsAnnouncedSize)
{
    const std::vector<char> data = BatchData({RpcCall(1, 3, std::vector<char>(500, 'z')), RpcCall(1, 4, {})});
    // 509 is made up of a 2 byte size, 3 header bytes and 500 arguments, then a 1 byte size and a
    // 3 byte header.
    const int size = static_cast<int>(data.size());
    // The result codes are zlib's: -5 is Z_BUF_ERROR, here an output buffer one byte too small,
    // and -3 is Z_DATA_ERROR, for input that is corrupt or ends early.
    const struct
    {
        const char* name;
        std::vector<char> frame;
        const char* line;
    } cases[] = {
        {"announced one byte more", ZippedBatchFrame(3, 5, data, size + 1),
         "Unexpected size of decompressed data, inHeader: 510, fromDecompr: 509"},
        {"announced one byte less", ZippedBatchFrame(3, 5, data, size - 1), "Failed to decompress data, res: -5"},
        {"not a zlib stream", [&] {
             // Built by hand because the data has to go in uncompressed. The announced size is
             // correct, so only the payload can cause the failure.
             CKyrRawPacket header{SKyrWireCfg()};
             header.m_packetType = KYR_PACK_RPC_BATCH_ZIPPED;
             header.m_dstDns = 3;
             header.m_srcDns = 5;
             header.m_uncompressedSize = size;
             return FrameOf(header, data);
         }(), "Failed to decompress data, res: -3"},
        {"stream cut short", [&] {
             std::vector<char> frame = ZippedBatchFrame(3, 5, data);
             frame.resize(frame.size() - Zip(data).size() / 2);
             // The low two bits of the first byte tell how many more bytes the frame's length
             // takes, so this drops the old length. It still counts the removed tail; packing a
             // new one gives a complete frame, so the failure comes from decompression and not
             // from waiting for more data.
             std::vector<char> body(frame.begin() + (frame[0] & 3) + 1, frame.end());
             return Concat({PackedInts({static_cast<int>(body.size())}), body});
         }(), "Failed to decompress data, res: -3"},
    };
    // Pins the size that the literal 510 and 509 in the expected message depend on.
    ASSERT_EQ(size, 509);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        SCallCollector collector;
        EXPECT_FALSE(WalkFrame(c.frame, collector));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to handle zipped batch"));
        // Even the intact first call is not delivered: the whole batch must inflate correctly
        // before any entry is walked.
        EXPECT_TRUE(collector.calls.empty());
    }

    // The header reader's cap holds for every inflate, not only for headers read from a socket.
    CKyrRawPacket header{SKyrWireCfg()};
    header.m_packetType = KYR_PACK_RPC_BATCH_ZIPPED;
    // One byte over 1 MiB. The compressed data itself is good, as the same bytes pass below once
    // the announced size is right.
    header.m_uncompressedSize = 0x100001;
    const std::vector<char> zipped = Zip(data);
    std::vector<char> out;
    EXPECT_FALSE(KyrDecompressBatch(header, zipped.data(), static_cast<int>(zipped.size()), out));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Invalid uncompressed size is specified in packet"));
    header.m_uncompressedSize = size;
    ASSERT_TRUE(KyrDecompressBatch(header, zipped.data(), static_cast<int>(zipped.size()), out));
    EXPECT_EQ(out, data);

    // A batch that inflates to far more than its compressed size: the buffer grows to what it announced.
    const std::vector<char> large = BatchData({RpcCall(1, 3, std::vector<char>(900000, 0))});
    SCallCollector collector;
    // The entry is 900003 bytes plus its size prefix, still below the 0x100001 refused above.
    ASSERT_TRUE(WalkFrame(ZippedBatchFrame(3, 5, large), collector));
    ASSERT_EQ(collector.calls.size(), 1u);
    EXPECT_EQ(collector.calls[0].args.size(), 900000u);
}

TEST(KyrRpcBatch, ScrambledCallsReadBackWithTheSameKey)
{
    // Eight counter bytes and four address bytes folded into one.
    EXPECT_EQ(KyrRpcCallXorKey(5, 0x04030201), 1);
    // With a zero counter only the address bytes count: 4 ^ 3 ^ 2 ^ 1 = 4. A counter of 5 on top
    // gives 5 ^ 4 = 1, as in the check before.
    EXPECT_EQ(KyrRpcCallXorKey(0, 0x04030201), 4);
    // 1 to 7 cancel out under XOR, which leaves 8. The result depends on the upper counter bytes
    // too.
    EXPECT_EQ(KyrRpcCallXorKey(0x0102030405060708ull, 0), 8);

    // The sender scrambles the written call, the receiver unscrambles the frame's data in place.
    const uint8_t key = KyrRpcCallXorKey(41, 1234);
    const std::vector<char> call = RpcCall(1, 700, {10, 20, 30});
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    writer->Write(call.data(), static_cast<int>(call.size()));
    // Must come before the packet header is written. The header then stays readable, and the
    // receiver needs its source address to work out the key.
    writer->XorData(key);
    ASSERT_TRUE(CKyrRawPacket::WriteRpcHeader(3, 1234, SKyrWireCfg(), *writer));
    const std::vector<char> frame = Bytes(*writer);
    // The call is the last 6 bytes of the frame: a 3 byte header and 3 arguments.
    EXPECT_NE(std::vector<char>(frame.end() - 6, frame.end()), call);

    class CUnscrambler : public IKyrFrameHandler
    {
    public:
        bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                     CKyrRawPacket::CSerializerRouter& serializer) override
        {
            // Decoding has to come before the collector reads the call header, as class and
            // procedure are scrambled too. The address comes from the packet, while the counter 41
            // is not taken from it and must match the sender's.
            if (!reader.XorDecodeBlock(KyrRpcCallXorKey(41, packet.m_srcDns)))
                return false;
            return m_collector(reader, serializer);
        }
        SCallCollector m_collector;
    } handler;
    CKyrTestSocketContext socket(SOCKST_CONNECT);
    CKyrSerMemReaderDynamic reader;
    reader.AddData(frame.data(), static_cast<int>(frame.size()));
    ASSERT_TRUE(KyrCutFrames(socket, socket.m_cfg, reader, handler));
    ASSERT_EQ(handler.m_collector.calls.size(), 1u);
    EXPECT_EQ(handler.m_collector.calls[0], (SCallCollector::SCall{1, 700, {10, 20, 30}}));
}

} // namespace
