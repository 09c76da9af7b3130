/*
 * Finds a packet's log name by its distance from the lowest control type.
 */
#include "KyrNetProtocol/KyrPacketTypes.h"

const char* KyrGetPacketLogName(int packetType)
{
    // Indexed by type - KYR_PACK_RESTORE_SSN_REPLY; the gaps are numbers without a packet.
    static const char* const kNames[] = {
        "RestoreSsnReply", "RestoreSsn", nullptr,     "AuthErrorBanned", "UpdGetReply",    "UpdGet",
        "AuthErrorUs",     "AuthError",  "AuthLoginReply", "AuthLogin",  "AuthHelloReply", "AuthHello",
        "RpcBatch",        "RpcBatch",   "Alive",      nullptr,          nullptr,          "AddUpper",
        "Remove",          "Init",
    };
    // Adding a type at either end without a table entry stops the build.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == KYR_PACK_INIT - KYR_PACK_RESTORE_SSN_REPLY + 1);
    if (packetType < KYR_PACK_RESTORE_SSN_REPLY || packetType > KYR_PACK_INIT)
        return nullptr;
    // KYR_PACK_KEEP_ALIVE is 14 above the first type and gives "Alive"; zipped and plain batches
    // share one name.
    return kNames[packetType - KYR_PACK_RESTORE_SSN_REPLY];
}
