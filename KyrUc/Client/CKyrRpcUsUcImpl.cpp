#include "KyrUc/Client/CKyrRpcUsUcImpl.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrLogDefs.h"

#define IMPL_LOG(sender, ...) KYR_LOG_NET(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, (sender), __VA_ARGS__)

CKyrRpcUsUcImpl::CKyrRpcUsUcImpl(CKyrNetContainer* container, CKyrUpdClientEngine* engine)
    : CKyrRpc::CUsUc<CKyrUpdNodeUs, 1>(container), m_engine(engine)
{
}

bool CKyrRpcUsUcImpl::CancelDownloadReply(CKyrUpdNodeUs* sender)
{
    IMPL_LOG(sender, "CancelDownloadReply()");
    m_engine->GetCancelReplyEvent().Set();
    return true;
}

bool CKyrRpcUsUcImpl::UploadCrashDumpsReply(CKyrUpdNodeUs* sender)
{
    IMPL_LOG(sender, "UploadCrashDumpsReply()");
    m_engine->GetDumpsReplyEvent().Set();
    return true;
}

bool CKyrRpcUsUcImpl::BuildInfo(CKyrUpdNodeUs* sender, bool hashIsValid, CKyrRpcArgs::CUsBuildInfo buildInfo,
                                std::vector<CKyrRpcArgs::CNetAddress> peers)
{
    IMPL_LOG(sender, "BuildInfo(), hashIsValid: %i, buildInfoSize: %i, peers: %i", hashIsValid ? 1 : 0,
             static_cast<int>(buildInfo.m_data.size()), static_cast<int>(peers.size()));
    CKyrSmartPtr<CKyrBuildInfo> received;
    if (!hashIsValid) {
        const SKyrUpdClientEngineParams& params = m_engine->GetParams();
        received = new CKyrBuildInfo();
        const bool read = params.m_checkBuildInfoSignature
                              ? received->UnpackSigned(buildInfo.m_data, params.m_buildInfoPublicKey)
                              : received->Unpack(buildInfo.m_data);
        if (!read) {
            m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return true;
        }
        // The file is only a cache of what the server said; a failed write changes nothing here.
        (void)CKyrBuildInfo::Save(buildInfo.m_data);
    }
    // The peers of this call are counted, not used.
    m_engine->GetStorage().SetDownloadedBuildInfo(received, hashIsValid);
    return true;
}

bool CKyrRpcUsUcImpl::Peers(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CNetAddress> peers)
{
    IMPL_LOG(sender, "Peers(), peers: %i", static_cast<int>(peers.size()));
    for (const CKyrRpcArgs::CNetAddress& peer : peers)
        (void)m_engine->GetP2PDb().AddNewPeer(peer.m_host, peer.m_port);
    return true;
}

bool CKyrRpcUsUcImpl::Data(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CUsTransferUnit> units)
{
    IKyrUpdClientStorage& storage = m_engine->GetStorage();
    for (CKyrRpcArgs::CUsTransferUnit& unit : units) {
        // The call's own copy of the payload moves on into the storage.
        if (!storage.SaveReceivedDataFromUs(unit.m_hash, unit.m_transferUnitIndex, std::move(unit.m_data))) {
            m_engine->SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR);
            break;
        }
        sender->DataUnitIsReceived(unit.m_hash, unit.m_transferUnitIndex);
    }
    storage.SetDataIsReceivedEvent();
    return true;
}
