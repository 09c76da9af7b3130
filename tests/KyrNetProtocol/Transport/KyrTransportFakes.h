#pragma once
// Test doubles for the transport: a net container (owner) with a real context container and a fake
// router that records what the transport tells it, a router node, and loopback helpers.

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrNetThreadManager.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "Platform/KyrSockets.h"
#include "tests/Support/KyrTestFreePort.h"

class CFakeNode : public IKyrTransportNode
{
public:
    explicit CFakeNode(int type) : m_type(type) {}
    int GetNodeType() override { return m_type; }
    bool IsDisconnecting() override { return m_disconnecting.load(); }
    void SetTransport(const CKyrSmartPtr<CKyrSocketContext>& context) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_transport = context;
    }

    int m_type;
    std::atomic<bool> m_disconnecting{false};
    std::mutex m_mutex;
    CKyrSmartPtr<CKyrSocketContext> m_transport;
};

// Records calls; by default it consumes every received byte into a per-context stream. A handler may
// replace what happens on received data (an echo, a failure, a slow event).
class CFakeRouter : public IKyrTransportRouter
{
public:
    struct SClosed
    {
        CKyrSocketContext* context;
        int reason;
    };

    bool OnDataReceived(CKyrSocketContext* context) override
    {
        std::function<bool(CKyrSocketContext*)> reader;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            reader = m_onReceive;
        }
        if (reader)
            return reader(context);
        std::function<bool(CKyrSocketContext*, std::vector<char>&)> handler;
        std::vector<char> bytes;
        CKyrSerMemReaderDynamic& buffer = context->GetRecvBuffer();
        int available = buffer.GetAvailableSize();
        if (available > 0) {
            bytes.resize(static_cast<size_t>(available));
            buffer.Read(bytes.data(), available);
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto& stream = m_received[context];
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            handler = m_onData;
        }
        return handler ? handler(context, bytes) : true;
    }
    void OnSocketClosed(CKyrSocketContext* context, int reason) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_closed.push_back(SClosed{context, reason});
    }
    bool IsReady() override { return m_ready.load(); }
    bool IsConnectionNeeded() override { return m_connectionNeeded.load(); }
    void SetServerSocket(CKyrSocketContext* context) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_serverSocket = context;
        m_connectionNeeded.store(false);
        if (m_readyOnServerSocket)
            m_ready.store(true);
    }
    void CheckNodes() override { ++m_checkNodes; }
    void OnSendCompleted(CKyrSocketContext* context, const std::vector<int>& dstNodes) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sendCompletedNodes.insert(m_sendCompletedNodes.end(), dstNodes.begin(), dstNodes.end());
    }
    void RemoveNode(const CKyrSmartPtr<IKyrTransportNode>& node, int reason) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_removed.push_back(reason);
    }
    void GetNodeCounts(int& serverNodes, int& clientNodes) override
    {
        serverNodes = m_serverNodes;
        clientNodes = m_clientNodes;
    }

    std::vector<char> Received(CKyrSocketContext* context)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received[context];
    }
    size_t ReceivedSize(CKyrSocketContext* context)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_received[context].size();
    }
    std::vector<SClosed> Closed()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_closed;
    }
    CKyrSocketContext* ServerSocket()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_serverSocket;
    }
    void SetOnData(std::function<bool(CKyrSocketContext*, std::vector<char>&)> handler)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_onData = std::move(handler);
    }
    // Replaces the whole receive step: the handler reads the context's receive buffer itself.
    void SetOnReceive(std::function<bool(CKyrSocketContext*)> reader)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_onReceive = std::move(reader);
    }

    std::atomic<bool> m_ready{true};
    std::atomic<bool> m_connectionNeeded{false};
    bool m_readyOnServerSocket = true;
    std::atomic<int> m_checkNodes{0};
    int m_serverNodes = 0;
    int m_clientNodes = 0;
    std::mutex m_mutex;
    std::map<CKyrSocketContext*, std::vector<char>> m_received;
    std::vector<SClosed> m_closed;
    std::vector<int> m_sendCompletedNodes;
    std::vector<int> m_removed;
    CKyrSocketContext* m_serverSocket = nullptr;
    std::function<bool(CKyrSocketContext*, std::vector<char>&)> m_onData;
    std::function<bool(CKyrSocketContext*)> m_onReceive;
};

// A net container stand-in: a context container, a fake router and, on demand, a net thread manager.
class CFakeOwner : public IKyrTransportOwner
{
public:
    CFakeOwner()
    {
        m_cfg.m_bNoDelay = true;
        m_router = new CFakeRouter();
        m_contexts = new CKyrContextContainer(this);
    }
    ~CFakeOwner() override { Shutdown(); }

    // Stops the manager (when one runs) and drops the transport, the way the net container closes.
    void Shutdown()
    {
        if (m_manager) {
            m_manager->Stop(10.0f);
            m_manager = nullptr;
        }
        CKyrSmartPtr<CKyrContextContainer> contexts;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            contexts = m_contexts;
            m_contexts = nullptr;
        }
        if (contexts)
            contexts->CheckContexts(true);
        contexts = nullptr;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_router = nullptr;
    }

    bool StartManager()
    {
        m_manager = new CKyrNetThreadManager(this);
        return m_manager->Start();
    }

    const SKyrNetContainerCfg& GetCfg() override { return m_cfg; }
    CKyrSmartPtr<CKyrContextContainer> GetContextContainer() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_contexts;
    }
    CKyrSmartPtr<IKyrTransportRouter> GetTransportRouter() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_router.Get();
    }
    CKyrSmartPtr<CKyrSocketContext> CreateSocketContext(int initialState) override
    {
        CKyrSmartPtr<CKyrContextContainer> contexts = GetContextContainer();
        if (!contexts)
            return nullptr;
        ++m_createdContexts;
        CKyrSmartPtr<CKyrSocketContext> context(new CKyrSocketContext(contexts, initialState));
        // The caller has not seen the context yet: a test may hold it here.
        if (m_onCreated)
            m_onCreated(initialState);
        return context;
    }

    CKyrSmartPtr<IKyrSessionRestore> CreateSessionRestore(bool serverSide) override
    {
        return m_restoreFactory ? m_restoreFactory(serverSide) : nullptr;
    }
    void StatWrkAddTime(float seconds) override { ++m_workerEvents; }
    void StatZipGet(int counters[4]) override
    {
        for (int i = 0; i < 4; ++i)
            counters[i] = 0;
    }
    int GetInvalidPacketCount() override { return 0; }
    CKyrSmartPtr<CKyrRefTarget> GetKeepAlive() override { return m_keepAlive; }

    CFakeRouter& Router() { return *m_router; }

    SKyrNetContainerCfg m_cfg;
    std::function<CKyrSmartPtr<IKyrSessionRestore>(bool)> m_restoreFactory;
    std::atomic<int> m_createdContexts{0};
    std::atomic<int> m_workerEvents{0};
    CKyrSmartPtr<CKyrNetThreadManager> m_manager;
    // What GetKeepAlive hands out (the net container hands out itself).
    CKyrSmartPtr<CKyrRefTarget> m_keepAlive;
    // Runs on the creating thread after each context is made, before it is handed out (set before
    // the transport runs).
    std::function<void(int initialState)> m_onCreated;

private:
    std::mutex m_mutex;
    CKyrSmartPtr<CFakeRouter> m_router;
    CKyrSmartPtr<CKyrContextContainer> m_contexts;
};
