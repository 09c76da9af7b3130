#pragma once
// Launchers on loopback for the peer-link tests: each has an engine (scripted handlers that wait, a
// fake storage over a table of blocks, the real peers database, real peer links and the real peer
// server) and a P2P core begun on the test thread with an update-server node double; its own
// 127.0.0.x is the local address of both of its P2P configurations. Links are driven by hand
// (CheckState, SendData); the calls arrive on the containers' I/O workers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PDb.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PPeer.h"
#include "KyrUc/Client/P2P/CKyrUpdClientPpsNetContainer.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "tests/KyrUc/Client/P2P/KyrP2PCoreFixture.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/KyrTestFreePort.h"

namespace KyrP2PTest {

// Block i of the test build: 3000 bytes (or size) of a pattern, led by i itself so that no two blocks
// share content (the pattern alone repeats every 256 blocks), and its SHA-1.
inline std::vector<char> BlockData(int i, size_t size = 3000)
{
    std::vector<char> data(size);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<char>((i * 131 + static_cast<int>(k) * 7) & 0xff);
    for (size_t k = 0; k < sizeof(i); ++k)
        data[k] = static_cast<char>((static_cast<unsigned>(i) >> (8 * k)) & 0xff);
    return data;
}

inline std::vector<char> Sha1(const std::vector<char>& data)
{
    static CKyrCrProv* provider = [] {
        auto* p = new CKyrCrProv();
        (void)p->Acquire(false);
        return p;
    }();
    std::vector<char> hash;
    EXPECT_TRUE(CKyrCrHash::Calculate(*provider, data.data(), static_cast<int>(data.size()), hash));
    return hash;
}

inline CKyrRpcArgs::CUsHash HashArg(const std::vector<char>& hash)
{
    CKyrRpcArgs::CUsHash arg;
    arg.m_hash = hash;
    return arg;
}

// The block cut into units of unitSize bytes, numbered in order.
inline std::vector<CKyrRpcArgs::CUsTransferUnit> Units(const std::vector<char>& data, size_t unitSize = 1024)
{
    std::vector<CKyrRpcArgs::CUsTransferUnit> units;
    const std::vector<char> hash = Sha1(data);
    for (size_t first = 0; first < data.size(); first += unitSize) {
        CKyrRpcArgs::CUsTransferUnit unit;
        unit.m_hash = hash;
        unit.m_transferUnitIndex = static_cast<int>(units.size());
        unit.m_data.assign(data.begin() + first, data.begin() + std::min(data.size(), first + unitSize));
        units.push_back(unit);
    }
    return units;
}

// Real links, peer server and peers database over the fake storage; the links made are kept.
class CLinkParts : public KyrUpdTest::CFakeParts
{
public:
    std::unique_ptr<IKyrUpdClientP2PDb> CreateP2PDb() override { return std::make_unique<CKyrUpdClientP2PDb>(); }
    CKyrSmartPtr<IKyrUpdClientP2PPeer> CreateP2PPeer(CKyrUpdClientEngine& engine, CKyrUpdClientP2PCore& core) override
    {
        CKyrSmartPtr<CKyrUpdClientP2PPeer> peer(new CKyrUpdClientP2PPeer(&engine, &core));
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peers.push_back(peer);
        return peer.Get();
    }
    std::unique_ptr<IKyrUpdClientP2PPeerServer> CreateP2PPeerServer() override
    {
        return std::make_unique<CKyrUpdClientPpsServer>();
    }
    std::vector<CKyrSmartPtr<CKyrUpdClientP2PPeer>> Peers()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peers;
    }

    std::mutex m_mutex;
    std::vector<CKyrSmartPtr<CKyrUpdClientP2PPeer>> m_peers;
};

