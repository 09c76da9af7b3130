/*
 * Sets the packed serializer up for build information and checks a list's count in both directions
 * before the caller loops over it.
 */
#include "KyrUc/Client/Storage/CKyrBuildInfoSerializer.h"

CKyrBuildInfoSerializer::CKyrBuildInfoSerializer(ISource* source, IDestination* destination)
    : CKyrSerializerPacked(source, destination, MAX_STRING_ITEMS, MAX_LIST_ITEMS, true, true), m_source(source)
{
    SetFullRange32(true);
    SetFullRange64(true);
}

bool CKyrBuildInfoSerializer::SerializeListCount(int& count, const std::string& typeName, int minElementBytes)
{
    if (IsReading())
        return ReadCount("list", GetMaxItemsDerived(), typeName, minElementBytes, count);
    // The sign is tested first because a negative count cast to size_t would turn into a huge one.
    if (count < 0 || !CheckWriteCount(static_cast<size_t>(count), true))
        return false;
    return Serialize(count);
}
