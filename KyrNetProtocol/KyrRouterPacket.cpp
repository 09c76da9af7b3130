/*
 * Builds the router's control packets and sends them over a socket. A writer function logs the
 * request, fills the general-purpose slots of an SKyrRouterPacketBody and passes it on to be
 * serialized. A sender function fetches the socket's wire settings, runs the matching writer on a
 * buffer and hands the finished bytes to the socket. The log line is written while the packet is
 * being built, so it does not prove that the send succeeded. The meaning of a body slot depends on
 * the packet type, and both ends have to agree on it.
 */
#include "KyrNetProtocol/KyrRouterPacket.h"

#include <cinttypes>
#include <functional>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/CKyrSecurityPackets.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "Utils/Serializers/CKyrSerMemWriterStatic.h"
#include "Utils/KyrSessionIdMask.h"

namespace {

// Serializes the body with the given serializer, then puts prefix and header in front of it.
bool WriteBody(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, SKyrRouterPacketBody& body,
               CKyrSerializer& serializer)
{
    CKyrRawPacket header(cfg);
    header.m_packetType = body.m_packetType;
    // Only these two types get the protocol version here; for the others the header keeps the
    // value it was constructed with.
    if (body.m_packetType == KYR_PACK_AUTH_HELLO || body.m_packetType == KYR_PACK_UPD_GET)
        header.m_version = KYR_NET_PROTOCOL_VERSION;
    // The body goes first because the header needs its byte count. After a failure the writer may
    // hold part of a body without a header, so its contents must not be sent.
    if (!KyrSerializeRouterPacketBody(body, serializer))
        return false;
    return header.WriteIntoReserved(writer, serializer.GetByteCount());
}

bool WritePacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, SKyrRouterPacketBody& body)
{
    // A new serializer for each packet keeps the byte count limited to this one body.
    CKyrRawPacket::CSerializerRouter serializer(nullptr, &writer);
    return WriteBody(cfg, writer, body, serializer);
}

SKyrRouterPacketBody MakeBody(int packetType)
{
    SKyrRouterPacketBody body;
    body.m_packetType = packetType;
    return body;
}

// The small packets: one 128-byte buffer, 32 bytes reserved, sent from the prefix to the end.
bool SendSmall(IKyrSocketContextForPackets& socket,
               const std::function<bool(const SKyrWireCfg&, CKyrSerializer::IDestination&)>& write)
{
    SKyrWireCfg cfg;
    // Fails when the connection's container is gone, and then nothing is built or logged.
    if (!socket.GetWireCfg(cfg))
        return false;
    // With 32 of the 128 bytes reserved for prefix and header, 96 remain for the body. A packet
    // that can grow past that belongs in SendLarge.
    uint8_t buffer[128];
    CKyrSerMemWriterStatic writer(buffer, sizeof(buffer), CKyrRawPacket::RESERVED_HEADER_SIZE);
    if (!write(cfg, writer))
        return false;
    // This overload of Send copies the bytes, which it has to, since the buffer lives on this
    // function's stack. The empty node list marks a control packet, and 1 is the packet count.
    return socket.Send(writer.GetData(), writer.GetSize(), {}, 1);
}

// AuthHello and AuthLogin: a growing writer, flattened into one vector.
bool SendLarge(IKyrSocketContextForPackets& socket,
               const std::function<bool(const SKyrWireCfg&, CKyrSerializer::IDestination&)>& write)
{
    SKyrWireCfg cfg;
    if (!socket.GetWireCfg(cfg))
        return false;
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    if (!write(cfg, *writer))
        return false;
    const int size = writer->GetSize();
    // An empty result is refused before the copy, since Send needs at least one byte.
    if (size <= 0) {
        KyrAssert(size > 0);
        return false;
    }
    std::vector<char> data(static_cast<size_t>(size));
    if (!writer->CopyTo(data.data(), size))
        return false;
    // The vector overload takes the data over without a second copy, so data must not be used
    // after this call.
    return socket.Send(data, {}, 1);
}

} // namespace

// KYR_PACK_INIT serves three purposes here: this request, the request for a child, and the reply.
// A node asking for itself sends its own RPC version and KYR_DNS_NONE as the parent.
bool KyrWriteRequestDns(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int nodeType, int64_t ssnId)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV, "Request DNS, myRpcVer: %i, myNodeType: %i, ssnId: %s",
                KYR_RPC_VERSION, nodeType, KyrMaskSessionId(ssnId).c_str());
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_INIT);
    body.m_int0 = KYR_RPC_VERSION;
    body.m_int1 = nodeType;
    body.m_int2 = KYR_DNS_NONE;
    body.m_int64a = ssnId;
    return WritePacket(cfg, writer, body);
}