// One launcher. ip: its 127.0.0.x; listening: the peer server's port (0: client mode).
class CLauncher
{
public:
    CLauncher(const std::string& ip, int listening) : m_ip(ip)
    {
        auto parts = std::make_unique<CLinkParts>();
        m_parts = parts.get();
        m_storage = parts->m_storage;
        m_engine = new CKyrUpdClientEngine(std::move(parts));
        m_node = new CP2PNode();
        m_stop = new CKyrMtEvent(true);
        m_params = KyrUpdTest::ScriptedParams(m_script);
        m_params.m_p2pEnabled = true;
        m_params.m_p2pAllowIncoming = listening != 0;
        for (SKyrNetContainerCfg* cfg : {&m_params.m_p2pClientCfg, &m_params.m_p2pServerCfg}) {
            cfg->m_strLocalAddress = ip;
            cfg->m_iWorkerThreads = 1;
            cfg->m_iLoginType = 0;
            cfg->m_fConnectionPause = 0.0f;
            cfg->m_bReconnect = false;
        }
        m_params.m_p2pClientCfg.m_iMyNodeType = KYR_NODE_TYPE_PPC;
        m_params.m_p2pServerCfg.m_iMyNodeType = KYR_NODE_TYPE_PPS;
        m_params.m_p2pServerCfg.m_iListeningPort = listening;
        m_params.m_p2pServerCfg.m_iAcceptorThreads = 1;
    }
    ~CLauncher()
    {
        if (m_core)
            m_core->End(false);
        // Links the test made itself let their containers go here.
        for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : m_parts->Peers())
            peer->Disconnect();
        m_core.reset();
        m_engine->Shutdown();
    }
    // Starts the engine and begins the core (a peer server listens when a port was given).
    void Begin()
    {
        ASSERT_TRUE(m_engine->StartUpdate(m_params));
        m_engine->SetNodeUs(m_node.Get());
        m_core = std::make_unique<CKyrUpdClientP2PCore>();
        ASSERT_EQ(m_core->Begin(m_engine.Get(), m_stop.Get()), CKyrUpdClientP2PCore::BEGIN_RUNNING);
    }
    // An outgoing link to the peer server at host:port (the server launcher's, by default), once it
    // is connected or has failed.
    CKyrSmartPtr<CKyrUpdClientP2PPeer> Connect(int port, const std::string& host = "127.0.0.1")
    {
        CKyrSmartPtr<IKyrUpdClientP2PPeer> made = m_engine->GetParts().CreateP2PPeer(*m_engine, *m_core);
        CKyrSmartPtr<CKyrUpdClientP2PPeer> peer(static_cast<CKyrUpdClientP2PPeer*>(made.Get()));
        EXPECT_TRUE(peer->StartConnection(host, port));
        EXPECT_TRUE(WaitFor([&] { return peer->GetState() != IKyrUpdClientP2PPeer::PEER_STATE_CONNECTING; }));
        return peer;
    }
    // The incoming links admitted so far.
    std::vector<CKyrSmartPtr<CKyrUpdClientP2PPeer>> Incoming()
    {
        std::vector<CKyrSmartPtr<CKyrUpdClientP2PPeer>> incoming;
        for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : m_parts->Peers()) {
            if (peer->GetState() == IKyrUpdClientP2PPeer::PEER_STATE_ACCEPTED)
                incoming.push_back(peer);
        }
        return incoming;
    }
    // How many incoming links there are once there are expected of them, or after the wait: a
    // client's link is connected a moment before the server's side of it is made.
    size_t IncomingWhen(size_t expected)
    {
        (void)WaitFor([&] { return Incoming().size() == expected; });
        return Incoming().size();
    }
    // The incoming link from ip, waited for.
    CKyrSmartPtr<CKyrUpdClientP2PPeer> IncomingFrom(const std::string& ip)
    {
        CKyrSmartPtr<CKyrUpdClientP2PPeer> found;
        EXPECT_TRUE(WaitFor([&] {
            for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : Incoming()) {
                // Calls reach the link once the server has finished the node.
                CKyrSmartPtr<CKyrUpdClientP2PNode> node = peer->GetNode();
                if (peer->GetIp() == ip && node && node->IsInitialized())
                    found = peer;
            }
            return !!found;
        }));
        return found;
    }
    // Adds block i to the storage's table: held (and announced in order) or missing.
    void AddBlock(int i, bool held, size_t size = 3000)
    {
        std::lock_guard<std::mutex> guard(m_storage->m_mutex);
        const std::vector<char> data = BlockData(i, size);
        const std::vector<char> hash = Sha1(data);
        m_storage->m_blocks[hash] = {!held, held ? data : std::vector<char>()};
        if (held)
            m_storage->m_held.push_back(hash);
    }
    // A block known to the storage by its hash alone, missing.
    void AddMissing(const std::vector<char>& hash)
    {
        std::lock_guard<std::mutex> guard(m_storage->m_mutex);
        m_storage->m_blocks[hash] = {true, std::vector<char>()};
    }
    bool IsBlackListed(const std::string& ip) { return m_engine->GetP2PDb().IsIpInBlackList(ip); }

    std::string m_ip;
    CLinkParts* m_parts;
    KyrUpdTest::CFakeStorage* m_storage;
    KyrUpdTest::CScript m_script;
    CKyrSmartPtr<CKyrUpdClientEngine> m_engine;
    CKyrSmartPtr<CP2PNode> m_node;
    CKyrSmartPtr<CKyrMtEvent> m_stop;
    SKyrUpdClientEngineParams m_params;
    std::unique_ptr<CKyrUpdClientP2PCore> m_core;
};

class CKyrP2PLinkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The links write their lines through the node-aware log.
        KyrUseTestNetLog();
        m_registry = KyrTestEnv().RootFolderPath() + ".registry";
        setenv("KYR_REGISTRY_DIR", m_registry.c_str(), 1);
        m_port = KyrTestFreePort();
    }
    void TearDown() override
    {
        // A failed case shows what the links wrote (set KYR_DUMP_LOG).
        if (HasFailure())
            KyrDumpCapturedLogOnRequest();
        m_launchers.clear();
        unsetenv("KYR_REGISTRY_DIR");
        std::error_code error;
        std::filesystem::remove_all(m_registry, error);
    }
    CLauncher& Launcher(const std::string& ip, bool listening)
    {
        m_launchers.push_back(std::make_unique<CLauncher>(ip, listening ? m_port : 0));
        m_launchers.back()->Begin();
        return *m_launchers.back();
    }
    // Moves the clock once no open connection of the launchers' links has a send in flight. A send
    // that its remote has read is finished by an I/O worker of the sending launcher; under load that
    // worker may come to it only after the test has moved on, and a jump of the clock would then count
    // as the send's own wait (60 s of it end the connection as timed out).
    void AdvanceTime(double seconds)
    {
        EXPECT_TRUE(WaitFor([&] {
            for (const std::unique_ptr<CLauncher>& launcher : m_launchers) {
                for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : launcher->m_parts->Peers()) {
                    CKyrSmartPtr<CKyrUpdClientP2PNode> node = peer->GetNode();
                    CKyrSmartPtr<CKyrSocketContext> transport = node ? node->GetTransport() : nullptr;
                    if (transport && !transport->IsClosed() && transport->IsSending())
                        return false;
                }
            }
            return true;
        })) << "a send stayed in flight";
        KyrTestEnv().AdvanceTime(seconds);
    }

    std::string m_registry;
    int m_port = 0;
    std::vector<std::unique_ptr<CLauncher>> m_launchers;
};

} // namespace KyrP2PTest
