/*
 * Builds frames as raw bytes, runs them through the frame cutter and checks what comes out.
 * SStream ties together a test socket, a receive reader and a recording handler; the reader keeps
 * unfinished bytes between calls, so a stream can be fed in pieces. Results show in three places:
 * the frames the handler recorded, the socket's corruption count and the captured log. The socket
 * state decides which side the peer is on, and with it whether a bad frame size is skipped
 * (server) or ends the stream (client). Other tests check the written header bytes, forwarding and
 * the log text of a packet.
 */
#include <gtest/gtest.h>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "Utils/Serializers/CKyrSerMemWriterStatic.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// Feeds bytes to a socket's receive reader and runs the cutter once.
struct SStream
{
    // The default state makes the peer a server, so a frame of a wrong size is dropped and the
    // stream goes on. Tests of a client's frames pass SOCKST_NEW or SOCKST_READY_TRUSTED.
    explicit SStream(int state = SOCKST_CONNECT) : socket(state) {}

    // Gives the cutter's own result: true also when a frame is still incomplete or was dropped,
    // false once the stream is refused.
    bool Feed(const std::vector<char>& bytes)
    {
        reader.AddData(bytes.data(), static_cast<int>(bytes.size()));
        return KyrCutFrames(socket, socket.m_cfg, reader, handler);
    }

    CKyrTestSocketContext socket;
    CKyrSerMemReaderDynamic reader;
    CKyrRecordingFrameHandler handler;
};

// A stream with one frame of each kind the cutter meets: single call, batch, zipped batch, control
// packets with and without data, a versioned header, and one frame with a 3-byte prefix.
std::vector<char> MixedStream()
{
    const std::vector<char> call = RpcCall(1, 5, {7, 8, 9});
    const std::vector<char> batch = BatchData({call, RpcCall(1, 6, {}), call});
    // 20000 bytes are past 16383, the largest frame size a 2-byte prefix can hold.
    const std::vector<char> big = RpcCall(1, 2, std::vector<char>(20000, 'x'));
    // The order matters to the split test, which expects eight frames with the single call at
    // index 0 and the zipped batch at index 4.
    return Concat({
        RpcFrame(3, 5, call),
        WriteFrame([](auto& w) { return KyrWriteReplyDns(SKyrWireCfg(), w, 1000, 0, 4, -1); }),
        BatchFrame(3, 5, batch),
        WriteFrame([](auto& w) { return KyrWriteKeepAlivePacket(SKyrWireCfg(), w); }),
        ZippedBatchFrame(3, 5, batch),
        WriteFrame([](auto& w) { return KyrWriteAuthHelloPacket(SKyrWireCfg(), w, L"Zo\u00eb", std::vector<char>(20, 1)); }),
        RpcFrame(KYR_DNS_MAX, 0, big),
        WriteFrame([](auto& w) { return KyrWriteRestoreSsnReplyPacket(SKyrWireCfg(), w, 300); }),
    });
}

