/*
 * The cluster's configuration is modelled as small flat records, much like rows of linked tables,
 * generated from member lists. To find the machine behind a database, take m_sqlServerId from its
 * CJsSqlDb, find the CJsSqlServer with that id, then use its m_hostId to find the CJsHost. The
 * records hold ids and not pointers, so nothing here checks that the target exists, and the code
 * that uses them must do the lookup and handle an id with no match. Settings and statistic values
 * are carried as text, which leaves their interpretation to the reader.
 */
#pragma once
// Argument records of the server cluster's configuration: hosts, SQL servers, databases, settings
// records, an application's settings and one statistic of an application. Records refer to one another
// by id (a database names its SQL server's m_sqlServerId, an SQL server its host's m_id). Pattern and
// threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// The host's own key is called plain m_id, while the other records refer to it as m_hostId; SQL
// servers, databases and settings records use a longer name for their own key. With a host of m_id
// 7, an SQL server that runs on it has m_hostId 7 and a separate m_sqlServerId, say 3, and its
// databases carry 3, not 7. Both are TKyrDbId, so the compiler does not catch one being used in
// place of the other.
#define KYR_RPC_ARGS_MEMBERS_CJsHost(MEMBER)                                                                           \
    MEMBER("TKyrDbId", m_id)                                                                                           \
    MEMBER("std::string", m_address)                                                                                   \
    MEMBER("std::string", m_name)
// Two records further down look alike but identify their subject differently. CAppSettings has an
// int m_appType together with the m_appId of one application, whereas CJsSettings has a key of its
// own, m_settingsId, and a TKyrDbId m_appTypeId, with no application id. CJsStatistics holds a
// single value, so several statistics of one application take several records with the same
// m_appId and different m_statType.
KYR_RPC_ARGS_CLASS(CJsHost)

#define KYR_RPC_ARGS_MEMBERS_CJsSqlServer(MEMBER)                                                                      \
    MEMBER("TKyrDbId", m_sqlServerId)                                                                                  \
    MEMBER("TKyrDbId", m_hostId)                                                                                       \
    MEMBER("std::string", m_name)
KYR_RPC_ARGS_CLASS(CJsSqlServer)

#define KYR_RPC_ARGS_MEMBERS_CJsSqlDb(MEMBER)                                                                          \
    MEMBER("TKyrDbId", m_sqlDbId)                                                                                      \
    MEMBER("int", m_dbType)                                                                                            \
    MEMBER("TKyrDbId", m_sqlServerId)                                                                                  \
    MEMBER("std::string", m_name)                                                                                      \
    MEMBER("std::string", m_userName)                                                                                  \
    MEMBER("std::string", m_password)
KYR_RPC_ARGS_CLASS(CJsSqlDb)

#define KYR_RPC_ARGS_MEMBERS_CAppSettings(MEMBER)                                                                      \
    MEMBER("int", m_appType)                                                                                           \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("std::string", m_settings)
KYR_RPC_ARGS_CLASS(CAppSettings)

#define KYR_RPC_ARGS_MEMBERS_CJsSettings(MEMBER)                                                                       \
    MEMBER("TKyrDbId", m_settingsId)                                                                                   \
    MEMBER("TKyrDbId", m_appTypeId)                                                                                    \
    MEMBER("std::string", m_name)                                                                                      \
    MEMBER("std::string", m_data)
KYR_RPC_ARGS_CLASS(CJsSettings)

#define KYR_RPC_ARGS_MEMBERS_CJsStatistics(MEMBER)                                                                     \
    MEMBER("TKyrDbId", m_appId)                                                                                        \
    MEMBER("int", m_statType)                                                                                          \
    MEMBER("std::string", m_statValue)
KYR_RPC_ARGS_CLASS(CJsStatistics)

} // namespace CKyrRpcArgs
