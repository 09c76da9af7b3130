#pragma once
// The numbers of the router protocol: the node-address range, the control packet types with their
// log names, the versions a frame carries and the size of the node-type table. Plain constants and
// pure functions; any thread.

// Node addresses run from 0 to KYR_DNS_MAX; the numbers above it name control packets, and
// KYR_DNS_NONE stands for "no address" in every address field.
constexpr int KYR_DNS_MAX = 0x3fffffea;
constexpr int KYR_DNS_NONE = 0x3fffffff;

// Control packet types: the first header integer of a frame when it is above KYR_DNS_MAX.
constexpr int KYR_PACK_RESTORE_SSN_REPLY = 0x3fffffeb;
constexpr int KYR_PACK_RESTORE_SSN = 0x3fffffec;
constexpr int KYR_PACK_AUTH_ERROR_BANNED = 0x3fffffee;
constexpr int KYR_PACK_UPD_GET_REPLY = 0x3fffffef;
constexpr int KYR_PACK_UPD_GET = 0x3ffffff0;
constexpr int KYR_PACK_AUTH_ERROR_US = 0x3ffffff1;
constexpr int KYR_PACK_AUTH_ERROR = 0x3ffffff2;
constexpr int KYR_PACK_AUTH_LOGIN_REPLY = 0x3ffffff3;
constexpr int KYR_PACK_AUTH_LOGIN = 0x3ffffff4;
constexpr int KYR_PACK_AUTH_HELLO_REPLY = 0x3ffffff5;
constexpr int KYR_PACK_AUTH_HELLO = 0x3ffffff6;
constexpr int KYR_PACK_RPC_BATCH_ZIPPED = 0x3ffffff7;
constexpr int KYR_PACK_RPC_BATCH = 0x3ffffff8;
constexpr int KYR_PACK_KEEP_ALIVE = 0x3ffffff9;
constexpr int KYR_PACK_ADD_UPPER = 0x3ffffffc;
constexpr int KYR_PACK_REMOVE = 0x3ffffffd;
constexpr int KYR_PACK_INIT = 0x3ffffffe;

// The protocol version of the AuthHello and UpdGet headers this program writes.
constexpr int KYR_NET_PROTOCOL_VERSION = 9;
// The RPC version a node announces when it asks for its own address.
constexpr int KYR_RPC_VERSION = 72;
// Node types index a table of this many names; anything outside is not a node type.
constexpr int KYR_NODE_TYPE_COUNT = 36;

// The name a packet type shows in log texts ("Init", "RpcBatch", ...), or null for a number that
// names no packet (node addresses included).
const char* KyrGetPacketLogName(int packetType);

inline bool KyrIsValidNodeType(int nodeType) { return nodeType >= 0 && nodeType < KYR_NODE_TYPE_COUNT; }
