#pragma once
// CKyrUpdClientEngineParts: the engine's production parts: the update storage, the engine's net
// container, build-information objects, and, until the P2P distribution exists, a peers database
// that only logs the addresses it is given and a P2P switch that never starts a thread.
// Owned by the engine (see IKyrUpdClientEngineParts); keeps no state, any thread.

#include "KyrUc/Client/IKyrUpdClientEngineParts.h"

class CKyrUpdClientEngineParts : public IKyrUpdClientEngineParts
{
public:
    std::unique_ptr<IKyrUpdClientStorage> CreateStorage() override;
    std::unique_ptr<IKyrUpdClientP2PDb> CreateP2PDb() override;
    std::unique_ptr<IKyrUpdNetContainer> CreateNetContainer(CKyrUpdClientEngine& engine) override;
    CKyrSmartPtr<IKyrUpdClientBuildInfo> CreateBuildInfo() override;
    std::unique_ptr<IKyrUpdClientP2PSystem> CreateP2PSystem(CKyrUpdClientEngine& engine) override;
};
