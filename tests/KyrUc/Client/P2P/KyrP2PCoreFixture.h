#pragma once
// A P2P core driven tick by tick on the test thread: an engine with scripted handlers (they wait)
// and a bound update-server node double that records the P2P calls, the real peers database, the
// world's doubles for links, peer server and router control, a registry folder of the test's own
// and the test clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "KyrUc/Client/P2P/CKyrUpdClientP2PDb.h"
#include "KyrUc/Client/P2P/KyrUpdClientP2PStatValues.h"
#include "Utils/CKyrRegKey.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/KyrUc/Client/P2P/KyrP2PDoubles.h"
#include "tests/Support/CKyrTestCallLog.h"
#include "tests/Support/CKyrTestEnv.h"

namespace KyrP2PTest {

// The update-server node as the P2P core sees it: records SetMyMode, GetMorePeers and Statistics
// as the test update server does ("SetMyMode(1,0,127.0.0.1,7000,0)").
class CP2PNode : public KyrUpdTest::CFakeNodeUs
{
public:
    bool SetMyMode(bool running, bool accepting, const std::string& address, int port, bool mapped) override
    {
        m_p2pCalls.Add("SetMyMode(" + std::to_string(running) + "," + std::to_string(accepting) + "," + address + "," +
                       std::to_string(port) + "," + std::to_string(mapped) + ")");
        if (m_onSetMyMode)
            m_onSetMyMode();
        return m_p2pResult;
    }
    bool GetMorePeers() override
    {
        m_p2pCalls.Add("GetMorePeers()");
        return m_p2pResult;
    }
    bool Statistics(int incoming, int extra) override
    {
        m_p2pCalls.Add("Statistics(" + std::to_string(incoming) + "," + std::to_string(extra) + ")");
        return m_p2pResult;
    }
    // The transport's address text carries the port.
    bool GetConnectionInfo(std::wstring&, std::wstring&, int&, std::string& localIp) override
    {
        localIp = "127.0.0.1:51234";
        return true;
    }
    IKyrUpdClientP2PSystem& GetP2PSystem() override { return m_system ? *m_system : KyrUpdTest::CFakeNodeUs::GetP2PSystem(); }

    CKyrTestCallLog m_p2pCalls;
    std::atomic<bool> m_p2pResult{true};
    std::function<void()> m_onSetMyMode;
    // The node's own P2P system, as the real node holds it (null: a double).
    std::unique_ptr<IKyrUpdClientP2PSystem> m_system;
};

// A value of the game's key that has no getter of its own.
inline bool ReadStatValue(const char* name, int& value)
{
    CKyrRegKey key;
    return key.Open(HKEY_CURRENT_USER, "SOFTWARE\\Orvane Studio\\Emberfall", KEY_READ) && key.GetValue(value, name);
}

class CCoreParts : public CP2PParts<KyrUpdTest::CFakeParts>
{
public:
    using CP2PParts<KyrUpdTest::CFakeParts>::CP2PParts;
    std::unique_ptr<IKyrUpdClientP2PDb> CreateP2PDb() override { return std::make_unique<CKyrUpdClientP2PDb>(); }
};

class CKyrP2PCoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_registry = KyrTestEnv().RootFolderPath() + ".registry";
        setenv("KYR_REGISTRY_DIR", m_registry.c_str(), 1);
        m_world = std::make_unique<CP2PWorld>();
        m_stop = new CKyrMtEvent(true);
        m_engine = new CKyrUpdClientEngine(std::make_unique<CCoreParts>(*m_world));
        m_node = new CP2PNode();
        m_params = KyrUpdTest::ScriptedParams(m_script);
        m_params.m_p2pEnabled = true;
        m_params.m_p2pAllowIncoming = true;
        m_params.m_p2pServerCfg.m_iListeningPort = 7000;
    }
    void TearDown() override
    {
        m_core.reset();
        m_engine->Shutdown();
        m_engine = nullptr;
        unsetenv("KYR_REGISTRY_DIR");
        std::error_code error;
        std::filesystem::remove_all(m_registry, error);
    }

    // Starts the engine (its handlers wait) with the parameters and binds the node.
    void StartEngine()
    {
        ASSERT_TRUE(m_engine->StartUpdate(m_params));
        m_engine->SetNodeUs(m_node.Get());
    }
    CKyrUpdClientP2PCore::EBegin Begin()
    {
        StartEngine();
        m_core = std::make_unique<CKyrUpdClientP2PCore>();
        return m_core->Begin(m_engine.Get(), m_stop.Get());
    }
    CKyrUpdClientP2PDb& Db() { return static_cast<CKyrUpdClientP2PDb&>(m_engine->GetP2PDb()); }
    std::vector<std::string> Calls() { return m_node->m_p2pCalls.Calls(); }
    std::string LastCall()
    {
        const std::vector<std::string> calls = Calls();
        return calls.empty() ? std::string() : calls.back();
    }
    // An incoming peer admitted by the peer server, in the given state.
    CKyrSmartPtr<CFakePeer> Accept(int state = IKyrUpdClientP2PPeer::PEER_STATE_ACCEPTED)
    {
        ++m_world->m_server.m_accepted;
        CKyrSmartPtr<IKyrUpdClientP2PPeer> peer = m_core->Accepted(nullptr);
        auto* fake = static_cast<CFakePeer*>(peer.Get());
        if (fake == nullptr)
            throw std::runtime_error("the core made no link for an accepted connection");
        fake->m_state = state;
        return fake;
    }
    void Advance(double seconds) { KyrTestEnv().AdvanceTime(seconds); }

    // Declared first: the engine's parts and the core reach the world until they are gone.
    std::unique_ptr<CP2PWorld> m_world;
    KyrUpdTest::CScript m_script;
    std::string m_registry;
    CKyrSmartPtr<CKyrUpdClientEngine> m_engine;
    CKyrSmartPtr<CP2PNode> m_node;
    SKyrUpdClientEngineParams m_params;
    CKyrSmartPtr<CKyrMtEvent> m_stop;
    std::unique_ptr<CKyrUpdClientP2PCore> m_core;
};

} // namespace KyrP2PTest
