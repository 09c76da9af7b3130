#pragma once
// CKyrRouter: the entry point of received data in one net container. Every block an I/O worker reads
// comes to OnDataReceived, which cuts it into frames and hands each on: control packets and calls to
// the node table once the router is ready, or, before that, control packets from the server to the
// start-up step of the connection. It also knows the server socket, creates the start-up step when
// that socket is set, and removes a closed socket's node from the table. A listening container's
// router is ready after Init; a client's when its start-up step has built the node table.
//
// Created by CKyrNetContainer::CreateRouter and owned by the container, which outlives it (a plain
// back pointer). I/O workers, the connection and acceptor threads and the net thread manager call it.
// The router lock guards only the members below: each operation copies what it needs under the lock
// and calls into it afterwards, except that packets for the start-up step are handled under the lock,
// one at a time.

#include <vector>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/SKyrRouterPacketBody.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"

class CKyrInitRouter;
class CKyrNetContainer;
class CKyrRouterNodes;
class CKyrSocketContext;

class CKyrRouter : public IKyrTransportRouter
{
public:
    explicit CKyrRouter(CKyrNetContainer* container);
    ~CKyrRouter() override;
    CKyrRouter(const CKyrRouter&) = delete;
    CKyrRouter& operator=(const CKyrRouter&) = delete;

    // Called by the container's Init: a listening container gets its node table with the local node
    // (address 0) now; a client's comes from its start-up step.
    virtual bool Init();
    // A control packet before the router is ready: only from the server socket, to the start-up step.
    virtual bool OnDataReceived_RouterPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet,
                                             const SKyrRouterPacketBody& body);
    // The periodic node check: the node table's OnCheckNodes.
    void CheckNodes() override;

    // ---- IKyrTransportRouter ----
    // Cuts and handles every complete frame in the context's receive buffer.
    bool OnDataReceived(CKyrSocketContext* context) override;
    void OnSocketClosed(CKyrSocketContext* context, int reason) override;
    // The node table exists.
    bool IsReady() override;
    bool IsConnectionNeeded() override;
    // Makes the connected context the server socket and starts a new start-up step on it.
    void SetServerSocket(CKyrSocketContext* context) override;
    void OnSendCompleted(CKyrSocketContext* context, const std::vector<int>& dstNodes) override;
    void RemoveNode(const CKyrSmartPtr<IKyrTransportNode>& node, int reason) override;
    void GetNodeCounts(int& serverNodes, int& clientNodes) override;

    // One complete frame whose header was read; the reader is limited to its data.
    bool OnDataReceived_RawPacket(CKyrSocketContext* socket, bool isServer, CKyrRawPacket& packet,
                                  CKyrSerMemReaderDynamic& reader, CKyrRawPacket::CSerializerRouter& serializer);

    CKyrSmartPtr<CKyrRouterNodes> GetNodes();
    bool IsServerSocket(const CKyrSocketContext* socket);
    // A server socket is set, open and valid.
    bool IsServerSocketConnected();
    CKyrNetContainer* GetContainer() const { return m_container; }

private:
    // Set at construction.
    CKyrNetContainer* m_container;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock.
    CKyrSmartPtr<CKyrSocketContext> m_serverSocket;
    bool m_serverSocketWasSet = false;
    CKyrSmartPtr<CKyrInitRouter> m_initRouter;
    CKyrSmartPtr<CKyrRouterNodes> m_nodes;
};
