/*
 * Six record classes for clans and friends are generated from member lists, all of them flat: ids,
 * numbers and wide strings, with no record nested in another. Relations are expressed through ids,
 * so a clan member's m_groupId leads to the group record with that m_groupId, and a group's
 * m_leaderId is a player's id. The four records for friends and members of a clan or clan group
 * begin with the player's id and name, as does the friend group member, but the lists part ways
 * after that. No list gives starting values, so code that makes a record should fill in every
 * member before using it.
 */
#pragma once
// Argument records of the game services' clan and friend calls: a clan group, members of a clan, of a
// clan group and of a friend group, a friend and a friend's state. Records that share leading members
// are distinct classes with members of their own. Pattern and threading: RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// A list is one logical line: the backslash at the end of each row joins it to the next, and the
// last row has none. A // comment inside the list would swallow all the rows after it, because
// rows are joined before comments are removed, and a blank after a backslash can break the joining
// on some compilers. Notes on a member therefore belong above the #define. This record gives the
// leader by id alone; the leader's name has to come from a record that pairs m_playerId with
// m_name, such as CClanMemberInfo.
#define KYR_RPC_ARGS_MEMBERS_CClanGroupInfo(MEMBER)                                                                    \
    MEMBER("TKyrDbId", m_groupId)                                                                                      \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("TKyrDbId", m_leaderId)
// Nothing is inherited between the classes generated by these lines, so a shared member has to be
// changed in each list that repeats it. CFriendState, for example, repeats the six members of
// CFriendInfo in the same order and adds m_state as the seventh; a member added to CFriendInfo
// does not appear in CFriendState. Similar lists can also differ in order: m_battleValue is fifth
// in CFriendGroupMemberInfo but sixth in CClanGroupMemberInfo, where m_clanRank comes first.
// Access members by name and do not copy one record over another as raw memory.
KYR_RPC_ARGS_CLASS(CClanGroupInfo)

#define KYR_RPC_ARGS_MEMBERS_CFriendInfo(MEMBER)                                                                       \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("std::wstring", m_clanName)                                                                                 \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)                                                                                             \
    MEMBER("TKyrDbId", m_friendshipId)
KYR_RPC_ARGS_CLASS(CFriendInfo)

#define KYR_RPC_ARGS_MEMBERS_CFriendState(MEMBER)                                                                      \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("std::wstring", m_clanName)                                                                                 \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)                                                                                             \
    MEMBER("TKyrDbId", m_friendshipId)                                                                                 \
    MEMBER("int", m_state)
KYR_RPC_ARGS_CLASS(CFriendState)

#define KYR_RPC_ARGS_MEMBERS_CFriendGroupMemberInfo(MEMBER)                                                            \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)                                                                                             \
    MEMBER("int", m_battleValue)                                                                                       \
    MEMBER("int", m_status)
KYR_RPC_ARGS_CLASS(CFriendGroupMemberInfo)

#define KYR_RPC_ARGS_MEMBERS_CClanMemberInfo(MEMBER)                                                                   \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)                                                                                             \
    MEMBER("int", m_state)                                                                                             \
    MEMBER("TKyrDbId", m_groupId)
KYR_RPC_ARGS_CLASS(CClanMemberInfo)

#define KYR_RPC_ARGS_MEMBERS_CClanGroupMemberInfo(MEMBER)                                                              \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)                                                                                             \
    MEMBER("int", m_clanRank)                                                                                          \
    MEMBER("int", m_battleValue)
KYR_RPC_ARGS_CLASS(CClanGroupMemberInfo)

} // namespace CKyrRpcArgs