TEST(CKyrRawPacket, HeadersAndPrefixHaveTheirGoldenBytes)
{
    // A packed number holds its value shifted left by 2, with the count of extra bytes in the low
    // two bits. Here 18 is 6 << 2, the size of 2 header bytes and 4 data bytes; 0c is destination
    // 3 and 14 is source 5. The size does not count the prefix itself.
    EXPECT_EQ(ToHex(RpcFrame(3, 5, FromHex("80 02 00 07"))), "18 0c 14 80 02 00 07");
    // A batch without data gives no bytes and raises the assert that is counted further down.
    EXPECT_EQ(ToHex(BatchFrame(3, 5, {})), "");
    // The packet type takes four bytes, so the size is 4 + 1 + 1 + 1 = 7, written as 1c.
    EXPECT_EQ(ToHex(BatchFrame(3, 5, {1})), "1c e3 ff ff ff 0c 14 01");
    CKyrRawPacket zipped{SKyrWireCfg()};
    zipped.m_packetType = KYR_PACK_RPC_BATCH_ZIPPED;
    zipped.m_dstDns = 3;
    zipped.m_srcDns = 5;
    zipped.m_uncompressedSize = 100;
    // The uncompressed size 100 does not fit the 6 bits of a one-byte number, so it becomes 100 <<
    // 2 | 1 = 401, the bytes 91 01. The frame size is then 4 + 1 + 1 + 2 + 1 = 9, written as 24.
    EXPECT_EQ(ToHex(FrameOf(zipped, {1})), "24 df ff ff ff 0c 14 91 01 01");
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("dataSize != 0"), 1);

    // The versioned headers carry version 9; prefix sizes step at 64, 16384 and 4194304 bytes.
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    ASSERT_TRUE(CKyrRawPacket::WriteUpdGetHeader(SKyrWireCfg(), *writer));
    // 14 is size 5 (four type bytes and one version byte), and the closing 24 is version 9.
    EXPECT_EQ(ToHex(Bytes(*writer)), "14 c3 ff ff ff 24");
    // Each pair lies on both sides of a step. The prefix counts the 2 header bytes as well, so 61
    // data bytes give 63 and one prefix byte, while 62 give 64 and need two.
    const struct
    {
        int dataSize;
        int prefixBytes;
    } sizes[] = {{61, 1}, {62, 2}, {16381, 2}, {16382, 3}, {4194301, 3}, {4194302, 4}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.dataSize);
        CKyrRawPacket header{SKyrWireCfg()};
        header.SetRpc(3, 5); // 2 header bytes
        uint8_t bytes[CKyrRawPacket::MAX_PREFIX_AND_HEADER_SIZE];
        int total = 0;
        ASSERT_TRUE(header.BuildPrefixAndHeader(c.dataSize, bytes, total));
        // The total covers the prefix and the header but not the data, while m_size covers the
        // header and the data but not the prefix.
        EXPECT_EQ(total, c.prefixBytes + 2);
        EXPECT_EQ(header.m_size, c.dataSize + 2);
    }
}

TEST(CKyrRawPacket, ASplitStreamParsesToTheSameFrames)
{
    const std::vector<char> stream = MixedStream();
    SStream whole;
    // Without a router node the limit is 1024 bytes, and the 20000-byte call in the stream would
    // be dropped.
    whole.socket.m_hasRouterNode = true;
    ASSERT_TRUE(whole.Feed(stream));
    ASSERT_EQ(whole.handler.m_frames.size(), 8u);
    // 8 is 2 header bytes and a 6-byte call; the source is printed before the destination.
    EXPECT_EQ(whole.handler.m_frames[0].log, "[Rpc, 8, 5 -> 3]");
    EXPECT_EQ(whole.handler.m_frames[4].log.substr(0, 10), "[RpcBatch,");
    EXPECT_EQ(whole.reader.GetAvailableSize(), 0);

    // Starts at 1 so that neither part is empty, and takes a new stream for each position so that
    // no reader state carries over. The cut falls inside prefixes, headers and data alike.
    for (size_t split = 1; split < stream.size(); ++split) {
        SStream parts;
        parts.socket.m_hasRouterNode = true;
        ASSERT_TRUE(parts.Feed(std::vector<char>(stream.begin(), stream.begin() + static_cast<long>(split))));
        ASSERT_TRUE(parts.Feed(std::vector<char>(stream.begin() + static_cast<long>(split), stream.end())));
        ASSERT_EQ(parts.handler.m_frames, whole.handler.m_frames) << "split at " << split;
    }

    // The cutter runs after each byte, so it has to pick up again from every partial state in
    // turn.
    SStream bytewise;
    bytewise.socket.m_hasRouterNode = true;
    for (char byte : stream)
        ASSERT_TRUE(bytewise.Feed({byte}));
    EXPECT_EQ(bytewise.handler.m_frames, whole.handler.m_frames);
    EXPECT_EQ(bytewise.socket.m_corrupted, 0);
}

