/*
 * Turns member tables into the record classes that the player, match and item calls carry, with no
 * hand-written method bodies. Each table is expanded twice by the class macro beneath it: once
 * into the data members and once into RegisterMetaInfo, which lists the same members in the same
 * order. That registered list drives the copy, compare, serialize and size code inherited from
 * CKyrMetaInfoBaseClass, so moving, adding or removing a row also changes the serialized form, and
 * both ends of a call must agree on it. The records do not refer to one another; rows that recur,
 * such as m_playerId, are independent members.
 */
#pragma once
// Argument records of the game services' player, match and item calls: paint and appearance actions,
// a buff instance, players in a game, a player's statistics value, name, info and chat group, a
// challenge between clan groups and its spectators' view. Pattern and threading:
// RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// The third argument makes all three ids of a fresh record start at -1 instead of 0, so an id that
// was never set differs from one set to 0. The first row is declared as TMemberType<"TKyrDbId">
// m_itemInstanceId{-1}, while its registration takes just the type name and the member, so the -1
// is not part of what is registered. A row without a third argument gets empty braces, which give
// zero. Each row but the last ends in a backslash; a // comment inside the table would swallow the
// rows after it, because continued lines are joined before comments are removed.
#define KYR_RPC_ARGS_MEMBERS_CPaintAction(MEMBER)                                                                      \
    MEMBER("TKyrDbId", m_itemInstanceId, -1)                                                                           \
    MEMBER("TKyrDbId", m_rPaintItemId, -1)                                                                             \
    MEMBER("TKyrDbId", m_gPaintItemId, -1)
// The class name is pasted onto KYR_RPC_ARGS_MEMBERS_, so the table must bear exactly this name
// and stand above this line; here KYR_RPC_ARGS_MEMBERS_CPaintAction is found and the class is
// named "CKyrRpcArgs::CPaintAction" in its meta-info. RegisterMetaInfo builds a local sample
// record and hands it to each registration row, so the class must stay default-constructible. The
// macro already ends with the closing brace and semicolon, so none follows here. A new record
// needs its table, this line and a place in the list that RegisterAll works through; the table
// alone declares nothing.
KYR_RPC_ARGS_CLASS(CPaintAction)

#define KYR_RPC_ARGS_MEMBERS_CAppearanceAction(MEMBER)                                                                 \
    MEMBER("TKyrDbId", m_slotInstanceId, -1)                                                                           \
    MEMBER("TKyrDbId", m_appearanceItemId, -1)                                                                         \
    MEMBER("TKyrDbId", m_rPaintItemId, -1)                                                                             \
    MEMBER("TKyrDbId", m_gPaintItemId, -1)
KYR_RPC_ARGS_CLASS(CAppearanceAction)

// Its two Vec3 members need a serializer that allows templates.
#define KYR_RPC_ARGS_MEMBERS_CBuffInstanceDesc(MEMBER)                                                                 \
    MEMBER("int", m_nUid)                                                                                              \
    MEMBER("TKyrDbId", m_nStorageId)                                                                                   \
    MEMBER("TKyrGuid", m_nCasterGuid)                                                                                  \
    MEMBER("bool", m_bOnCaster)                                                                                        \
    MEMBER("bool", m_bCrit)                                                                                            \
    MEMBER("Vec3", m_vSourcePos)                                                                                       \
    MEMBER("Vec3", m_vHitPos)                                                                                          \
    MEMBER("float", m_fCriticalPower)                                                                                  \
    MEMBER("int", m_iAttackType)                                                                                       \
    MEMBER("TKyrDbId", m_iItemId)                                                                                      \
    MEMBER("unsigned int", m_uiCreationFlags)
KYR_RPC_ARGS_CLASS(CBuffInstanceDesc)

#define KYR_RPC_ARGS_MEMBERS_CRcPlayerInGame(MEMBER)                                                                   \
    MEMBER("TKyrDbId", m_sceneObjectInstanceId)                                                                        \
    MEMBER("TKyrGmSessionId", m_sessionId)                                                                             \
    MEMBER("int", m_teamId)                                                                                            \
    MEMBER("int", m_bw)                                                                                                \
    MEMBER("float", m_bwAddedByBv)                                                                                     \
    MEMBER("float", m_bwAddedByR)                                                                                      \
    MEMBER("int", m_battleValue)                                                                                       \
    MEMBER("float", m_rating)
