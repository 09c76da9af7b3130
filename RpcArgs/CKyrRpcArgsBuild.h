#pragma once
// Argument records of the tournament and build services: an update of a tournament game set, one
// entry of the build service's log, and the parameters of one build (the only record of the catalogue
// that holds records: its macros, by value). Pattern and threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/CKyrRpcArgsCore.h"
#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

#define KYR_RPC_ARGS_MEMBERS_CBsBuildParams(MEMBER)                                                                    \
    MEMBER("int", m_buildType)                                                                                         \
    MEMBER("int", m_revision)                                                                                          \
    MEMBER("std::string", m_qelVerName)                                                                                \
    MEMBER("std::string", m_qelVerNamePrevious)                                                                        \
    MEMBER("TIntsVec", m_projects)                                                                                     \
    MEMBER("TIntsVec", m_packs)                                                                                        \
    MEMBER("bool", m_commit)                                                                                           \
    MEMBER("bool", m_incrementalPacks)                                                                                 \
    MEMBER("std::string", m_qelVerSubversion)                                                                          \
    MEMBER("CStringVec", m_macros)
KYR_RPC_ARGS_CLASS(CBsBuildParams)

#define KYR_RPC_ARGS_MEMBERS_CBsLog(MEMBER)                                                                            \
    MEMBER("int", m_eventType)                                                                                         \
    MEMBER("std::string", m_text)
KYR_RPC_ARGS_CLASS(CBsLog)

#define KYR_RPC_ARGS_MEMBERS_CGaSsTournamentGameSetUpdate(MEMBER)                                                      \
    MEMBER("TKyrDbId", m_ssTournamentGameSetId)                                                                        \
    MEMBER("SKyrDateTime", m_startTime)                                                                                \
    MEMBER("__int64", m_timeBetweenBattlesS)
KYR_RPC_ARGS_CLASS(CGaSsTournamentGameSetUpdate)

} // namespace CKyrRpcArgs
