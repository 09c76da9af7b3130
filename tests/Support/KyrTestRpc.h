#pragma once
// Sample RPC interfaces of the network tests, written with the generated pattern: an upward pair
// (client to server) and a downward pair (server to client), once with 6-bit class ids and once with
// 7-bit ones, and a small reflected record that travels in them.

#include <list>
#include <string>
#include <vector>

#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"
#include "Utils/CKyrTypeCont.h"

class CKyrTestRecord : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(CKyrTestRecord, CKyrMetaInfoBaseClass, "CKyrTest::CKyrTestRecord")
public:
    int m_id = 0;
    std::wstring m_name;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CKyrTestRecord sample;
        KYR_META_MEMBER(metaInfo, sample, "int", m_id);
        KYR_META_MEMBER(metaInfo, sample, "std::wstring", m_name);
    }
};

namespace CKyrRpc {

// Client to server, 6-bit class id 9 (two proc bits).
KYR_RPC_INTERFACE(CTestUp6, 9, true, 3)
    KYR_RPC_METHOD(0, Hello, int, std::string)
    KYR_RPC_METHOD(1, Blob, std::vector<char>)
    KYR_RPC_METHOD(2, Records, std::list<CKyrSmartPtr<CKyrTestRecord>>, bool)
KYR_RPC_INTERFACE_END()

// Server to client, 6-bit class id 10.
KYR_RPC_INTERFACE(CTestDown6, 10, true, 2)
    KYR_RPC_METHOD(0, Welcome, std::wstring)
    KYR_RPC_METHOD(1, Count, int64_t)
KYR_RPC_INTERFACE_END()

// Client to server, 7-bit class id 75 (three proc bits): beyond the 6-bit range.
KYR_RPC_INTERFACE(CTestUp7, 75, false, 2)
    KYR_RPC_METHOD(0, Text, std::wstring)
    KYR_RPC_METHOD(1, Record, CKyrTestRecord)
KYR_RPC_INTERFACE_END()

// Server to client, 7-bit class id 74.
KYR_RPC_INTERFACE(CTestDown7, 74, false, 1)
    KYR_RPC_METHOD(0, Answer, std::string)
KYR_RPC_INTERFACE_END()

} // namespace CKyrRpc