// Has the same slot layout as KyrWriteRequestDns, but carries the child's version and type, a real
// parent address and the child's address text. The session id is masked in the log and sent in
// full.
bool KyrWriteRequestDnsForChild(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int childRpcVer,
                                int childNodeType, int parentDns, int64_t ssnId, const std::string& childAddr)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV,
                "Request DNS for child, childRpcVer: %i, childNodeType: %i, parentDns: %i, ssnId: %s, childAddr: %s",
                childRpcVer, childNodeType, parentDns, KyrMaskSessionId(ssnId).c_str(), childAddr.c_str());
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_INIT);
    body.m_int0 = childRpcVer;
    body.m_int1 = childNodeType;
    body.m_int2 = parentDns;
    body.m_int64a = ssnId;
    body.m_text = childAddr;
    return WritePacket(cfg, writer, body);
}

// The reply reuses the request's slots with other meanings: m_int0 holds the generated address
// instead of an RPC version, and m_int64a the account id instead of a session id. The parameters
// run parent, then type, while the slots run type, then parent. All are plain ints, so the
// compiler would not notice a swap.
bool KyrWriteReplyDns(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int generatedDns, int parentDns,
                      int nodeType, int64_t accountId)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_CLN,
                "Reply DNS to client, generatedDns: %d, parentDns: %d, nodeType: %d, accountId: %" PRId64, generatedDns,
                parentDns, nodeType, accountId);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_INIT);
    body.m_int0 = generatedDns;
    body.m_int1 = nodeType;
    body.m_int2 = parentDns;
    body.m_int64a = accountId;
    return WritePacket(cfg, writer, body);
}

// Slots are address, type, parent, as in the reply to a DNS request, and again differ from the
// parameter order.
bool KyrWriteAddUpperPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, int parentDns,
                            int nodeType)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_CLN, "Upper node, dns: %d, parentDns: %d, nodeType: %d", dns,
                parentDns, nodeType);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_ADD_UPPER);
    body.m_int0 = dns;
    body.m_int1 = nodeType;
    body.m_int2 = parentDns;
    return WritePacket(cfg, writer, body);
}

// The reason shares its slot with the marker used by KyrWriteDnsRemovedPacket, so passing
// KYR_DNS_NONE here would produce the same packet as that notice.
bool KyrWriteRemoveDnsPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, int reason)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_CLN, "Remove dns, dns: %d, reason: %d", dns, reason);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_REMOVE);
    body.m_int0 = dns;
    body.m_int1 = reason;
    return WritePacket(cfg, writer, body);
}

// Reports a removal with the same packet type as KyrWriteRemoveDnsPacket, with KYR_DNS_NONE in
// place of a reason. The upward flag only selects the log source; the bytes are the same in both
// directions.
bool KyrWriteDnsRemovedPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, bool upward)
{
    KYR_LOG_SRC(KYR_LOG_LINE, upward ? KYR_LOGSRC_ROUTER_SEND_SRV : KYR_LOGSRC_ROUTER_SEND_CLN,
                "Dns is removed, dns: %d", dns);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_REMOVE);
    body.m_int0 = dns;
    body.m_int1 = KYR_DNS_NONE;
    return WritePacket(cfg, writer, body);
}

// The type alone is the message, so no slot is filled. This is the one writer here that logs
// nothing.
bool KyrWriteKeepAlivePacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer)
{
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_KEEP_ALIVE);
    return WritePacket(cfg, writer, body);
}

// The user name is converted to UTF-8 for the log only; the body keeps the wide text. The
// challenge stays out of the log line.
bool KyrWriteAuthHelloPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, const std::wstring& userName,
                             const std::vector<char>& challenge)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV, "AuthHello, userName: %s",
                CKyrStrConversion::WideToUtf8(userName).c_str());
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_AUTH_HELLO);
    body.m_userName = userName;
    body.m_data = challenge;
    return WritePacket(cfg, writer, body);
}

// Expects the finished login body, as CKyrSecurityPackets::WriteAuthLogin builds it; no encryption
// happens here. The log line names the packet and nothing of its contents.
bool KyrWriteAuthLoginPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer,
                             const std::vector<char>& payload)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV, "AuthLogin");
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_AUTH_LOGIN);
    body.m_data = payload;
    return WritePacket(cfg, writer, body);
}