KYR_RPC_ARGS_CLASS(CRcPlayerInGame)

#define KYR_RPC_ARGS_MEMBERS_CSvPlayerInGame(MEMBER)                                                                   \
    MEMBER("TKyrDbId", m_sceneObjectInstanceId)                                                                        \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("TKyrGmSessionId", m_sessionId)                                                                             \
    MEMBER("int", m_teamId)
KYR_RPC_ARGS_CLASS(CSvPlayerInGame)

#define KYR_RPC_ARGS_MEMBERS_CSvPlayerEobStatistics(MEMBER)                                                            \
    MEMBER("TKyrDbId", m_playerBattleStatisticsId)                                                                     \
    MEMBER("float", m_value)
KYR_RPC_ARGS_CLASS(CSvPlayerEobStatistics)

#define KYR_RPC_ARGS_MEMBERS_CPlayerName(MEMBER)                                                                       \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)
KYR_RPC_ARGS_CLASS(CPlayerName)

#define KYR_RPC_ARGS_MEMBERS_CPlayerInfo(MEMBER)                                                                       \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("std::wstring", m_clanName)                                                                                 \
    MEMBER("TKyrDbId", m_sceneObjectId)                                                                                \
    MEMBER("int", m_level)
KYR_RPC_ARGS_CLASS(CPlayerInfo)

#define KYR_RPC_ARGS_MEMBERS_CPlayerChatInfo(MEMBER)                                                                   \
    MEMBER("int", m_groupType)                                                                                         \
    MEMBER("TKyrDbId", m_groupId)
KYR_RPC_ARGS_CLASS(CPlayerChatInfo)

// The four player bounds are null until set; two null bounds are equal.
#define KYR_RPC_ARGS_MEMBERS_CChallengeInfo(MEMBER)                                                                    \
    MEMBER("TKyrDbId", m_challengeId)                                                                                  \
    MEMBER("TKyrDbId", m_initialGroupId)                                                                               \
    MEMBER("TKyrDbId", m_opponentGroupId)                                                                              \
    MEMBER("std::wstring", m_opponentClanName)                                                                         \
    MEMBER("std::wstring", m_opponentGroupName)                                                                        \
    MEMBER("TKyrDbId", m_levelId)                                                                                      \
    MEMBER("SKyrDateTime", m_date)                                                                                     \
    MEMBER("TKyrDbId", m_state)                                                                                        \
    MEMBER("TKyrDbId", m_initialTeamId)                                                                                \
    MEMBER("TKyrDbId", m_winnerClanGroupId)                                                                            \
    MEMBER("TKyrDbId", m_clanGroupGameTypeId)                                                                          \
    MEMBER("CKyrVariant<int>", m_minPlayerCount)                                                                       \
    MEMBER("CKyrVariant<int>", m_maxPlayerCount)                                                                       \
    MEMBER("CKyrVariant<int>", m_minPlayerLevel)                                                                       \
    MEMBER("CKyrVariant<int>", m_maxPlayerLevel)
KYR_RPC_ARGS_CLASS(CChallengeInfo)

#define KYR_RPC_ARGS_MEMBERS_CSpectatorChallengeInfo(MEMBER)                                                           \
    MEMBER("TKyrDbId", m_challengeId)                                                                                  \
    MEMBER("std::wstring", m_firstClanName)                                                                            \
    MEMBER("std::wstring", m_firstGroupName)                                                                           \
    MEMBER("std::wstring", m_secondClanName)                                                                           \
    MEMBER("std::wstring", m_secondGroupName)                                                                          \
    MEMBER("TKyrDbId", m_clanGroupGameTypeId)                                                                          \
    MEMBER("TKyrDbId", m_state)                                                                                        \
    MEMBER("TKyrDbId", m_levelId)
KYR_RPC_ARGS_CLASS(CSpectatorChallengeInfo)

} // namespace CKyrRpcArgs
