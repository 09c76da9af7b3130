#include "KyrUc/Client/CKyrUpdClientEngineParts.h"

#include "KyrUc/Client/CKyrUpdNetContainer.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrUpdClientStorage.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrLogDefs.h"

namespace {

// Peers are not traded yet: the database keeps nothing.
class CNoPeersDb : public IKyrUpdClientP2PDb
{
public:
    bool Init(bool debugReuseHandledPeers, int debugListeningPort) override { return true; }
    void ResetFull() override {}
    void ResetForReconnect() override {}
    bool AddNewPeer(const std::string& host, int port) override
    {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT_P2P, "New IP is received: %s:%i", host.c_str(), port);
        return true;
    }
};

// No P2P thread to start or stop.
class CNoP2PSystem : public IKyrUpdClientP2PSystem
{
public:
    void Start() override {}
    void Stop() override {}
};

} // namespace

std::unique_ptr<IKyrUpdClientStorage> CKyrUpdClientEngineParts::CreateStorage()
{
    return std::make_unique<CKyrUpdClientStorage>();
}

std::unique_ptr<IKyrUpdClientP2PDb> CKyrUpdClientEngineParts::CreateP2PDb() { return std::make_unique<CNoPeersDb>(); }

std::unique_ptr<IKyrUpdNetContainer> CKyrUpdClientEngineParts::CreateNetContainer(CKyrUpdClientEngine& engine)
{
    return std::make_unique<CKyrUpdNetContainer>(&engine);
}

CKyrSmartPtr<IKyrUpdClientBuildInfo> CKyrUpdClientEngineParts::CreateBuildInfo() { return new CKyrBuildInfo(); }

std::unique_ptr<IKyrUpdClientP2PSystem> CKyrUpdClientEngineParts::CreateP2PSystem(CKyrUpdClientEngine& engine)
{
    return std::make_unique<CNoP2PSystem>();
}
