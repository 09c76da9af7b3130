#pragma once
// IKyrTransportNode: what the transport needs of a router node: its type (trusted or not), whether it
// is going away, and the hand-over of its transport to a socket context that took its session over.
// Implemented by the router node. A socket context holds its node weakly.

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrSocketContext;

struct IKyrTransportNode : public CKyrRefTarget
{
    virtual int GetNodeType() = 0;
    // The node is disconnecting or being removed from its table.
    virtual bool IsDisconnecting() = 0;
    // Makes the context the node's transport (session hand-over).
    virtual void SetTransport(const CKyrSmartPtr<CKyrSocketContext>& context) = 0;
};

// Node types 3, 4, 8, 29, 30 and 35 upwards are untrusted client types; all others are trusted.
inline bool KyrIsUntrustedNodeType(int nodeType)
{
    return nodeType >= 35 || nodeType == 3 || nodeType == 4 || nodeType == 8 || nodeType == 29 || nodeType == 30;
}
