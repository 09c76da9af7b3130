#pragma once
// The states of a socket context, in their wire-protocol order (the numbers appear in logs), and the
// one distinction the packet readers draw from them. Plain constants; any thread.

enum EKyrSocketState : int {
    SOCKST_CONNECT = 0,             // outgoing connection of a client, its whole life
    SOCKST_ACCEPT = 1,              // listening socket of a server
    SOCKST_NEW = 2,                 // accepted connection, nothing received yet
    SOCKST_OLD_UC_UPDATING = 3,
    SOCKST_OLD_UC_FINISHED = 4,
    SOCKST_AUTH_RECEIVED_HELLO = 5,
    SOCKST_AUTH_ON_GM = 6,
    SOCKST_AUTH_FINISHED = 7,
    SOCKST_REQUESTED_DNS = 8,
    SOCKST_READY_TRUSTED = 9,
    SOCKST_READY_UNTRUSTED = 10,
    SOCKST_DELAYED_DISCONNECTION = 11,
    SOCKST_WAIT_SSN_RESTORING = 12,
    SOCKST_SSN_REPLACED = 13,
    SOCKST_SSN_RESTORING = 14,
    SOCKST_SSN_FAILED = 15,
    SOCKST_CORRUPTED_PROTOCOL_CL = 16,
    SOCKST_CORRUPTED_PROTOCOL_SV = 17,
    SOCKST_COUNT = 18,
};

// For the packet readers a "server socket" is this program's own connection to its server: what
// arrives on it comes from a server. Every other state is a connection accepted from a client.
inline bool KyrIsServerSocketState(int state) { return state == SOCKST_CONNECT || state == SOCKST_CORRUPTED_PROTOCOL_SV; }
