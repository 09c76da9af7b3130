#include "KyrNetProtocol/Rpc/CKyrRpcOwner.h"

#include <cstdlib>
#include <cxxabi.h>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/KyrRpcPacket.h"
#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "Utils/IKyrLog.h"

CKyrRpcOwner::CSerializerRpc::CSerializerRpc(ISource* source, IDestination* destination, bool warn,
                                             CKyrNetContainer* container)
    : CKyrSerializerPacked(source, destination, MAX_ITEMS_FUNDAMENTAL, MAX_ITEMS_DERIVED, true, warn)
{
    SetFullRange32(true);
    SetFullRange64(true);
    SetContextObject<CKyrNetContainer>(container);
}

void CKyrRpcOwner::SetRpcTransport(CKyrRouterNode* node) { m_transport = node; }

CKyrSmartPtr<CKyrRouterNode> CKyrRpcOwner::GetRpcTransport() const { return m_transport.Lock(); }

bool CKyrRpcOwner::ExecRpcCall(int proc, CKyrRouterNode* sender, CKyrSerMemReader& reader)
{
    // Bad input from servers is worth a warning; from clients and peers it is an ordinary line.
    const bool warn = KyrIsTrustedNodeType(sender->GetNodeType());
    const int level = warn ? KYR_LOG_WARNING : KYR_LOG_LINE;
    CKyrSmartPtr<CKyrRpcCallEnv> call = CreateCallEnv(proc);
    if (!call) {
        KYR_LOG_NET(level, KYR_LOGSRC_RPC, sender, "RPC proc is not found. Class: %i, Proc: %i", GetRpcClassId(), proc);
        return false;
    }
    call->SetSender(sender);
    CSerializerRpc serializer(&reader, nullptr, warn, m_container);
    if (!call->ReadArgs(serializer)) {
        KYR_LOG_NET(KYR_LOG_LINE, KYR_LOGSRC_RPC, sender, "Failed to deserialize rpc call");
        return false;
    }
    if (reader.IsBlockLimitSet() && !reader.IsBlockEnd()) {
        KYR_LOG_NET(level, KYR_LOGSRC_RPC, sender, "There are unparsed data in RPC. Class: %i, Proc: %i, unparsed: %i",
                    GetRpcClassId(), proc, reader.GetBlockLimit());
        reader.SetError();
        return false;
    }
    const bool result = call->Execute(sender);
    call->SetSender(nullptr);
    return result;
}

bool CKyrRpcOwner::WriteRpcCall(CKyrSerializer& serializer, bool shortClassId, int proc)
{
    SKyrRpcCallHeader header;
    header.m_shortClassId = shortClassId;
    header.m_classId = GetRpcClassId();
    header.m_proc = proc;
    if (!KyrSerializeRpcCallHeader(header, serializer))
        return false;
    OnCallHeaderWritten(serializer);
    return true;
}

bool CKyrRpcOwner::DoRemoteCall(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& writer, const char* method)
{
    CKyrSmartPtr<CKyrRouterNode> transport = GetRpcTransport();
    if (!transport) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_RPC, "There is no RPC Transport to do remote call '%s'.", method);
        return false;
    }
    if (m_container == nullptr || !m_container->GetCfg().m_scrambleRpcCalls)
        return transport->SendRpc(writer);

    // Calls are scrambled only on their way up to the server, keyed on the container's count of such
    // calls and this side's own address; the server unscrambles with its count of calls from this node.
    CKyrSmartPtr<CKyrRouter> router = m_container->GetRouter();
    CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
    CKyrSmartPtr<CKyrRouterNode> local = nodes ? nodes->GetLocalNode() : nullptr;
    if (!local)
        return false;
    CKyrSmartPtr<CKyrSocketContext> socket = transport->GetTransport();
    if (!socket || !nodes->IsUpperSocket(socket))
        return transport->SendRpc(writer);
    // The lock keeps the order of the keys the order in which the calls enter the connection.
    KYR_MONITORED_LOCK(m_container->GetScrambleLock());
    const uint64_t counter = m_container->NextRpcCallCounter();
    writer->XorData(local->CalcCallCheckByte(counter));
    if (transport->SendRpc(writer))
        return true;
    // The call never left: its count is given back so that the next call keeps step with the server.
    m_container->UndoRpcCallCounter();
    return false;
}

bool CKyrRpcOwner::DefaultImpl(const char* method, const char* interfaceName)
{
    KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_RPC, "Default IMPL: Cannot find implementation of RPC function '%s' in class '%s'!",
                method, interfaceName);
    return false;
}

std::string kyr_rpc_detail::TypeName(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? std::string("class ") + demangled : type.name();
    free(demangled);
    return name;
}