bool KyrWriteUpdGetPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV, "UpdGet");
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_UPD_GET);
    // The update exchange uses the update-item serializer; with no body the bytes are the same.
    CKyrSecurityPackets::CSerializerUpdItem serializer(nullptr, &writer);
    return WriteBody(cfg, writer, body, serializer);
}

// Tells the server which session to resume and how many RPC batches have arrived on this side.
bool KyrWriteRestoreSsnPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int64_t ssnId,
                              int64_t numRpcBatchesReceived)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_SRV,
                "RestoreSsn, ssnId: %s, numRpcBatchesReceived: %" PRId64, KyrMaskSessionId(ssnId).c_str(),
                numRpcBatchesReceived);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_RESTORE_SSN);
    body.m_int64a = ssnId;
    body.m_int64b = numRpcBatchesReceived;
    return WritePacket(cfg, writer, body);
}

// The count sits in m_int64b, the same slot as in KyrWriteRestoreSsnPacket, and m_int64a is left
// unset because the reply names no session.
bool KyrWriteRestoreSsnReplyPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer,
                                   int64_t numRpcBatchesReceived)
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER_SEND_CLN, "RestoreSsnReply, numRpcBatchesReceived: %" PRId64,
                numRpcBatchesReceived);
    SKyrRouterPacketBody body = MakeBody(KYR_PACK_RESTORE_SSN_REPLY);
    body.m_int64b = numRpcBatchesReceived;
    return WritePacket(cfg, writer, body);
}

bool KyrSendRequestDns(IKyrSocketContextForPackets& socket, int nodeType, int64_t ssnId)
{
    // The lambda captures by reference, which is sound because SendSmall calls it before returning
    // and does not keep it. The other senders rely on the same thing.
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteRequestDns(cfg, writer, nodeType, ssnId);
    });
}

// The child's address is the one text of variable length sent through the small buffer, so it has
// to fit there together with the other fields.
bool KyrSendRequestDnsForChild(IKyrSocketContextForPackets& socket, int childRpcVer, int childNodeType, int parentDns,
                               int64_t ssnId, const std::string& childAddr)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteRequestDnsForChild(cfg, writer, childRpcVer, childNodeType, parentDns, ssnId, childAddr);
    });
}

bool KyrSendReplyDns(IKyrSocketContextForPackets& socket, int generatedDns, int parentDns, int nodeType,
                     int64_t accountId)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteReplyDns(cfg, writer, generatedDns, parentDns, nodeType, accountId);
    });
}

bool KyrSendAddUpper(IKyrSocketContextForPackets& socket, int dns, int parentDns, int nodeType)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteAddUpperPacket(cfg, writer, dns, parentDns, nodeType);
    });
}

bool KyrSendRemoveDns(IKyrSocketContextForPackets& socket, int dns, int reason)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteRemoveDnsPacket(cfg, writer, dns, reason);
    });
}

// Differs from KyrSendDnsRemovedUp only in the log source; the caller picks the direction by the
// socket it passes.
bool KyrSendDnsRemovedDown(IKyrSocketContextForPackets& socket, int dns)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteDnsRemovedPacket(cfg, writer, dns, false);
    });
}

bool KyrSendDnsRemovedUp(IKyrSocketContextForPackets& socket, int dns)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteDnsRemovedPacket(cfg, writer, dns, true);
    });
}

bool KyrSendKeepAlive(IKyrSocketContextForPackets& socket)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteKeepAlivePacket(cfg, writer);
    });
}

// The user name has no length limit here, so the packet goes through the growing writer.
bool KyrSendAuthHello(IKyrSocketContextForPackets& socket, const std::wstring& userName,
                      const std::vector<char>& challenge)
{
    return SendLarge(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteAuthHelloPacket(cfg, writer, userName, challenge);
    });
}

bool KyrSendAuthLogin(IKyrSocketContextForPackets& socket, const std::vector<char>& payload)
{
    return SendLarge(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteAuthLoginPacket(cfg, writer, payload);
    });
}

// The request has no body, so the small buffer is enough even though the reply can be large.
bool KyrSendUpdGet(IKyrSocketContextForPackets& socket)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteUpdGetPacket(cfg, writer);
    });
}

bool KyrSendRestoreSsnReply(IKyrSocketContextForPackets& socket, int64_t numRpcBatchesReceived)
{
    return SendSmall(socket, [&](const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer) {
        return KyrWriteRestoreSsnReplyPacket(cfg, writer, numRpcBatchesReceived);
    });
}
