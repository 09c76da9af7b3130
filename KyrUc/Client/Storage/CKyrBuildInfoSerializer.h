#pragma once
// CKyrBuildInfoSerializer: the packed serializer with which the build-information file is read and
// written: both integer forms full range, at most MAX_LIST_ITEMS entries in any list and
// MAX_STRING_ITEMS elements in any string or byte string, templates allowed, bad input logged as
// warnings. It adds the list count of the file's own lists (applications, files, paths), which are
// not reflected records. Made on the stack for one pass; one thread.

#include <string>

#include "Utils/Serializers/CKyrSerializerPacked.h"

class CKyrBuildInfoSerializer : public CKyrSerializerPacked
{
public:
    static constexpr int MAX_LIST_ITEMS = 10000;
    static constexpr int MAX_STRING_ITEMS = 200000;

    // Exactly one of source and destination is given.
    CKyrBuildInfoSerializer(ISource* source, IDestination* destination);

    // The element count of a list. Reading refuses a negative count, one above MAX_LIST_ITEMS and
    // one that the bytes left cannot hold at minElementBytes each, with one line naming typeName;
    // writing refuses a count above the limit with a KyrAssert.
    bool SerializeListCount(int& count, const std::string& typeName, int minElementBytes);
    // Bytes the source still holds (0 when writing).
    int GetSourceAvailableSize() const { return m_source != nullptr ? m_source->GetAvailableSize() : 0; }

private:
    ISource* m_source;
};
