#pragma once
// CKyrUpdNodeUs: the launcher's end of its connection to the update server: the router node of type
// 5 ("Us") that stands for the server once the connection is up, and, through its second base, the
// sending side of CKyrRpc::CUcUs. When it is ready it binds itself to the engine. It keeps the
// account of the download from the server (the blocks requested with GetData that are not complete,
// with the transfer units each still expects) and holds the P2P switch, so the P2P thread never
// outlives it.
//
// The engine knows the node only as an IKyrUpdNodeUs, which is reference-counted on its own. So
// the node hands the engine a small link object (CLink) that it owns strongly and that reaches the
// node through a weak pointer: the engine's weak reference to the link expires with the node, and
// a link that a handler still holds after the node went answers every call with a failure.
//
// Made by the update net container for node type 5 and held by its router's node table. SendRequest
// and GetNumBlocksRequested run on the engine's event thread, DataUnitIsReceived on the I/O worker
// that received the server's Data call, the senders on any thread; m_lock guards the list and is
// never held while anything is sent or another lock is taken.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrUc/Client/IKyrUpdClientP2PSystem.h"
#include "KyrUc/Client/IKyrUpdNodeUs.h"
#include "KyrUc/Client/Rpc/CKyrRpcUcUs.h"
#include "Utils/CKyrMtCriticalSection.h"

class CKyrUpdClientEngine;

class CKyrUpdNodeUs : public CKyrRouterNode, public CKyrRpc::CUcUs<CKyrUpdNodeUs, 0>
{
public:
    // What the engine holds of the node.
    class CLink : public IKyrUpdNodeUs
    {
    public:
        explicit CLink(CKyrUpdNodeUs* node);

        int GetNumBlocksRequested() override;
        bool SendRequest(const TKyrUpdBlockRequest& blocks) override;
        bool UpdateError(const CKyrRpcArgs::CUsLogFile& log) override;
        bool CancelDownload() override;
        bool GetBuildInfo(const std::vector<CKyrRpcArgs::CUpdatableApplication>& applications,
                          const CKyrRpcArgs::CUsHash& hash) override;
        bool UploadCrashDumps(const std::vector<CKyrRpcArgs::CUsCrashDump>& dumps,
                              const std::vector<CKyrRpcArgs::CUsLogFile>& logs,
                              const CKyrRpcArgs::CUsUserSysInfo& sysInfo,
                              const CKyrRpcArgs::CUsUpdaterInfo& updaterInfo) override;
        bool SetMyMode(bool running, bool accepting, const std::string& address, int port, bool mapped) override;
        bool GetMorePeers() override;
        bool Statistics(int incoming, int extraWanted) override;
        IKyrUpdClientP2PSystem& GetP2PSystem() override { return m_p2p; }
        bool GetConnectionInfo(std::wstring& adapterDescription, std::wstring& adapterFriendlyName,
                               int& adapterIfType, std::string& localIp) override;
        bool IsSendingCalls() override;

        // The node while it lives.
        CKyrSmartPtr<CKyrUpdNodeUs> Lock() const { return m_node.Lock(); }

    private:
        // Passes Start and Stop to the node's P2P switch while the node lives.
        class CP2PSwitch : public IKyrUpdClientP2PSystem
        {
        public:
            explicit CP2PSwitch(CLink& link) : m_link(link) {}
            void Start() override;
            void Stop() override;

        private:
            CLink& m_link;
        };

        CKyrWeakPtr<CKyrUpdNodeUs> m_node;
        CP2PSwitch m_p2p{*this};
    };

    // nodes: the owning table; container: the engine's net container (the calls' serializer finds it);
    // engine: the engine the container serves, which outlives the node.
    CKyrUpdNodeUs(CKyrRouterNodes* nodes, CKyrNetContainer* container, CKyrUpdClientEngine* engine);
    ~CKyrUpdNodeUs() override;

    // Makes the node the transport of its calls and creates its link; once it is held by a smart
    // pointer, before it is shared.
    void Bind();

    // Binds the node to the engine.
    void OnInitialized() override;

    // Requests every block of the list (CKyrUpdClientMissingBlock objects the storage planned) in one
    // GetData call and records each with all its transfer units outstanding. False without valid
    // build information, when a block does not fit it (nothing is sent), or when the call cannot be
    // sent (NETWORK_ERROR to the engine; the entries stay recorded).
    bool SendRequest(const TKyrUpdBlockRequest& blocks);
    // Strikes one arrived unit off: from the oldest entry of the hash that still expects that unit,
    // so blocks of equal content requested together are each completed. A unit nobody expects is
    // logged. Always true.
    bool DataUnitIsReceived(const std::vector<char>& hash, int transferUnitIndex);
    // Whether an entry of the hash still expects that unit: only such a unit may be stored.
    bool IsUnitRequested(const std::vector<char>& hash, int transferUnitIndex);
    int GetNumBlocksRequested();

    IKyrUpdClientP2PSystem& GetP2PSystem() { return *m_p2pSystem; }
    // The connection's adapter and local IP address; false without a transport.
    bool GetConnectionInfo(std::wstring& adapterDescription, std::wstring& adapterFriendlyName, int& adapterIfType,
                           std::string& localIp);
    // Sends in flight or queued on the connection; false without a transport.
    bool IsSendingCalls();
    // What the engine holds; null before Bind.
    IKyrUpdNodeUs* GetLink() const { return m_link.Get(); }

private:
    // One block requested from the server and not yet complete.
    struct SRequestedBlock
    {
        std::vector<char> m_hash;
        // Indexes of the units still expected, ascending as created.
        std::vector<int> m_units;
    };

    // Set at construction.
    CKyrUpdClientEngine* const m_engine;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Set by Bind before the node is shared.
    CKyrSmartPtr<CLink> m_link;
    // Guarded by m_lock.
    std::list<SRequestedBlock> m_requested;
    // Declared last so that it goes first: its destruction stops the P2P thread while the rest of
    // the node still stands.
    std::unique_ptr<IKyrUpdClientP2PSystem> m_p2pSystem;
};
