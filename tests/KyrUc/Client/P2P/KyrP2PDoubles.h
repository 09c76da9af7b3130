#pragma once
// Doubles of what the P2P core drives (peer links, the peer server, the router control) and the
// engine parts that make them, shared by the core, system and scenario tests. One CP2PWorld records
// every double made and what was asked of it; the test sets what they answer. Any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PCore.h"
#include "Utils/CKyrMtWaiter.h"

namespace KyrP2PTest {

// Waits until pred holds, at most 30 s of real time (a guard against a hang, not a measurement).
template <class Pred> bool WaitFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class CFakePeer : public IKyrUpdClientP2PPeer
{
public:
    bool StartConnection(const std::string& address, int port) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_address = address + ":" + std::to_string(port);
        m_ip = address;
        return m_startResult;
    }
    // "host:port" of an outgoing link; empty for an incoming one.
    std::string Address()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_address;
    }
    void Accepted(CKyrUpdClientP2PNode*) override { m_state = PEER_STATE_ACCEPTED; }
    int CheckState(bool& isSending) override
    {
        ++m_checks;
        isSending = m_sending;
        return m_state;
    }
    int GetRating() override { return m_state == PEER_STATE_ACCEPTED || m_state == PEER_STATE_CONNECTED ? m_rating.load() : -1; }
    void SendData(bool& blockSent) override
    {
        ++m_sendDataCalls;
        blockSent = m_hasBlock;
        if (blockSent)
            ++m_blocksSent;
    }
    std::string GetIp() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ip;
    }
    bool GetSlotFacts(SKyrP2PSlotFacts& facts) override
    {
        if (GetRating() < 0)
            return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        facts = m_slotFacts;
        return true;
    }
    void Evict() override
    {
        ++m_evictions;
        m_state = PEER_STATE_DISCONNECTED;
    }
    void Disconnect() override { ++m_disconnects; }

    std::mutex m_mutex;
    bool m_startResult = true;
    // Guarded by m_mutex.
    std::string m_address;
    std::string m_ip;
    SKyrP2PSlotFacts m_slotFacts;
    std::atomic<int> m_state{PEER_STATE_CONNECTING};
    std::atomic<bool> m_sending{false};
    std::atomic<int> m_rating{1000};
    std::atomic<bool> m_hasBlock{true};
    std::atomic<int> m_checks{0};
    std::atomic<int> m_sendDataCalls{0};
    std::atomic<int> m_blocksSent{0};
    std::atomic<int> m_disconnects{0};
    std::atomic<int> m_evictions{0};
};

class CFakePeerServer : public IKyrUpdClientP2PPeerServer
{
public:
    void SetOwners(CKyrUpdClientEngine*, CKyrUpdClientP2PCore* core) override { m_core = core; }
    bool Init(const SKyrNetContainerCfg& cfg) override
    {
        m_port = cfg.m_iListeningPort;
        ++m_inits;
        return m_initResult;
    }
    bool Run(bool) override
    {
        ++m_runs;
        return m_runResult;
    }
    // Listens at once, or never: then the wait lasts until the run is stopped or its bound passes.
    bool WaitListening(double seconds, CKyrMtEvent* stopEvent) override
    {
        ++m_listenWaits;
        if (m_listens)
            return true;
        CKyrMtWaiter waiter;
        waiter.Add(stopEvent->GetHandle());
        (void)waiter.Wait(false, m_neverListensWait < 0.0 ? seconds : m_neverListensWait.load());
        return false;
    }
    void CloseConnection() override
    {
        if (m_onClose)
            m_onClose();
        ++m_closes;
    }
    // The core asks at the end of every tick in peer-server mode.
    int GetNumAccepted() override
    {
        ++m_acceptedReads;
        return m_accepted;
    }

    std::atomic<bool> m_initResult{true};
    std::atomic<bool> m_runResult{true};
    std::atomic<bool> m_listens{true};
    // How long a server that never listens keeps the core waiting (negative: the core's bound).
    std::atomic<double> m_neverListensWait{-1.0};
    std::atomic<int> m_listenWaits{0};
    std::atomic<CKyrUpdClientP2PCore*> m_core{nullptr};
    std::atomic<int> m_port{0};
    std::atomic<int> m_inits{0};
    std::atomic<int> m_runs{0};
    std::atomic<int> m_closes{0};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_acceptedReads{0};
    // Runs on the closing thread before the close counts (set before the core runs).
    std::function<void()> m_onClose;
};