TEST(CKyrRawPacket, AnIncompleteFrameWaitsWithEverythingBuffered)
{
    // The call is 103 bytes long and the frame 105, which is past 63 and so needs the 2-byte
    // prefix that the next step cuts in half.
    const std::vector<char> frame = RpcFrame(3, 5, RpcCall(1, 2, std::vector<char>(100, 'a')));
    SStream s(SOCKST_READY_TRUSTED);
    s.socket.m_hasRouterNode = true;
    // Half of a 2-byte prefix: nothing is consumed.
    ASSERT_TRUE(s.Feed({frame[0]}));
    // The block limit is set once the whole prefix is read, so it tells a frame in progress from a
    // prefix still waiting for its second byte.
    EXPECT_FALSE(s.reader.IsBlockLimitSet());
    EXPECT_EQ(s.reader.GetAvailableSize(), 1);
    // The prefix and part of the data: the frame is in progress and waits.
    ASSERT_TRUE(s.Feed(std::vector<char>(frame.begin() + 1, frame.begin() + 50)));
    EXPECT_TRUE(s.reader.IsBlockLimitSet());
    EXPECT_TRUE(s.handler.m_frames.empty());
    ASSERT_TRUE(s.Feed(std::vector<char>(frame.begin() + 50, frame.end())));
    EXPECT_EQ(s.handler.m_frames.size(), 1u);
}

// The frame limits by side, router node and connection kind. A frame that passes waits for its data;
// one that fails is dropped when a server (or a listening socket) sent it and refused from a client.
TEST(CKyrRawPacket, FrameSizeLimits)
{
    // WAITS and DROPPED both let the cutter return true; they differ in whether the frame's data
    // will be handled or skipped. REFUSED returns false and marks the socket corrupted.
    enum EOutcome { WAITS, DROPPED, REFUSED };
    const struct
    {
        const char* name;
        int state;
        bool hasNode;
        // Type 2 raises the limit to 30 MB (0x1E00000), but for frames from a server alone: 20 MB
        // waits on SOCKST_CONNECT and is refused on SOCKST_READY_TRUSTED, where 0x100000 still
        // holds.
        int loginType;
        int size;
        EOutcome outcome;
        // A null pointer means that nothing at all may be logged.
        const char* line;
    } cases[] = {
        {"client before its node, at the limit", SOCKST_NEW, false, 0, 1024, WAITS, nullptr},
        {"client before its node, over", SOCKST_NEW, false, 0, 1025, REFUSED,
         "Huge packet is received from client, size: 1025, client: <sock #7 test>"},
        {"client with node, at the limit", SOCKST_READY_TRUSTED, true, 0, 0x100000, WAITS, nullptr},
        {"client with node, over", SOCKST_READY_TRUSTED, true, 0, 0x100001, REFUSED,
         "Huge packet is received from client, size: 1048577"},
        {"server before its node, over", SOCKST_CONNECT, false, 0, 1025, DROPPED,
         "Huge packet is received from server, size: 1025"},
        {"update-list server, 20 MB", SOCKST_CONNECT, false, 2, 20 << 20, WAITS, nullptr},
        {"update-list server, over 30 MB", SOCKST_CONNECT, true, 2, 0x1E00001, DROPPED,
         "Huge packet is received from server, size: 31457281"},
        {"client of an update-list container, 20 MB", SOCKST_READY_TRUSTED, true, 2, 20 << 20, REFUSED,
         "Huge packet is received from client"},
        {"listening socket, over", SOCKST_ACCEPT, false, 0, 1025, DROPPED, "Huge packet is received from client"},
        {"empty frame from a client", SOCKST_READY_TRUSTED, true, 0, 0, REFUSED,
         "Empty packet is received from client, <sock #7 test>"},
        {"empty frame from a server", SOCKST_CONNECT, true, 0, 0, DROPPED, "Empty packet is received from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        SStream s(c.state);
        s.socket.m_hasRouterNode = c.hasNode;
        s.socket.m_cfg.m_iLoginType = c.loginType;
        // The prefix is fed without any data, so the size is judged before the data arrives, and a
        // 20 MB case needs no 20 MB buffer.
        const bool ok = s.Feed(PackedInts({c.size}));
        EXPECT_EQ(ok, c.outcome != REFUSED);
        EXPECT_EQ(s.socket.m_corrupted, c.outcome == REFUSED ? 1 : 0);
        EXPECT_EQ(s.handler.m_invalid, c.outcome == REFUSED ? 1 : 0);
        if (c.outcome == WAITS) {
            EXPECT_EQ(s.reader.GetBlockLimit(), c.size);
        }
        // An empty frame has no data to skip, so a pending skip is expected for the oversize ones
        // alone.
        if (c.outcome == DROPPED && c.size > 0) {
            EXPECT_TRUE(s.reader.IsSkipPending());
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        } else {
            EXPECT_TRUE(KyrTestEnv().Capture().Lines().empty());
        }
    }
}

TEST(CKyrRawPacket, HttpGetIsRecognisedFromClientsOnly)
{
    // Read as a prefix, "GET " is the little-endian number 0x20544547. Its low two bits say four
    // bytes, and shifted right by 2 it gives 135598417, the size in the server's line below. From
    // a server these bytes are therefore just an oversize frame, and the stream goes on.
    const std::vector<char> get = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
    SStream client(SOCKST_NEW);
    EXPECT_FALSE(client.Feed(get));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("GET is received from client, client: <sock #7 test>"));
    EXPECT_EQ(client.socket.m_corrupted, 1);

    KyrTestEnv().Capture().Clear();
    SStream server(SOCKST_CONNECT);
    EXPECT_TRUE(server.Feed(get));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Huge packet is received from server, size: 135598417"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("GET is received"));
}

