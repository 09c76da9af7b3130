#pragma once
// Socket states and disconnection reasons of the transport, with the names the log shows, and the
// operation codes of completed I/O.

enum : int {
    SOCKST_CONNECT = 0,                // our connection to a server (its whole life)
    SOCKST_ACCEPT = 1,                 // a listening socket
    SOCKST_NEW = 2,                    // an accepted connection, nothing received yet
    SOCKST_OLD_UC_UPDATING = 3,        // an old client is being served a self-update
    SOCKST_OLD_UC_FINISHED = 4,        // that update is done; final
    SOCKST_AUTH_RECEIVED_HELLO = 5,    // login step: hello received
    SOCKST_AUTH_ON_GM = 6,             // login step on the game-master side
    SOCKST_AUTH_FINISHED = 7,          // login finished; final
    SOCKST_REQUESTED_DNS = 8,          // the client asked for its node address
    SOCKST_READY_TRUSTED = 9,          // bound to a trusted router node
    SOCKST_READY_UNTRUSTED = 10,       // bound to an untrusted router node
    SOCKST_DELAYED_DISCONNECTION = 11, // to be dropped after a grace time
    SOCKST_WAIT_SSN_RESTORING = 12,    // connection lost, session kept for a restore
    SOCKST_SSN_REPLACED = 13,          // another connection took the session over; final
    SOCKST_SSN_RESTORING = 14,         // a new connection that restores a session
    SOCKST_SSN_FAILED = 15,            // session restore failed; final
    SOCKST_CORRUPTED_PROTOCOL_CL = 16, // the client side broke the protocol; final
    SOCKST_CORRUPTED_PROTOCOL_SV = 17, // the server side broke the protocol
    SOCKST_COUNT = 18,
};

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
constexpr int KYR_DEFAULT_RECV_BUFFER_SIZE = 64 * 1024;

// The state's name without its prefix ("CONNECT"); "UNKNOWN" outside the table.
const char* KyrGetSocketStateName(int state);
// The reason's name without its prefix ("IO_ERROR"); empty for 0 and outside the table.
const char* KyrGetDisconnectReasonName(int reason);
