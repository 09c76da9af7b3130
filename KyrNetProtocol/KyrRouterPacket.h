#pragma once
// Writers and senders of the router's control packets.
//
// A writer fills the packet's body, serializes it with the router serializer into a writer that has
// CKyrRawPacket::RESERVED_HEADER_SIZE bytes reserved in front, puts prefix and header into that
// space, and logs one line. A sender reaches the container's settings through the socket (gone:
// false), writes the packet and sends it on that socket: the small packets from a 128-byte buffer
// (so their body is at most 96 bytes), AuthHello and AuthLogin from a growing writer.
//
// Writers and senders run on the caller's thread and touch only the writer and the socket's send
// path; no lock is held here.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/SKyrRouterPacketBody.h"
#include "KyrNetProtocol/SKyrWireCfg.h"
#include "Utils/Serializers/CKyrSerializer.h"

// Init asking for this node's own address: RPC version 72, the node type, no parent, the session id.
bool KyrWriteRequestDns(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int nodeType, int64_t ssnId);
// Init asking for a child's address on its behalf.
bool KyrWriteRequestDnsForChild(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int childRpcVer,
                                int childNodeType, int parentDns, int64_t ssnId, const std::string& childAddr);
// Init reply: body order address, node type, parent, account id.
bool KyrWriteReplyDns(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int generatedDns, int parentDns,
                      int nodeType, int64_t accountId);
bool KyrWriteAddUpperPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, int parentDns,
                            int nodeType);
bool KyrWriteRemoveDnsPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, int reason);
// Remove without a reason; upward selects the log source of a packet to the server.
bool KyrWriteDnsRemovedPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int dns, bool upward);
bool KyrWriteKeepAlivePacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer);
// AuthHello with the user name and the 20-byte challenge; header version 9.
bool KyrWriteAuthHelloPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, const std::wstring& userName,
                             const std::vector<char>& challenge);
bool KyrWriteAuthLoginPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer,
                             const std::vector<char>& payload);
// UpdGet: no body; header version 9.
bool KyrWriteUpdGetPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer);
bool KyrWriteRestoreSsnPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer, int64_t ssnId,
                              int64_t numRpcBatchesReceived);
bool KyrWriteRestoreSsnReplyPacket(const SKyrWireCfg& cfg, CKyrSerializer::IDestination& writer,
                                   int64_t numRpcBatchesReceived);

bool KyrSendRequestDns(IKyrSocketContextForPackets& socket, int nodeType, int64_t ssnId);
bool KyrSendRequestDnsForChild(IKyrSocketContextForPackets& socket, int childRpcVer, int childNodeType, int parentDns,
                               int64_t ssnId, const std::string& childAddr);
bool KyrSendReplyDns(IKyrSocketContextForPackets& socket, int generatedDns, int parentDns, int nodeType,
                     int64_t accountId);
bool KyrSendAddUpper(IKyrSocketContextForPackets& socket, int dns, int parentDns, int nodeType);
bool KyrSendRemoveDns(IKyrSocketContextForPackets& socket, int dns, int reason);
bool KyrSendDnsRemovedDown(IKyrSocketContextForPackets& socket, int dns);
bool KyrSendDnsRemovedUp(IKyrSocketContextForPackets& socket, int dns);
bool KyrSendKeepAlive(IKyrSocketContextForPackets& socket);
bool KyrSendAuthHello(IKyrSocketContextForPackets& socket, const std::wstring& userName,
                      const std::vector<char>& challenge);
bool KyrSendAuthLogin(IKyrSocketContextForPackets& socket, const std::vector<char>& payload);
bool KyrSendUpdGet(IKyrSocketContextForPackets& socket);
bool KyrSendRestoreSsnReply(IKyrSocketContextForPackets& socket, int64_t numRpcBatchesReceived);
