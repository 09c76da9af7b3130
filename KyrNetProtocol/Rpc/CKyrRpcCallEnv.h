#pragma once
// CKyrRpcCallEnv: one call of a generated RPC interface: the deserialized arguments of one received
// call and the interface it runs on. Each interface keeps one prototype per method and clones it for
// every received call (CImplCall_<Method>, see KyrRpcInterface.h).
//
// Held by CKyrSmartPtr; a clone is used by the one I/O worker that executes its call.

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrRouterNode;
class CKyrSerializer;

class CKyrRpcCallEnv : public CKyrRefTarget
{
public:
    // Runs the call for the sender node: its class is checked, then the interface's implementation of
    // the method runs with the arguments read.
    virtual bool Execute(CKyrRouterNode* sender) = 0;
    // Reads the method's arguments in wire order; a method without arguments reads nothing.
    virtual bool ReadArgs(CKyrSerializer& serializer) = 0;
    // A new call object of the same method bound to the same interface, without arguments.
    virtual CKyrSmartPtr<CKyrRpcCallEnv> Clone() = 0;

    void SetSender(CKyrRouterNode* sender) { m_sender = sender; }
    CKyrRouterNode* GetSender() const { return m_sender; }

private:
    // The sender of the call being executed (borrowed for the call).
    CKyrRouterNode* m_sender = nullptr;
};
