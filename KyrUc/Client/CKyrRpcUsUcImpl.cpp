#include "KyrUc/Client/CKyrRpcUsUcImpl.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdDataCall.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"
#include "Platform/KyrLogText.h"

#define IMPL_LOG(sender, ...) KYR_LOG_NET(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, (sender), __VA_ARGS__)

namespace {

// What a Data call carrying one unit adds to the unit's bytes.
constexpr int kDataCallOwnBytes = static_cast<int>(KyrUpdDataCallBytes(0, 1));

// A build whose single unit cannot pass the connection's frame limit would be asked for without
// end: every Data call with it is dropped on arrival.
bool UnitFitsConnection(const CKyrBuildInfo& build, int packetLimit)
{
    if (build.m_transferUnitSize <= packetLimit - kDataCallOwnBytes)
        return true;
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                "Build info is refused: transfer unit size %i and the Data call's own %i bytes exceed the "
                "connection's packet limit of %i bytes",
                build.m_transferUnitSize, kDataCallOwnBytes, packetLimit);
    return false;
}

} // namespace

CKyrRpcUsUcImpl::CKyrRpcUsUcImpl(CKyrNetContainer* container, CKyrUpdClientEngine* engine)
    : CKyrRpc::CUsUc<CKyrUpdNodeUs, 1>(container), m_engine(engine)
{
}

bool CKyrRpcUsUcImpl::CancelDownloadReply(CKyrUpdNodeUs* sender)
{
    m_engine->NoteServerActivity();
    IMPL_LOG(sender, "CancelDownloadReply()");
    m_engine->GetCancelReplyEvent().Set();
    return true;
}

bool CKyrRpcUsUcImpl::UploadCrashDumpsReply(CKyrUpdNodeUs* sender)
{
    m_engine->NoteServerActivity();
    IMPL_LOG(sender, "UploadCrashDumpsReply()");
    m_engine->GetDumpsReplyEvent().Set();
    return true;
}

bool CKyrRpcUsUcImpl::BuildInfo(CKyrUpdNodeUs* sender, bool hashIsValid, CKyrRpcArgs::CUsBuildInfo buildInfo,
                                std::vector<CKyrRpcArgs::CNetAddress> peers)
{
    m_engine->NoteServerActivity();
    IMPL_LOG(sender, "BuildInfo(), hashIsValid: %i, buildInfoSize: %i, peers: %i", hashIsValid ? 1 : 0,
             static_cast<int>(buildInfo.m_data.size()), static_cast<int>(peers.size()));
    const SKyrUpdClientEngineParams& params = m_engine->GetParams();
    const int packetLimit = params.m_usCfg.m_iNetPacketMaxSizeWithNode;
    CKyrSmartPtr<CKyrBuildInfo> received;
    if (hashIsValid) {
        // Only a hash that this launcher sent can be current, and it sends none without a build.
        CKyrSmartPtr<IKyrUpdClientBuildInfo> loaded = m_engine->GetStorage().GetLoadedBuildInfo();
        auto* installed = dynamic_cast<CKyrBuildInfo*>(loaded.Get());
        if (installed == nullptr) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                        "Build info is refused: the server calls the build current, but none is installed");
            m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return true;
        }
        if (!Acceptable(*installed, packetLimit))
            return true;
    } else {
        received = new CKyrBuildInfo();
        // An answer without a build (a server that has not published one) is no build to read.
        std::string refusal = buildInfo.m_data.empty() ? "the update server sent no build information"
                                                       : "the build information cannot be read";
        const bool read = !buildInfo.m_data.empty() &&
                          (params.m_checkBuildInfoSignature
                               ? received->UnpackSigned(buildInfo.m_data, params.m_buildInfoPublicKey, &refusal)
                               : received->Unpack(buildInfo.m_data));
        if (!read) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Build info is refused: %s", KyrLogText(refusal, KYR_LOG_MESSAGE_BYTES).c_str());
            m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR, refusal);
            return true;
        }
        if (!Acceptable(*received, packetLimit))
            return true;
        // The file is only a cache of what the server said; a failed write changes nothing here.
        (void)CKyrBuildInfo::Save(buildInfo.m_data);
    }
    // The peers of this call are counted, not used.
    m_engine->GetStorage().SetDownloadedBuildInfo(received, hashIsValid);
    return true;
}

bool CKyrRpcUsUcImpl::Acceptable(const CKyrBuildInfo& build, int packetLimit)
{
    if (!UnitFitsConnection(build, packetLimit)) {
        m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR,
                                     "the build's transfer unit of " + std::to_string(build.m_transferUnitSize) +
                                         " bytes does not fit the connection's packet limit of " +
                                         std::to_string(packetLimit) + " bytes");
        return false;
    }
    // A build made for other application ids would have its files taken for the wrong part.
    const SKyrUpdClientEngineParams& params = m_engine->GetParams();
    std::vector<int> wanted{params.m_updaterAppId};
    wanted.insert(wanted.end(), params.m_appIds.begin(), params.m_appIds.end());
    std::vector<int> held;
    for (const auto& app : build.m_apps)
        held.push_back(app->m_appId);
    const std::string missing = KyrUpdMissingAppsCause(held, wanted);
    if (missing.empty())
        return true;
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Build info is refused: %s", missing.c_str());
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR, missing);
    return false;
}

bool CKyrRpcUsUcImpl::Peers(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CNetAddress> peers)
{
    m_engine->NoteServerActivity();
    IMPL_LOG(sender, "Peers(), peers: %i", static_cast<int>(peers.size()));
    for (const CKyrRpcArgs::CNetAddress& peer : peers)
        (void)m_engine->GetP2PDb().AddNewPeer(peer.m_host, peer.m_port);
    return true;
}

bool CKyrRpcUsUcImpl::Data(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CUsTransferUnit> units)
{
    m_engine->NoteServerActivity();
    IKyrUpdClientStorage& storage = m_engine->GetStorage();
    for (CKyrRpcArgs::CUsTransferUnit& unit : units) {
        // Only what was asked for is kept: a unit nobody waits for would stay in memory until its
        // block completed, which may be never. The node logs it as not requested.
        if (!sender->IsUnitRequested(unit.m_hash, unit.m_transferUnitIndex)) {
            sender->DataUnitIsReceived(unit.m_hash, unit.m_transferUnitIndex);
            continue;
        }
        // The call's own copy of the payload moves on into the storage.
        if (!storage.SaveReceivedDataFromUs(unit.m_hash, unit.m_transferUnitIndex, std::move(unit.m_data))) {
            m_engine->SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR, KyrUpdFileErrorCause());
            break;
        }
        sender->DataUnitIsReceived(unit.m_hash, unit.m_transferUnitIndex);
    }
    storage.SetDataIsReceivedEvent();
    return true;
}
