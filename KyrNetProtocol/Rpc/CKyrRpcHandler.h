#pragma once
// CKyrRpcHandler: the receiving end of RPC calls in one net container. The node table hands it each
// call that arrived for the local node (a single RPC packet or one entry of a batch); the handler
// unscrambles it when the container asks for it, reads the call header, finds the interface that
// implements the class and lets it execute the call. Calls that only pass through this router are
// vetted by OnTransitRpc, which the base refuses.
//
// Each concrete container creates its handler (CKyrNetContainer::CreateRpcHandler) and maps its class
// ids to implementations by overriding GetRpcImpl. Held by CKyrSmartPtr; holds its container as a
// plain pointer. Runs on the I/O worker that received the call; a sender's calls arrive on one socket
// and are handled in order by one thread at a time.

#include "KyrNetProtocol/KyrRpcPacket.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/Serializers/CKyrSerMemReader.h"

class CKyrNetContainer;
class CKyrRouterNode;
class CKyrRpcOwner;

class CKyrRpcHandler : public CKyrRefTarget
{
public:
    explicit CKyrRpcHandler(CKyrNetContainer* container) : m_container(container) {}
    ~CKyrRpcHandler() override = default;
    CKyrRpcHandler(const CKyrRpcHandler&) = delete;
    CKyrRpcHandler& operator=(const CKyrRpcHandler&) = delete;

    // One call for the local node; the reader is limited to the call's bytes. skip is set for calls
    // that came from the server: they are not unscrambled, and a call that fails is skipped (true)
    // instead of failing the packet.
    virtual bool ProcessReceivedCall(CKyrRouterNode* sender, CKyrSerMemReader& reader, bool skip);
    // 1 when the call ran, 0 otherwise (unknown class, refused or failed call).
    virtual int ExecRpcCall(CKyrRouterNode* sender, int classId, int proc, CKyrSerMemReader& reader);
    // The interface that receives calls of the class, or null. The base has none.
    virtual CKyrRpcOwner* GetRpcImpl(int classId) { return nullptr; }
    // Whether a call addressed to another node may pass; the base refuses every one.
    virtual bool OnTransitRpc(CKyrRouterNode* sender, int classId, int proc, CKyrRouterNode* target);

    // Unscrambles the call (when configured and not skipped) and reads its header. False when either
    // fails; skipped tells that the call was skipped to its end.
    bool PrepareReceivedCall(SKyrRpcCallHeader& header, bool& skipped, CKyrRouterNode* sender,
                             CKyrSerMemReader& reader, bool skip);
    // Reads the header of a transit call and asks OnTransitRpc.
    bool CheckTransitCall(CKyrSerializer& serializer, CKyrRouterNode* sender, CKyrRouterNode* target);

    CKyrNetContainer* GetContainer() const { return m_container; }

private:
    // Set at construction.
    CKyrNetContainer* m_container;
};
