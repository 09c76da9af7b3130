#pragma once
// CKyrNetContainer: owner of one connection set of the message router: the context container with its
// socket contexts, the router with its node tree, the net thread manager with its I/O threads, and
// the RPC handler. One container is one endpoint: a client of one server address, or a listening
// server. Subclasses (update engine, P2P links, launcher) override the factories and hooks; the base
// holds the life cycle CREATED -> INITIALIZING -> INITIALIZED or FAILED -> RUNNING -> CLOSING -> CREATED.
//
// Held by CKyrSmartPtr. Init, Run and CloseConnection may be called from different threads; the state,
// the four owned objects and the statistics are guarded by the one container lock. The getters hand
// out strong references, so I/O threads keep the objects alive while CloseConnection drops the
// container's own. The configuration is written by Init before any transport thread runs and only read
// afterwards, so the transport reads it without the lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/CKyrSecurityPackets.h"
#include "KyrNetProtocol/SKyrNetContainerCfg.h"
#include "KyrNetProtocol/SKyrSecurityListRecord.h"
#include "KyrNetProtocol/SKyrWireCfg.h"
#include "KyrNetProtocol/Transport/CKyrSocketsInit.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrContextContainer;
class CKyrInitRouter;
class CKyrNetThreadManager;
class CKyrRouter;
class CKyrRouterNode;
class CKyrRouterNodes;
class CKyrRpcHandler;
class CKyrSocketContext;

// The game-master session id of a configuration that has none.
constexpr int64_t KYR_GM_UNKNOWN_SESSION = 0;

class CKyrNetContainer : public CKyrRefTarget, public IKyrTransportOwner
{
public:
    enum : int {
        STATE_CREATED = 0,
        STATE_INITIALIZING = 1,
        STATE_FAILED = 2,
        STATE_INITIALIZED = 3,
        STATE_RUNNING = 4,
        STATE_CLOSING = 5,
    };
    // "CREATED", "INITIALIZING", ...; "UNKNOWN" outside the table.
    static const char* GetStateName(int state);

    CKyrNetContainer();
    ~CKyrNetContainer() override;
    CKyrNetContainer(const CKyrNetContainer&) = delete;
    CKyrNetContainer& operator=(const CKyrNetContainer&) = delete;

    // Whether the record is complete for its login type (each refusal is a KyrAssert line).
    static bool CheckCfg(const SKyrNetContainerCfg& cfg);

    // ---- life cycle ----
    // Checks and copies the configuration, creates the RPC handler, the context container and the
    // router, and initialises the router. Only from CREATED.
    virtual bool Init(const SKyrNetContainerCfg& cfg);
    // Starts the net thread manager: on its own thread (returns at once), or on the calling thread
    // (returns when the manager's loop ends). Only from INITIALIZED.
    virtual bool Run(bool ownThread);
    // An operation without arguments that does nothing in the base.
    virtual void OnIdle() {}
    // Stops the threads (waiting up to 10 s), closes the contexts and drops the owned objects; the
    // container is CREATED again. Waits while another thread is inside Init or CloseConnection.
    virtual void CloseConnection();
    // Strong references taken under the lock; empty before Init and after CloseConnection.
    virtual CKyrSmartPtr<CKyrRouter> GetRouter();
    CKyrSmartPtr<CKyrContextContainer> GetContextContainer() override;
    virtual CKyrSmartPtr<CKyrRpcHandler> GetRpcHandler();

