/*
 * Maps state and reason numbers to log names by direct array lookup, with a range test in front so
 * that any int may be passed.
 */
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"

namespace {

// Indexed by state value, so the order must follow the enum; a missing last name would leave a
// null pointer.
const char* const kStateNames[SOCKST_COUNT] = {
    "CONNECT",        "ACCEPT",         "NEW",
    "OLD_UC_UPDATING", "OLD_UC_FINISHED", "AUTH_RECEIVED_HELLO",
    "AUTH_ON_GM",     "AUTH_FINISHED",  "REQUESTED_DNS",
    "READY_TRUSTED",  "READY_UNTRUSTED", "DELAYED_DISCONNECTION",
    "WAIT_SSN_RESTORING", "SSN_REPLACED", "SSN_RESTORING",
    "SSN_FAILED",     "CORRUPTED_PROTOCOL_CL", "CORRUPTED_PROTOCOL_SV",
};

// Indexed by reason: entry 3 is "IO_ERROR", matching KYR_DR_IO_ERROR = 3.
const char* const kReasonNames[KYR_DR_COUNT] = {
    "",
    "INITIALIZATION_FAILED",
    "IO_TIMEOUT",
    "IO_ERROR",
    "ERROR",
    "RPC_ERROR",
    "SERVER_NOTIFICATION",
    "CLIENT_NOTIFICATION",
    "SERVER_COMMAND",
    "GAME_FINISHED",
    "CLEANUP",
    "NEW_LOGIN",
    "NEW_NODE",
    "SERVER_UNAVAILABLE",
    "PROTOCOL_CORRUPTED",
    "STATE_TIMEOUT",
    "SSN_REPLACED",
    "HACK_DETECTED",
};

} // namespace

const char* KyrGetSocketStateName(int state)
{
    return state >= 0 && state < SOCKST_COUNT ? kStateNames[state] : "UNKNOWN";
}

const char* KyrGetDisconnectReasonName(int reason)
{
    return reason >= 0 && reason < KYR_DR_COUNT ? kReasonNames[reason] : "";
}
