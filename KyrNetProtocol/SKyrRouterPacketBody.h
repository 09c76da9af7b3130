#pragma once
// SKyrRouterPacketBody: the decoded body of one router control packet. Which fields a type uses, and
// in which wire order, is KyrSerializeRouterPacketBody's table; unused fields keep their defaults.
// A plain value, one per packet; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrNetProtocol/KyrPacketTypes.h"
#include "Utils/Serializers/CKyrSerializer.h"

struct SKyrRouterPacketBody
{
    int m_int0 = KYR_DNS_NONE;
    int m_int1 = KYR_DNS_NONE;
    int m_int2 = KYR_DNS_NONE;
    int64_t m_int64a = 0;
    int64_t m_int64b = 0;
    std::string m_text;
    std::wstring m_userName;
    std::vector<char> m_data;
    int m_packetType = KYR_DNS_NONE;
};

// Reads or writes the body of the type in m_packetType:
//   Init             m_int0, m_int1, m_int2, m_int64a, m_text
//   AddUpper         m_int0, m_int1, m_int2
//   Remove           m_int0, m_int1
//   Alive, UpdGet    nothing
//   AuthHello        m_userName, m_data
//   AuthHelloReply, AuthLogin, AuthLoginReply, UpdGetReply   m_data
//   AuthError        m_int0
//   AuthErrorUs, AuthErrorBanned   m_int0, m_data
//   RestoreSsn       m_int64a, m_int64b
//   RestoreSsnReply  m_int64b
// Any other number (batches, gaps, addresses) has no body: logged and refused.
bool KyrSerializeRouterPacketBody(SKyrRouterPacketBody& body, CKyrSerializer& serializer);
