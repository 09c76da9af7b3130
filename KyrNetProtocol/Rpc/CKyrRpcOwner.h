#pragma once
// CKyrRpcOwner: base of every generated RPC interface (KyrRpcInterface.h). Receiving, it turns a call
// that the RPC handler found for its class into a call object, reads its arguments and runs it;
// sending, it writes the call header in front of the arguments and hands the call to the node that
// carries it (its transport), scrambled per call when the container asks for it and the call goes up
// to the server.
//
// Not reference-counted: it is a base of a node class (the sending side, which binds itself as the
// transport) or of an implementation object (the receiving side). The container and the transport are
// set before the interface is shared. Received calls run on the I/O worker that read them; senders run
// on the caller's thread, several at once.

#include <cstdint>

#include "KyrNetProtocol/Rpc/CKyrRpcCallEnv.h"
#include "Utils/CKyrWeakPtr.h"
#include "Utils/Serializers/CKyrSerMemReader.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

class CKyrNetContainer;
class CKyrRouterNode;

class CKyrRpcOwner
{
public:
    // The serializer of RPC arguments: both integer widths in the full packed form, 0x100000 elements
    // per string or byte vector and 102400 records per list, templates allowed (strings, vectors and
    // records need them), and the net container registered as its context object. warn: an item count
    // over a limit is a warning instead of a plain line (data from servers).
    class CSerializerRpc : public CKyrSerializerPacked
    {
    public:
        static const int MAX_ITEMS_FUNDAMENTAL = 0x100000;
        static const int MAX_ITEMS_DERIVED = 102400;
        CSerializerRpc(ISource* source, IDestination* destination, bool warn, CKyrNetContainer* container);
    };

    explicit CKyrRpcOwner(CKyrNetContainer* container = nullptr) : m_container(container) {}
    virtual ~CKyrRpcOwner() = default;
    CKyrRpcOwner(const CKyrRpcOwner&) = delete;
    CKyrRpcOwner& operator=(const CKyrRpcOwner&) = delete;

    virtual int GetRpcClassId() = 0;
    // Reads and runs one received call of this interface for the sender; the reader is limited to the
    // call's argument bytes. False when the procedure is unknown, the arguments do not read, bytes are
    // left over (the reader is then marked failed) or the call fails.
    virtual bool ExecRpcCall(int proc, CKyrRouterNode* sender, CKyrSerMemReader& reader);
    // Called after the call header was written.
    virtual void OnCallHeaderWritten(CKyrSerializer& serializer) {}
    // A fresh call object for the procedure, or empty.
    virtual CKyrSmartPtr<CKyrRpcCallEnv> CreateCallEnv(int proc) = 0;

    // Writes the call header {class id in 6 or 7 bits, proc} through the serializer.
    bool WriteRpcCall(CKyrSerializer& serializer, bool shortClassId, int proc);
    // Sends the written call through the transport; method names it in the log.
    bool DoRemoteCall(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& writer, const char* method);

    // The node that carries the calls (weakly: a node class binds itself). Set before the interface is
    // shared; the node must already be held by a smart pointer.
    void SetRpcTransport(CKyrRouterNode* node);
    CKyrSmartPtr<CKyrRouterNode> GetRpcTransport() const;
    void SetRpcContainer(CKyrNetContainer* container) { m_container = container; }
    CKyrNetContainer* GetRpcContainer() const { return m_container; }

protected:
    // The generated default of an implementation that nobody provided.
    bool DefaultImpl(const char* method, const char* interfaceName);

private:
    // Set before the interface is shared.
    CKyrNetContainer* m_container;
    CKyrWeakPtr<CKyrRouterNode> m_transport;
};
