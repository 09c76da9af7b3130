/*
 * Six plain data classes are generated here from preprocessor lists, and no logic is written by
 * hand. Each list gives a record's members as pairs of type text and name, and the
 * KYR_RPC_ARGS_CLASS line after it turns the list into a class of namespace CKyrRpcArgs. The two
 * channel records both carry m_id, which lets a user count be matched to its channel. These two
 * also give starting values for their numbers and flags; the other four lists give none.
 * CKyrRpcArgs::RegisterAll must have run before a record is made.
 */
#pragma once
// Argument records of the game services' chat calls: a channel, a channel's user count, the settings
// of public and of battle chat, one message, a player as chat shows him. Pattern and threading:
// RpcArgs/KyrRpcArgsPattern.h.

#include "RpcArgs/KyrRpcArgsPattern.h"

namespace CKyrRpcArgs {

// The third argument, where there is one, is the member's starting value, so MEMBER has to accept
// two arguments as well as three. A new channel that nobody has filled in reads m_id -1, m_order
// 0, m_max_players 0 and m_is_default false, and the -1 keeps it apart from a channel whose id is
// 0. m_name needs no third argument because a std::wstring starts out empty by itself.
// CChatChannelUsers uses the same -1 for its m_id, so an unfilled count does not point at channel
// 0 either.
#define KYR_RPC_ARGS_MEMBERS_CChatChannel(MEMBER)                                                                      \
    MEMBER("TKyrDbId", m_id, -1)                                                                                       \
    MEMBER("std::wstring", m_name)                                                                                     \
    MEMBER("int", m_order, 0)                                                                                          \
    MEMBER("int", m_max_players, 0)                                                                                    \
    MEMBER("bool", m_is_default, false)
// Just the class name is passed, so the member list is reached by joining KYR_RPC_ARGS_MEMBERS_ to
// that name. The list must therefore stand above this line and carry exactly the same spelling:
// renaming the class means changing both places. The same name is what the class registry files
// the record under, so a rename also changes what a lookup by name has to ask for.
KYR_RPC_ARGS_CLASS(CChatChannel)

#define KYR_RPC_ARGS_MEMBERS_CChatChannelUsers(MEMBER)                                                                 \
    MEMBER("TKyrDbId", m_id, -1)                                                                                       \
    MEMBER("int", m_users, 0)
KYR_RPC_ARGS_CLASS(CChatChannelUsers)

#define KYR_RPC_ARGS_MEMBERS_CPublicChatConfig(MEMBER)                                                                 \
    MEMBER("int", m_MaxMessageLen)                                                                                     \
    MEMBER("int", m_MaxChannelsPerPlayer)                                                                              \
    MEMBER("int", m_HistorySize)                                                                                       \
    MEMBER("bool", m_MessageCensoring)
KYR_RPC_ARGS_CLASS(CPublicChatConfig)

#define KYR_RPC_ARGS_MEMBERS_CBattleChatConfig(MEMBER)                                                                 \
    MEMBER("int", m_MaxMessageLen)                                                                                     \
    MEMBER("bool", m_MessageCensoring)
KYR_RPC_ARGS_CLASS(CBattleChatConfig)

#define KYR_RPC_ARGS_MEMBERS_CChatMessage(MEMBER)                                                                      \
    MEMBER("char", m_MsgType)                                                                                          \
    MEMBER("TKyrDbId", m_SenderId)                                                                                     \
    MEMBER("TKyrDbId", m_ChannelId)                                                                                    \
    MEMBER("std::wstring", m_SenderName)                                                                               \
    MEMBER("std::wstring", m_MsgText)                                                                                  \
    MEMBER("SKyrDateTime", m_MsgTime)
KYR_RPC_ARGS_CLASS(CChatMessage)

#define KYR_RPC_ARGS_MEMBERS_CChatPlayerInfo(MEMBER)                                                                   \
    MEMBER("TKyrDbId", m_playerId)                                                                                     \
    MEMBER("int", m_playerLevel)                                                                                       \
    MEMBER("std::wstring", m_playerName)                                                                               \
    MEMBER("TKyrDbId", m_accountId)                                                                                    \
    MEMBER("bool", m_isDevAccount)
KYR_RPC_ARGS_CLASS(CChatPlayerInfo)

} // namespace CKyrRpcArgs