TEST(CKyrRawPacket, AFrameDroppedFromAServerDoesNotHoldUpTheNextOne)
{
    const std::vector<char> good = RpcFrame(3, 5, RpcCall(1, 1, {1, 2}));
    const std::vector<char> empty = {0};
    // 2000 is over the 1024 allowed without a router node; the body follows so that there is
    // something to skip.
    std::vector<char> huge = PackedInts({2000});
    huge.resize(huge.size() + 2000, 'h');

    // Both in one block: the good frame is handled in the same pass.
    SStream s(SOCKST_CONNECT);
    ASSERT_TRUE(s.Feed(Concat({empty, huge, good})));
    ASSERT_EQ(s.handler.m_frames.size(), 1u);
    EXPECT_EQ(s.handler.m_frames[0].log, "[Rpc, 7, 5 -> 3]");

    // The dropped frame arrives in pieces: its bytes are skipped as they come.
    SStream pieces(SOCKST_CONNECT);
    // The first 700 bytes hold the 2-byte prefix and 698 of the 2000 data bytes, so the skip has
    // to last over several feeds. The last feed brings the remaining 502 bytes with the good frame
    // right behind them.
    ASSERT_TRUE(pieces.Feed(std::vector<char>(huge.begin(), huge.begin() + 700)));
    ASSERT_TRUE(pieces.Feed(std::vector<char>(huge.begin() + 700, huge.begin() + 1500)));
    EXPECT_TRUE(pieces.handler.m_frames.empty());
    ASSERT_TRUE(pieces.Feed(Concat({std::vector<char>(huge.begin() + 1500, huge.end()), good})));
    EXPECT_EQ(pieces.handler.m_frames.size(), 1u);
    EXPECT_EQ(pieces.socket.m_corrupted, 0);
}

