#pragma once
// IKyrSocketContextForPackets: what the frame cutter, the control-packet reader and the packet
// senders need of a socket context: its state and log name, whether it has a router node, the state
// changes a received packet causes, the owning container's wire settings, and the two send entry
// points. The socket context of the transport implements it; tests use a fake.
//
// Borrowed by every caller for the duration of one call. The receive-side members are called on the
// I/O worker thread that handles the socket's receive buffer; the senders may run on any thread, so
// the implementation must make Send and GetWireCfg safe to call concurrently.

#include <string>
#include <vector>

#include "KyrNetProtocol/SKyrWireCfg.h"

class IKyrSocketContextForPackets
{
public:
    // One of EKyrSocketState.
    virtual int GetState() = 0;
    // True once the socket is bound to a router node (the frame limit grows then).
    virtual bool HasRouterNode() = 0;
    // The text log lines show for the socket ("<sock #..." in the transport).
    virtual std::string GetLogName() = 0;

    // A client asked for its node address (NEW -> REQUESTED_DNS).
    virtual void SetRequestedDns() = 0;
    // An old client asked for the update list (NEW -> OLD_UC_UPDATING).
    virtual void SetOldUcIsUpdating() = 0;
    // The peer broke the protocol; the transport disconnects it.
    virtual void SetProtocolIsCorrupted() = 0;

    // The owning net container's wire settings. False when the context container is gone (the
    // connection is being torn down): readers and senders then give up.
    virtual bool GetWireCfg(SKyrWireCfg& cfg) = 0;

    // Sends size bytes (size > 0), copying them. dstNodes are the node addresses the bytes are for
    // (empty for control packets), packetCount the number of packets they hold; both feed the
    // session-restore history. False when the send failed (the transport closes the socket).
    virtual bool Send(const void* data, int size, const std::vector<int>& dstNodes, int packetCount) = 0;
    // The same for a filled vector, which is taken over without a copy (left empty or unspecified).
    virtual bool Send(std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount) = 0;

protected:
    ~IKyrSocketContextForPackets() = default;
};
