/*
 * Reads the build information through a fresh object and hands the storage either that object or a
 * null pointer.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerLoadBuildInfo.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"

void CKyrUpdClientHandlerLoadBuildInfo::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    const SKyrUpdClientEngineParams& params = engine.GetParams();
    CKyrSmartPtr<IKyrUpdClientBuildInfo> buildInfo = engine.GetParts().CreateBuildInfo();
    bool loaded = buildInfo && (params.m_checkBuildInfoSignature ? buildInfo->LoadSigned(params.m_buildInfoPublicKey)
                                                                 : buildInfo->Load());
    // A failed load stores null, which makes CKyrUpdClientHandlerDownloadInfo send an empty hash.
    engine.GetStorage().SetLoadedBuildInfo(loaded ? buildInfo : CKyrSmartPtr<IKyrUpdClientBuildInfo>());
}
