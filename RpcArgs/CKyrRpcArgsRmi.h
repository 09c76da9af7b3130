#pragma once
// Argument records of the game services' RMI layer: a typed key, an object named by type and key, an
// object named by its node, type and primary key, and two opaque byte runs (a call, an object's
// initialisation parameters) that this system carries without reading. Pattern and threading:
// RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

#define KYR_RPC_ARGS_MEMBERS_CRmiInitObjectParams(MEMBER) MEMBER("TVectorChar", m_data)
KYR_RPC_ARGS_CLASS(CRmiInitObjectParams)

#define KYR_RPC_ARGS_MEMBERS_CRmiCall(MEMBER) MEMBER("TVectorChar", m_data)
KYR_RPC_ARGS_CLASS(CRmiCall)

#define KYR_RPC_ARGS_MEMBERS_CRmiLocatedObject(MEMBER)                                                                 \
    MEMBER("__int64", m_nodeId)                                                                                        \
    MEMBER("int", m_objectType)                                                                                        \
    MEMBER("__int64", m_primaryKey)
KYR_RPC_ARGS_CLASS(CRmiLocatedObject)

// Its last two members have the wire form of a CRmiKey, but it neither holds nor derives from one.
#define KYR_RPC_ARGS_MEMBERS_CRmiObject(MEMBER)                                                                        \
    MEMBER("int", m_objectType)                                                                                        \
    MEMBER("int", m_keyType)                                                                                           \
    MEMBER("__int64", m_key)
KYR_RPC_ARGS_CLASS(CRmiObject)

#define KYR_RPC_ARGS_MEMBERS_CRmiKey(MEMBER)                                                                           \
    MEMBER("int", m_keyType)                                                                                           \
    MEMBER("__int64", m_key)
KYR_RPC_ARGS_CLASS(CRmiKey)

} // namespace CKyrRpcArgs
