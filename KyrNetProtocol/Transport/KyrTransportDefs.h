#pragma once
// Disconnection reasons of the transport, the names the log shows for them and for the socket states
// (KyrSocketState.h), and the operation codes of completed I/O.

#include "KyrNetProtocol/KyrSocketState.h"


enum : int {
    KYR_DR_NONE = 0,
    KYR_DR_INITIALIZATION_FAILED = 1,
    KYR_DR_IO_TIMEOUT = 2,
    KYR_DR_IO_ERROR = 3,
    KYR_DR_ERROR = 4,
    KYR_DR_RPC_ERROR = 5,
    KYR_DR_SERVER_NOTIFICATION = 6,
    KYR_DR_CLIENT_NOTIFICATION = 7,
    KYR_DR_SERVER_COMMAND = 8,
    KYR_DR_GAME_FINISHED = 9,
    KYR_DR_CLEANUP = 10,
    KYR_DR_NEW_LOGIN = 11,
    KYR_DR_NEW_NODE = 12,
    KYR_DR_SERVER_UNAVAILABLE = 13,
    KYR_DR_PROTOCOL_CORRUPTED = 14,
    KYR_DR_STATE_TIMEOUT = 15,
    KYR_DR_SSN_REPLACED = 16,
    KYR_DR_HACK_DETECTED = 17,
    KYR_DR_COUNT = 18,
};

// Operation codes of a completed overlapped operation.
enum : int {
    KYR_IO_OP_SEND = 0,
    KYR_IO_OP_RECV = 1,
};

// The receive buffer of a connection when the configuration gives no positive size.
constexpr int KYR_DEFAULT_RECV_BUFFER_SIZE = 256 * 1024;
// The receive buffer of an accepted connection until it has a node: its frames are small (the packet
// limit without a node), and whoever connects must not make the server hold a full buffer.
constexpr int KYR_UNADMITTED_RECV_BUFFER_SIZE = 4 * 1024;

// The state's name without its prefix ("CONNECT"); "UNKNOWN" outside the table.
const char* KyrGetSocketStateName(int state);
// The reason's name without its prefix ("IO_ERROR"); empty for 0 and outside the table.
const char* KyrGetDisconnectReasonName(int reason);
