#pragma once
// General argument records of the game services' calls: one database id, a list of ids, one narrow
// string, one wide string, the description of a game object. CString is also the element of the
// "CStringVec" members of other records. Pattern and threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

#define KYR_RPC_ARGS_MEMBERS_CId(MEMBER) MEMBER("TKyrDbId", m_id)
KYR_RPC_ARGS_CLASS(CId)

// The ids travel as one block of 8-byte little-endian values, never packed.
#define KYR_RPC_ARGS_MEMBERS_CIdArray(MEMBER) MEMBER("TKyrDbIdsVec", m_ids)
KYR_RPC_ARGS_CLASS(CIdArray)

// Held by value in vectors: a copy is a new, unshared record.
#define KYR_RPC_ARGS_MEMBERS_CString(MEMBER) MEMBER("std::string", m_string)
KYR_RPC_ARGS_CLASS(CString)

#define KYR_RPC_ARGS_MEMBERS_CWString(MEMBER) MEMBER("std::wstring", m_string)
KYR_RPC_ARGS_CLASS(CWString)

#define KYR_RPC_ARGS_MEMBERS_CObjectInfo(MEMBER)                                                                       \
    MEMBER("TKyrGuid", m_hGuid)                                                                                        \
    MEMBER("TKyrDbId", m_hInstance)                                                                                    \
    MEMBER("TKyrGuid", m_hCaster)                                                                                      \
    MEMBER("int", m_iTeamId)                                                                                           \
    MEMBER("TFloatsVec", m_arStats)                                                                                    \
    MEMBER("TFloatsVec", m_arTypedXp)
KYR_RPC_ARGS_CLASS(CObjectInfo)

} // namespace CKyrRpcArgs
