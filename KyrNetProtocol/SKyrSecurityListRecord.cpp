/*
 * Compares security list records and moves them, singly or as lists, through a serializer. A list
 * is a count followed by its elements, and both directions hold the count to the serializer's item
 * limit.
 */
#include "KyrNetProtocol/SKyrSecurityListRecord.h"

#include "Utils/IKyrLog.h"

bool SKyrSecurityListRecord::operator==(const SKyrSecurityListRecord& other) const
{
    return m_id == other.m_id && m_int0 == other.m_int0 && m_int1 == other.m_int1 && m_time0 == other.m_time0 &&
           m_time1 == other.m_time1 && m_text == other.m_text;
}

bool KyrSerializeListRecord(SKyrSecurityListRecord& record, CKyrSerializer& serializer)
{
    return serializer.Serialize(record.m_id) && serializer.Serialize(record.m_int0) &&
           serializer.Serialize(record.m_int1) && serializer.Serialize(record.m_time0) &&
           serializer.Serialize(record.m_time1) && serializer.Serialize(record.m_text);
}

bool KyrSerializeListRecords(std::vector<SKyrSecurityListRecord>& records, CKyrSerializer& serializer)
{
    const int limit = serializer.GetMaxItemsDerived();
    if (!serializer.IsReading()) {
        // Compared as size_t before the cast to int below, so an oversized list cannot be narrowed
        // into a small count.
        if (records.size() > static_cast<size_t>(limit)) {
            const int64_t numElements = static_cast<int64_t>(records.size());
            KyrAssert(numElements <= serializer.GetMaxItemsDerived());
            return false;
        }
        int count = static_cast<int>(records.size());
        if (!serializer.Serialize(count))
            return false;
        for (SKyrSecurityListRecord& record : records) {
            if (!KyrSerializeListRecord(record, serializer))
                return false;
        }
        return true;
    }
    int count = 0;
    if (!serializer.Serialize(count))
        return false;
    // The count comes from the input, so it is checked before anything is reserved. A refused
    // count leaves the caller's list untouched; a failure in a later element leaves it cleared and
    // partly filled.
    if (count < 0 || count > limit) {
        KYR_LOG_SRC(serializer.BadInputLevel(), KYR_LOGSRC_STORAGE,
                    "Number of items in %s exceeded the limit, items: %i, limit: %i, type: %s", "list", count, limit,
                    "SKyrSecurityListRecord");
        return false;
    }
    // The record limit is small, so reserving the announced count is safe.
    records.clear();
    records.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The record is read in place, so one that fails halfway stays as the last element.
        SKyrSecurityListRecord& record = records.emplace_back();
        if (!KyrSerializeListRecord(record, serializer))
            return false;
    }
    return true;
}
