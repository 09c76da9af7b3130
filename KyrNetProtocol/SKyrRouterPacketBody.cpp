/*
 * Converts the body of a router control packet to or from the wire. The packet type picks the
 * fields, and the same code serves both directions, since the serializer decides whether a field
 * is read or written.
 */
#include "KyrNetProtocol/SKyrRouterPacketBody.h"

#include "Utils/IKyrLog.h"

bool KyrSerializeRouterPacketBody(SKyrRouterPacketBody& body, CKyrSerializer& s)
{
    switch (body.m_packetType) {
    case KYR_PACK_INIT:
        // Operand order is wire order. The chain stops at the first failure, so a failed read can
        // leave earlier fields already overwritten.
        return s.Serialize(body.m_int0) && s.Serialize(body.m_int1) && s.Serialize(body.m_int2) &&
               s.Serialize(body.m_int64a) && s.Serialize(body.m_text);
    case KYR_PACK_ADD_UPPER:
        return s.Serialize(body.m_int0) && s.Serialize(body.m_int1) && s.Serialize(body.m_int2);
    case KYR_PACK_REMOVE:
        return s.Serialize(body.m_int0) && s.Serialize(body.m_int1);
    // These types succeed without touching the serializer.
    case KYR_PACK_KEEP_ALIVE:
    case KYR_PACK_UPD_GET:
        return true;
    case KYR_PACK_AUTH_HELLO:
        return s.Serialize(body.m_userName) && s.Serialize(body.m_data);
    case KYR_PACK_AUTH_HELLO_REPLY:
    case KYR_PACK_AUTH_LOGIN:
    case KYR_PACK_AUTH_LOGIN_REPLY:
    case KYR_PACK_UPD_GET_REPLY:
        return s.Serialize(body.m_data);
    case KYR_PACK_AUTH_ERROR:
        return s.Serialize(body.m_int0);
    case KYR_PACK_AUTH_ERROR_US:
    case KYR_PACK_AUTH_ERROR_BANNED:
        return s.Serialize(body.m_int0) && s.Serialize(body.m_data);
    case KYR_PACK_RESTORE_SSN:
        return s.Serialize(body.m_int64a) && s.Serialize(body.m_int64b);
    case KYR_PACK_RESTORE_SSN_REPLY:
        // The reply carries m_int64b, not m_int64a, so its reader must look there.
        return s.Serialize(body.m_int64b);
    default:
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_ROUTER, "Failed to serialize a packet because its type is invalid. Type: %i",
                    body.m_packetType);
        return false;
    }
}
