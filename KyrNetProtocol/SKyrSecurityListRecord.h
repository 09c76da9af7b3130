#pragma once
// SKyrSecurityListRecord: one element of the record lists that the login reply and the ban notice
// carry (their meaning is the consumer's business). KyrSerializeListRecord reads or writes one in
// wire order; KyrSerializeListRecords a whole list in the serializer's list form (packed count,
// then the elements), within the serializer's record limit. A plain value; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/SKyrDateTime.h"
#include "Utils/Serializers/CKyrSerializer.h"

struct SKyrSecurityListRecord
{
    int64_t m_id = 0;
    int m_int0 = 0;
    int m_int1 = 0;
    SKyrDateTime m_time0;
    SKyrDateTime m_time1;
    std::wstring m_text;

    bool operator==(const SKyrSecurityListRecord& other) const;
};

bool KyrSerializeListRecord(SKyrSecurityListRecord& record, CKyrSerializer& serializer);
bool KyrSerializeListRecords(std::vector<SKyrSecurityListRecord>& records, CKyrSerializer& serializer);
