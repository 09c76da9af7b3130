/*
 * Seventeen flat record classes, generated from member lists, together describe how the cluster's
 * applications are linked. Three of them (Jc, Js and Mu) name a host directly through m_hostId;
 * the other fourteen have m_jcAppId instead, and no record has both. Further ids link applications
 * to one another and to databases, so the whole forms a graph that a reader walks by looking up
 * ids. The lists are alike but not uniform: ports, the stopped flag, the log database and the
 * settings id are each absent from some, so code that handles several kinds has to check what each
 * class really has.
 */
#pragma once
// Argument records of the server cluster's applications, one class per kind of application (the code
// at the end of the class name). A record holds the application's id, the ids of the records it is
// tied to (another application, a host, databases, a settings record; RpcArgs/CKyrRpcArgsCluster.h),
// its ports where it has any and a stopped flag. Classes with the same member list (Us, Ls, As; Stp,
// Px; Pc, Bp) stay distinct classes. Pattern and threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// This is the commonest shape, and the other lists vary it. m_port is in nine classes, and Cs and
// Ss add a second port, m_portTrusted. m_isStopped is absent from Bp, Jc, Js, Ga, Mu and Pc,
// m_logSqlDbId from Js, Mu and Sv, and m_settingsId from Mu alone. Gm is the widest with fifteen
// members, ten of them database ids, and has no m_gmAppId. Order varies too: here m_port comes
// before m_gmAppId, but in Sv m_rcAppId comes before m_port. The ids share the type TKyrDbId, so
// swapped ones still compile; assign them by member name.
#define KYR_RPC_ARGS_MEMBERS_CJsAppAs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
// As, Ls and Us have identical lists, yet each gets its own class, because a record's kind is
// known by its class name and not by any member: none of these lists has a type field. Merging
// such classes would lose that distinction in the registry. Ga and Bp are close but not equal,
// since Ga has m_ssAppId where Bp has m_gmAppId. A new kind needs its list, a line like this one
// below it, and an entry in the table returned by GetClassTable; without that entry RegisterAll
// does not build or register it.
KYR_RPC_ARGS_CLASS(CJsAppAs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppBp(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppBp)

#define KYR_RPC_ARGS_MEMBERS_CJsAppJc(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_hostId)                                                                                       \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppJc)

#define KYR_RPC_ARGS_MEMBERS_CJsAppJs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_hostId)                                                                                       \
    MEMBER("TKyrDbId", m_muAppId)                                                                                      \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppJs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppCs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("int", m_portTrusted)                                                                                       \
    MEMBER("TKyrDbId", m_ssAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppCs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppGa(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_ssAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppGa)

#define KYR_RPC_ARGS_MEMBERS_CJsAppGm(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_mainSqlDbId)                                                                                  \
    MEMBER("TKyrDbId", m_accSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_ghSqlDbId)                                                                                    \
    MEMBER("TKyrDbId", m_statGmSqlDbId)                                                                                \
    MEMBER("TKyrDbId", m_statRcSqlDbId)                                                                                \
    MEMBER("TKyrDbId", m_statWebSqlDbId)                                                                               \
    MEMBER("TKyrDbId", m_statCsSqlDbId)                                                                                \
    MEMBER("TKyrDbId", m_finSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_webSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppGm)

#define KYR_RPC_ARGS_MEMBERS_CJsAppLs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppLs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppMs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_accSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppMs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppMu(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_hostId)                                                                                       \
    MEMBER("int", m_port)
KYR_RPC_ARGS_CLASS(CJsAppMu)

#define KYR_RPC_ARGS_MEMBERS_CJsAppPc(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppPc)

#define KYR_RPC_ARGS_MEMBERS_CJsAppPx(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppPx)

#define KYR_RPC_ARGS_MEMBERS_CJsAppSs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("int", m_portTrusted)                                                                                       \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppSs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppStp(MEMBER)                                                                         \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppStp)

#define KYR_RPC_ARGS_MEMBERS_CJsAppUs(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppUs)

#define KYR_RPC_ARGS_MEMBERS_CJsAppRc(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_gmAppId)                                                                                      \
    MEMBER("TKyrDbId", m_asAppId)                                                                                      \
    MEMBER("TKyrDbId", m_logSqlDbId)                                                                                   \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppRc)

#define KYR_RPC_ARGS_MEMBERS_CJsAppSv(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("TKyrDbId", m_jcAppId)                                                                                      \
    MEMBER("TKyrDbId", m_rcAppId)                                                                                      \
    MEMBER("int", m_port)                                                                                              \
    MEMBER("TKyrDbId", m_statSqlDbId)                                                                                  \
    MEMBER("bool", m_isStopped)                                                                                        \
    MEMBER("TKyrDbId", m_settingsId)
KYR_RPC_ARGS_CLASS(CJsAppSv)

} // namespace CKyrRpcArgs
