#pragma once
// IKyrUpdClientEngineParts: makes the engine's parts that belong to other areas of the engine: the
// storage, the peers database, the engine's net container (which reports to the engine it is made
// for), empty build-information objects and the P2P switch that each update-server node holds. The
// engine calls the factory while it is constructed (CreateBuildInfo from LoadBuildInfo,
// CreateP2PSystem from the network thread that makes an update-server node); tests give it doubles.

#include <memory>

#include "KyrUc/Client/IKyrUpdClientBuildInfo.h"
#include "KyrUc/Client/IKyrUpdClientP2PDb.h"
#include "KyrUc/Client/IKyrUpdClientP2PSystem.h"
#include "KyrUc/Client/IKyrUpdClientStorage.h"
#include "KyrUc/Client/IKyrUpdNetContainer.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUpdClientEngine;

class IKyrUpdClientEngineParts
{
public:
    virtual ~IKyrUpdClientEngineParts() = default;

    virtual std::unique_ptr<IKyrUpdClientStorage> CreateStorage() = 0;
    virtual std::unique_ptr<IKyrUpdClientP2PDb> CreateP2PDb() = 0;
    // engine: the engine under construction; the container keeps a plain pointer to it.
    virtual std::unique_ptr<IKyrUpdNetContainer> CreateNetContainer(CKyrUpdClientEngine& engine) = 0;
    virtual CKyrSmartPtr<IKyrUpdClientBuildInfo> CreateBuildInfo() = 0;
    // The P2P switch of one update-server node of the engine (not running).
    virtual std::unique_ptr<IKyrUpdClientP2PSystem> CreateP2PSystem(CKyrUpdClientEngine& engine) = 0;
};