    // ---- hooks (empty in the base) ----
    // The login step's results; their argument lists are the login reply's fields.
    virtual void OnLoginSucceeded(int64_t sessionId, const std::vector<char>& value1, const std::vector<char>& value2,
                                  const std::string& usHost, int usPort, const std::vector<char>& bytes,
                                  const std::vector<SKyrSecurityListRecord>& list)
    {
    }
    virtual void OnLoginFailed(int status, const std::string& usHost, int usPort, const std::vector<char>& bytes,
                               const std::vector<SKyrSecurityListRecord>& list)
    {
    }
    // The server sent the low-level update list.
    virtual void OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items) {}
    // The server connection was lost with a disconnection reason (KYR_DR_...).
    virtual void OnDisconnected(int reason) {}
    // A connection to the server closed before it became the router's server socket (a server that
    // takes the connection and resets it at once), with its reason; the transport tries again only
    // when the configuration says to reconnect.
    virtual void OnConnectionAttemptLost(int reason) {}

    // ---- factories ----
    // A plain node of the type for the table.
    virtual CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType);
    // A plain node table; upperSocket is the server connection, or null on a root.
    virtual CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket);
    // A new socket context for the context container (empty, logged, when there is none).
    CKyrSmartPtr<CKyrSocketContext> CreateSocketContext(int initialState) override;
    virtual CKyrSmartPtr<CKyrRouter> CreateRouter();
    // Every concrete container supplies its handler.
    virtual CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() = 0;
    // The router's start-up step for a client connection of the login type (0 and 3: upper-node
    // initialisation CKyrInitUpperNodes, 1: login CKyrLogin, 2: old-client update CKyrUpdate). Empty,
    // logged, for any other type.
    virtual CKyrSmartPtr<CKyrInitRouter> CreateInitRouter(int loginType);

    // ---- IKyrTransportOwner ----
    const SKyrNetContainerCfg& GetCfg() override { return m_cfg; }
    CKyrSmartPtr<IKyrTransportRouter> GetTransportRouter() override;
    // A CKyrSessionRestore (history and restore exchange) while " restore ssn" or " accept restore ssn"
    // is on; empty otherwise.
    CKyrSmartPtr<IKyrSessionRestore> CreateSessionRestore(bool serverSide) override;
    void StatWrkAddTime(float seconds) override;
    void StatZipGet(int counters[4]) override;
    int GetInvalidPacketCount() override { return m_iStatInvalidPackets.load(); }
    bool IsClosing() override { return m_closing.load(); }
    // Itself while some reference holds it (not from its destructor).
    CKyrSmartPtr<CKyrRefTarget> GetKeepAlive() override;
    void OnListening(bool listening) override;

    // ---- serving side ----
    // Blocks until an acceptor listens on the configured port (true), or until stop (may be null) is
    // signalled or the seconds pass (false). A container that is told the port only once it listens
    // never names a port that refuses connections.
    [[nodiscard]] bool WaitListening(double seconds, HANDLE stop);

    // ---- statistics ----
    void StatRpcAddTime(float seconds);
    void StatGet(float& wrkTime, int64_t& wrkCount, float& rpcTime, int64_t& rpcCount);
    // One more frame or packet that could not be used.
    void AddInvalidPacket() { m_iStatInvalidPackets.fetch_add(1); }

    int GetState();
    // The wire settings of the configuration.
    SKyrWireCfg GetWireCfg();

    // ---- per-call scrambling of calls sent to the server ----
    // Held from the counter's increment until the call is handed to its socket, so that calls enter
    // the connection in the order of their keys.
    CKyrMtCriticalSection* GetScrambleLock() { return m_scrambleLock; }
    // Under the scramble lock: the next outgoing call count, and taking it back for a call that was
    // not sent.
    uint64_t NextRpcCallCounter() { return ++m_iRpcCallCounter; }
    void UndoRpcCallCounter() { --m_iRpcCallCounter; }
    // A new server connection is a new session, whose receiver counts from 0 again. Takes the lock.
    void ResetRpcCallCounter();

private:
    // Set at construction.
    CKyrSocketsInit m_socketsInit;
    SKyrNetContainerCfg m_cfg;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    CKyrSmartPtr<CKyrMtCriticalSection> m_scrambleLock;

    // Guarded by m_lock.
    float m_fStatWrkTime = 0.0f;
    int64_t m_iStatWrkCount = 0;
    float m_fStatRpcTime = 0.0f;
    int64_t m_iStatRpcCount = 0;
    int m_statZip[4] = {0, 0, 0, 0};
    CKyrSmartPtr<CKyrRpcHandler> m_rpcHandler;
    CKyrSmartPtr<CKyrContextContainer> m_contextContainer;
    CKyrSmartPtr<CKyrRouter> m_router;
    CKyrSmartPtr<CKyrNetThreadManager> m_netThreadMgr;
    int m_state = STATE_CREATED;

    // Interlocked.
    std::atomic<int> m_iStatInvalidPackets{0};
    // Set while CloseConnection runs; read without m_lock by workers that wait on a peer.
    std::atomic<bool> m_closing{false};
    // Set while at least one acceptor listens; the count is guarded by m_listeningLock (a leaf lock,
    // taken by acceptors only around the count and the event).
    CKyrSmartPtr<CKyrMtEvent> m_listeningEvent;
    CKyrSmartPtr<CKyrMtCriticalSection> m_listeningLock;
    int m_listeners = 0;
    // Guarded by m_scrambleLock (cleared by CloseConnection).
    std::atomic<uint64_t> m_iRpcCallCounter{0};
};
