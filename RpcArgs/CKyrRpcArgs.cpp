#include "RpcArgs/CKyrRpcArgs.h"

namespace CKyrRpcArgs {

namespace {

// The registration order of the catalogue. Meta-infos are built from this list, never from the order
// of static initialisation.
const TGetStaticMetaInfo kClassTable[] = {
    &CId::GetStaticMetaInfo,
    &CIdArray::GetStaticMetaInfo,
    &CString::GetStaticMetaInfo,
    &CWString::GetStaticMetaInfo,
    &CObjectInfo::GetStaticMetaInfo,
    &CPaintAction::GetStaticMetaInfo,
    &CAppearanceAction::GetStaticMetaInfo,
    &CBuffInstanceDesc::GetStaticMetaInfo,
    &CRcPlayerInGame::GetStaticMetaInfo,
    &CSvPlayerInGame::GetStaticMetaInfo,
    &CSvPlayerEobStatistics::GetStaticMetaInfo,
    &CPlayerName::GetStaticMetaInfo,
    &CPlayerInfo::GetStaticMetaInfo,
    &CPlayerChatInfo::GetStaticMetaInfo,
    &CClanGroupInfo::GetStaticMetaInfo,
    &CFriendInfo::GetStaticMetaInfo,
    &CFriendState::GetStaticMetaInfo,
    &CFriendGroupMemberInfo::GetStaticMetaInfo,
    &CClanMemberInfo::GetStaticMetaInfo,
    &CChallengeInfo::GetStaticMetaInfo,
    &CClanGroupMemberInfo::GetStaticMetaInfo,
    &CSpectatorChallengeInfo::GetStaticMetaInfo,
    &CUpdatableApplication::GetStaticMetaInfo,
    &CJsHost::GetStaticMetaInfo,
    &CJsSqlServer::GetStaticMetaInfo,
    &CJsSqlDb::GetStaticMetaInfo,
    &CJsAppAs::GetStaticMetaInfo,
    &CJsAppBp::GetStaticMetaInfo,
    &CJsAppJc::GetStaticMetaInfo,
    &CJsAppJs::GetStaticMetaInfo,
    &CJsAppCs::GetStaticMetaInfo,
    &CJsAppGa::GetStaticMetaInfo,
    &CJsAppGm::GetStaticMetaInfo,
    &CJsAppLs::GetStaticMetaInfo,
    &CJsAppMs::GetStaticMetaInfo,
    &CJsAppMu::GetStaticMetaInfo,
    &CJsAppPc::GetStaticMetaInfo,
    &CJsAppPx::GetStaticMetaInfo,
    &CJsAppSs::GetStaticMetaInfo,
    &CJsAppStp::GetStaticMetaInfo,
    &CJsAppUs::GetStaticMetaInfo,
    &CJsAppRc::GetStaticMetaInfo,
    &CJsAppSv::GetStaticMetaInfo,
    &CAppSettings::GetStaticMetaInfo,
    &CJsSettings::GetStaticMetaInfo,
    &CJsStatistics::GetStaticMetaInfo,
    &CBsBuildParams::GetStaticMetaInfo,
    &CBsLog::GetStaticMetaInfo,
    &CUsCrashDump::GetStaticMetaInfo,
    &CUsLogFile::GetStaticMetaInfo,
    &CUsUserSysInfo::GetStaticMetaInfo,
    &CUsUpdaterInfo::GetStaticMetaInfo,
    &CUsHash::GetStaticMetaInfo,
    &CUsTransferUnitInfo::GetStaticMetaInfo,
    &CUsTransferUnit::GetStaticMetaInfo,
    &CUsBuildInfo::GetStaticMetaInfo,
    &CNetAddress::GetStaticMetaInfo,
    &CGaSsTournamentGameSetUpdate::GetStaticMetaInfo,
    &CRmiInitObjectParams::GetStaticMetaInfo,
    &CRmiCall::GetStaticMetaInfo,
    &CRmiLocatedObject::GetStaticMetaInfo,
    &CRmiObject::GetStaticMetaInfo,
    &CRmiKey::GetStaticMetaInfo,
    &CChatChannel::GetStaticMetaInfo,
    &CChatChannelUsers::GetStaticMetaInfo,
    &CPublicChatConfig::GetStaticMetaInfo,
    &CBattleChatConfig::GetStaticMetaInfo,
    &CChatMessage::GetStaticMetaInfo,
    &CChatPlayerInfo::GetStaticMetaInfo,
};

} // namespace

std::span<const TGetStaticMetaInfo> GetClassTable() { return kClassTable; }

void RegisterAll()
{
    // The first call of a getter builds and registers its meta-info; registering it again is harmless
    // and restores an emptied registry.
    for (TGetStaticMetaInfo getStaticMetaInfo : kClassTable)
        CKyrMetaInfo::Register(&getStaticMetaInfo());
}

} // namespace CKyrRpcArgs