class CFakeRouterControl : public IKyrUpdClientRouterControl
{
public:
    void MapPort(const std::string& localIp, int port, bool& mapped, std::string& externalIp, int& externalPort,
                 CKyrMtEvent* stopEvent, bool& stopSeen) override
    {
        m_mapCalls.push_back(localIp + ":" + std::to_string(port));
        stopSeen = false;
        if (m_searchUntilStopped) {
            // The search lasts until the run is stopped.
            m_searching = true;
            CKyrMtWaiter waiter;
            waiter.Add(stopEvent->GetHandle());
            stopSeen = waiter.Wait(false, 1e10) == 0;
        }
        mapped = m_map && !stopSeen;
        externalIp = m_externalIp;
        externalPort = port;
    }
    void UnmapPort() override { ++m_unmaps; }
    SKyrUpnpInfo GetUpnpInfo() override
    {
        SKyrUpnpInfo info;
        info.m_upnpDeviceIsFound = m_map;
        info.m_upnpService = m_map ? "WANIPConnection:1" : "";
        return info;
    }

    bool m_map = false;
    std::string m_externalIp;
    bool m_searchUntilStopped = false;
    std::atomic<bool> m_searching{false};
    std::vector<std::string> m_mapCalls;
    std::atomic<int> m_unmaps{0};
};

// The core owns what the parts make; these hand it a view of the world's doubles, which outlive
// every run.
class CPeerServerView : public IKyrUpdClientP2PPeerServer
{
public:
    explicit CPeerServerView(CFakePeerServer& target) : m_target(target) {}
    void SetOwners(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core) override { m_target.SetOwners(engine, core); }
    bool Init(const SKyrNetContainerCfg& cfg) override { return m_target.Init(cfg); }
    bool Run(bool ownThread) override { return m_target.Run(ownThread); }
    bool WaitListening(double seconds, CKyrMtEvent* stopEvent) override
    {
        return m_target.WaitListening(seconds, stopEvent);
    }
    void CloseConnection() override { m_target.CloseConnection(); }
    int GetNumAccepted() override { return m_target.GetNumAccepted(); }

private:
    CFakePeerServer& m_target;
};

class CRouterControlView : public IKyrUpdClientRouterControl
{
public:
    explicit CRouterControlView(CFakeRouterControl& target) : m_target(target) {}
    void MapPort(const std::string& localIp, int port, bool& mapped, std::string& externalIp, int& externalPort,
                 CKyrMtEvent* stopEvent, bool& stopSeen) override
    {
        m_target.MapPort(localIp, port, mapped, externalIp, externalPort, stopEvent, stopSeen);
    }
    void UnmapPort() override { m_target.UnmapPort(); }
    SKyrUpnpInfo GetUpnpInfo() override { return m_target.GetUpnpInfo(); }

private:
    CFakeRouterControl& m_target;
};

// Everything the parts made, kept alive for the test; one peer server and one router control serve
// every run.
class CP2PWorld
{
public:
    CKyrSmartPtr<CFakePeer> NewPeer(CKyrUpdClientP2PCore& core)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        CKyrSmartPtr<CFakePeer> peer(new CFakePeer());
        peer->m_startResult = m_peerStartResult;
        m_peers.push_back(peer);
        m_core = &core;
        return peer;
    }
    std::vector<CKyrSmartPtr<CFakePeer>> Peers()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peers;
    }
    // The i-th link made; a test asking for one that was never made fails there.
    CKyrSmartPtr<CFakePeer> Peer(size_t i)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (i >= m_peers.size())
            throw std::out_of_range("no peer link " + std::to_string(i) + " was made");
        return m_peers[i];
    }
    // The addresses outgoing links were started with, in order.
    std::vector<std::string> Connections()
    {
        std::vector<std::string> addresses;
        for (const CKyrSmartPtr<CFakePeer>& peer : Peers()) {
            const std::string address = peer->Address();
            if (!address.empty())
                addresses.push_back(address);
        }
        return addresses;
    }

    std::mutex m_mutex;
    std::vector<CKyrSmartPtr<CFakePeer>> m_peers;
    std::atomic<bool> m_peerStartResult{true};
    CFakePeerServer m_server;
    CFakeRouterControl m_router;
    std::atomic<CKyrUpdClientP2PCore*> m_core{nullptr};
};

// Parts of Base with the P2P core's parts replaced by the world's doubles.
template <class Base> class CP2PParts : public Base
{
public:
    explicit CP2PParts(CP2PWorld& world) : m_world(world) {}

    CKyrSmartPtr<IKyrUpdClientP2PPeer> CreateP2PPeer(CKyrUpdClientEngine&, CKyrUpdClientP2PCore& core) override
    {
        return m_world.NewPeer(core).Get();
    }
    std::unique_ptr<IKyrUpdClientP2PPeerServer> CreateP2PPeerServer() override
    {
        return std::make_unique<CPeerServerView>(m_world.m_server);
    }
    std::unique_ptr<IKyrUpdClientRouterControl> CreateRouterControl() override
    {
        return std::make_unique<CRouterControlView>(m_world.m_router);
    }

private:
    CP2PWorld& m_world;
};

} // namespace KyrP2PTest