// Headers that parse into a frame the protocol does not allow; each is refused and corrupts the
// stream. The data rule and the two version rules included.
TEST(CKyrRawPacket, BadHeadersCorruptTheStream)
{
    // Builds a control frame from its type, header numbers and data. The prefix is computed from
    // the finished body, so the frame size is right and just the header or the data rule is
    // broken.
    auto control = [](int type, std::initializer_list<int> header, const std::vector<char>& data) {
        std::vector<char> head = PackedInts({type});
        for (int value : header)
            head = Concat({head, PackedInts({value})});
        std::vector<char> body = Concat({head, data});
        return Concat({PackedInts({static_cast<int>(body.size())}), body});
    };
    // The sizes in the expected texts follow from the bytes: AuthHello has four for the type, one
    // for the version and one of data, so 6. In the last case the type fills all 4 bytes of the
    // frame, and reading the next header number would run past its end.
    const struct
    {
        const char* name;
        std::vector<char> frame;
        const char* line;
    } cases[] = {
        {"AuthHello version 10", control(KYR_PACK_AUTH_HELLO, {10}, {1}), "Invalid version is specified in packet: [AuthHello, 6, v10]"},
        {"UpdGet version 9", control(KYR_PACK_UPD_GET, {9}, {}), "Invalid version is specified in packet: [UpdGet, 5, v9]"},
        {"batch to a control number", control(KYR_PACK_RPC_BATCH, {0x3fffffeb, 5}, {1}), "Batch contains command: 0x3FFFFFEB"},
        {"zipped batch of size 0", control(KYR_PACK_RPC_BATCH_ZIPPED, {3, 5, 0}, {1}),
         "Invalid uncompressed size is specified in packet: [RpcBatch, 8 (0), 5 -> 3]"},
        {"zipped batch over the node limit", control(KYR_PACK_RPC_BATCH_ZIPPED, {3, 5, 0x100001}, {1}),
         "Invalid uncompressed size is specified in packet"},
        {"keep-alive with data", control(KYR_PACK_KEEP_ALIVE, {0}, {1}), "'Keep-alive' packet contains data. size: 1, host: <sock #7 test>"},
        {"UpdGet with data", control(KYR_PACK_UPD_GET, {8}, {1}), "'UpdGet' packet contains data. size: 1"},
        {"Init without data", control(KYR_PACK_INIT, {0}, {}), "Only header without data is received, pack: [Init, 5], host: <sock #7 test>"},
        {"call without data", Concat({PackedInts({2}), PackedInts({3, 5})}), "Only header without data is received, pack: [Rpc, 2, 5 -> 3]"},
        {"header cut by the frame end", Concat({PackedInts({4}), PackedInts({KYR_PACK_INIT})}), "Read exceeds block limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        SStream s(SOCKST_READY_TRUSTED);
        s.socket.m_hasRouterNode = true;
        // A valid frame follows each bad one and must not reach the handler: after a bad header
        // the cutter does not look for the next frame.
        EXPECT_FALSE(s.Feed(Concat({c.frame, RpcFrame(3, 5, {1})})));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        EXPECT_TRUE(s.reader.HasError());
        EXPECT_EQ(s.socket.m_corrupted, 1);
        EXPECT_TRUE(s.handler.m_frames.empty());
    }
    // The version limits themselves pass.
    SStream ok(SOCKST_READY_TRUSTED);
    // AuthHello passes at version 9 and UpdGet at 8; one higher is refused in the cases above.
    EXPECT_TRUE(ok.Feed(Concat({control(KYR_PACK_AUTH_HELLO, {9}, {1}), control(KYR_PACK_UPD_GET, {8}, {})})));
    EXPECT_EQ(ok.handler.m_frames.size(), 2u);
}

TEST(CKyrRawPacket, AFrameRefusedOrNotReadToItsEndCorruptsTheStream)
{
    const std::vector<char> two = Concat({RpcFrame(3, 5, {1, 2}), RpcFrame(3, 5, {3})});
    SStream refused(SOCKST_READY_TRUSTED);
    // The handler records the first frame and then returns false, so a count of one shows that the
    // second was not handed out.
    refused.handler.m_result = false;
    EXPECT_FALSE(refused.Feed(two));
    EXPECT_EQ(refused.handler.m_frames.size(), 1u);
    EXPECT_EQ(refused.socket.m_corrupted, 1);

    class CHalfReader : public IKyrFrameHandler
    {
    public:
        bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket&, CKyrSerMemReaderDynamic& reader,
                     CKyrRawPacket::CSerializerRouter&) override
        {
            char byte;
            // Reports success after one of the two data bytes. The cutter has to notice the unread
            // byte itself, as the next frame would otherwise start in the wrong place.
            return reader.Read(&byte, 1);
        }
    } halfReader;
    CKyrTestSocketContext socket(SOCKST_READY_TRUSTED);
    CKyrSerMemReaderDynamic reader;
    reader.AddData(two.data(), static_cast<int>(two.size()));
    EXPECT_FALSE(KyrCutFrames(socket, socket.m_cfg, reader, halfReader));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("reader.IsBlockEnd()"), 1);
    EXPECT_EQ(socket.m_corrupted, 1);
    EXPECT_TRUE(reader.HasError());
}

