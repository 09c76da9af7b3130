#pragma once
// IKyrSessionRestore: the session-restore side of one socket context: the history of sent packets kept
// for a resend, the client's reconnection, and the server's reply to a client that restored. Made by
// the net container for each context when either restore side is configured (null otherwise), owned by
// the context, and called only with the context's lock held (except OnRpcFrameReceived).

#include <cstdint>
#include <vector>

#include "Utils/CKyrRefTarget.h"

class CKyrSocketContext;

struct IKyrSessionRestore : public CKyrRefTarget
{
    // Records a sent block (not a resend, at least one destination) for a resend after a restore.
    virtual void RecordSent(const std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount) = 0;
    // Client side: whether the failure seen in function is to be answered by a restore.
    virtual bool ShouldRestore(CKyrSocketContext& context, const char* function) = 0;
    // Client side: reconnects the context's socket, exchanges the restore request and reply and resends
    // what the server missed. The context has closed its old handle and reset its send and receive state.
    virtual bool Reconnect(CKyrSocketContext& context, bool receiveWasPosted, int sendsInFlight) = 0;
    // Server side: hands this context's history over to the context that took the session.
    virtual void MoveHistoryTo(IKyrSessionRestore& target) = 0;
    // Server side, on the context that took the session: builds and sends the restore reply and resends
    // what the client missed.
    virtual bool InitRestoredClient(CKyrSocketContext& context) = 0;
    // One frame that carries calls arrived on the context (the router counts them; called without the
    // context's lock, by the worker that reads the connection).
    virtual void OnRpcFrameReceived() {}
    // Server side, on the context a client restores its session on: the session and how many such
    // frames the client says it received (its RestoreSsn), before the session is handed over.
    virtual void OnRestoreRequest(int64_t ssnId, int64_t peerReceived) {}
};