TEST(CKyrRawPacket, ForwardedFrameKeepsItsBytes)
{
    const std::vector<char> batch = BatchData({RpcCall(1, 3, {9, 9}), RpcCall(0, 1, {})});
    // Destination 700 needs a two-byte number, so the comparison covers more than one-byte
    // addresses. The zipped batch has to stay zipped on its way through.
    const std::vector<char> frames[] = {RpcFrame(700, 12, RpcCall(1, 3, std::vector<char>(300, 'q'))),
                                        BatchFrame(700, 12, batch), ZippedBatchFrame(700, 12, batch)};
    for (const auto& frame : frames) {
        class CForwarder : public IKyrFrameHandler
        {
        public:
            bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                         CKyrRawPacket::CSerializerRouter&) override
            {
                // The prefix and header are already consumed here, so they have to be written
                // again from the packet's fields, with the rest taken from the reader. The 2 is a
                // packet count that must arrive at the target unchanged.
                return CKyrRawPacket::ForwardPacket(m_target, packet, reader, {packet.GetDstDns()}, 2);
            }
            CKyrTestSocketContext m_target{SOCKST_READY_TRUSTED};
        } forwarder;
        CKyrTestSocketContext source(SOCKST_CONNECT);
        CKyrSerMemReaderDynamic reader;
        reader.AddData(frame.data(), static_cast<int>(frame.size()));
        ASSERT_TRUE(KyrCutFrames(source, source.m_cfg, reader, forwarder));
        ASSERT_EQ(forwarder.m_target.m_sent.size(), 1u);
        EXPECT_EQ(forwarder.m_target.m_sent[0].data, frame);
        EXPECT_EQ(forwarder.m_target.m_sent[0].dstNodes, std::vector<int>{700});
        EXPECT_EQ(forwarder.m_target.m_sent[0].packetCount, 2);
    }
}

TEST(CKyrRawPacket, LogTexts)
{
    CKyrRawPacket packet{SKyrWireCfg()};
    packet.m_size = 12;
    const struct
    {
        int type;
        const char* text;
    } cases[] = {
        {KYR_PACK_INIT, "[Init, 12]"},
        {KYR_PACK_KEEP_ALIVE, "[Alive, 12]"},
        {KYR_PACK_RESTORE_SSN_REPLY, "[RestoreSsnReply, 12]"},
        {KYR_PACK_AUTH_HELLO, "[AuthHello, 12, v9]"},
        {KYR_PACK_UPD_GET, "[UpdGet, 12, v9]"},
        {KYR_PACK_RPC_BATCH, "[RpcBatch, 12, 5 -> 3]"},
        {KYR_PACK_RPC_BATCH_ZIPPED, "[RpcBatch, 12 (40), 5 -> 3]"},
        {0x3fffffed, "[#3FFFFFED, 12, 5 -> 3]"},
        {KYR_DNS_NONE, "[#3FFFFFFF, 12, 5 -> 3]"},
    };
    for (const auto& c : cases) {
        // Every field is set for every type, so the text shows which ones a type uses: the
        // version, the addresses or the uncompressed size. A type without a name is printed as a
        // hexadecimal number with the addresses.
        packet.m_packetType = c.type;
        packet.m_version = 9;
        packet.m_dstDns = 3;
        packet.m_srcDns = 5;
        packet.m_uncompressedSize = 40;
        EXPECT_EQ(packet.ToLogString(), c.text);
    }
    // Turns the same packet into a call; m_size stays at the 12 set by hand.
    packet.SetRpc(3, 5);
    EXPECT_EQ(packet.ToLogString(), "[Rpc, 12, 5 -> 3]");
    EXPECT_EQ(packet.GetDstDns(), 3);

    // The destination of a control packet is not an address.
    CKyrRawPacket control{SKyrWireCfg()};
    control.m_packetType = KYR_PACK_INIT;
    // Asking a control packet for its destination gives KYR_DNS_NONE and raises the assert counted
    // on the next line.
    EXPECT_EQ(control.GetDstDns(), KYR_DNS_NONE);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("IsRpc()"), 1);
}

} // namespace
