#pragma once
// Helpers for the catalogue's tests: records made by class name, members reached through their
// registered descriptors (by type name, independently of the catalogue's own type map), seeded
// values for every member type, a change that makes one member differ, and the RPC serializer's
// configuration (tests/Utils/Serializers/KyrSerializerTestUtil.h, kRpc: packed, limits 1,048,576 and
// 102,400, both full-range modes, templates allowed).

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "RpcArgs/CKyrRpcArgs.h"
#include "Utils/CKyrBaseTypeCont.h"
#include "tests/Utils/Serializers/KyrSerializerTestUtil.h"

namespace kyr_rpc_args_test {

typedef CKyrSmartPtr<CKyrMetaInfoBaseClass> TRecordPtr;

// A new record of the class registered under the name (null when no such class is registered).
inline TRecordPtr Create(const std::string& className)
{
    CKyrMetaInfo* metaInfo = CKyrMetaInfo::FindByName(className.c_str());
    return metaInfo != nullptr ? TRecordPtr(metaInfo->CreateInstance()) : TRecordPtr();
}

// The registered descriptor of a member, or null.
inline const CKyrBaseTypeCont* FindMember(const CKyrMetaInfoBaseClass& record, const std::string& memberName)
{
    for (const auto& member : record.GetMetaInfo()->GetMembers()) {
        if (member->GetMemberName() == memberName)
            return member.get();
    }
    return nullptr;
}

template <class T> T& At(CKyrMetaInfoBaseClass& record, const CKyrBaseTypeCont& member)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&record) + member.GetMemberOffset());
}

// Calls fn with the member as the C++ type that its registered type name stands for; false for a
// type name that the catalogue does not use.
template <class F> bool VisitMember(CKyrMetaInfoBaseClass& record, const CKyrBaseTypeCont& member, F&& fn)
{
    const std::string& type = member.GetTypeName();
    if (type == "int")
        fn(At<int>(record, member));
    else if (type == "unsigned int")
        fn(At<unsigned int>(record, member));
    else if (type == "__int64" || type == "TKyrDbId" || type == "TKyrGmSessionId")
        fn(At<int64_t>(record, member));
    else if (type == "bool")
        fn(At<bool>(record, member));
    else if (type == "char")
        fn(At<char>(record, member));
    else if (type == "float")
        fn(At<float>(record, member));
    else if (type == "Vec3")
        fn(At<Vec3>(record, member));
    else if (type == "TKyrGuid")
        fn(At<TKyrGuid>(record, member));
    else if (type == "SKyrDateTime")
        fn(At<SKyrDateTime>(record, member));
    else if (type == "CKyrVariant<int>")
        fn(At<CKyrVariant<int>>(record, member));
    else if (type == "std::string")
        fn(At<std::string>(record, member));
    else if (type == "std::wstring")
        fn(At<std::wstring>(record, member));
    else if (type == "TCharVec" || type == "TVectorChar")
        fn(At<std::vector<char>>(record, member));
    else if (type == "TIntsVec")
        fn(At<std::vector<int>>(record, member));
    else if (type == "TFloatsVec")
        fn(At<std::vector<float>>(record, member));
    else if (type == "TKyrDbIdsVec")
        fn(At<std::vector<int64_t>>(record, member));
    else if (type == "CStringVec")
        fn(At<std::vector<CKyrRpcArgs::CString>>(record, member));
    else
        return false;
    return true;
}

// ---- seeded values: valid date-times, finite floats, bools 0 or 1 ----

typedef std::mt19937_64 TRandom;

inline int Pick(TRandom& random, int min, int max) { return std::uniform_int_distribution<int>(min, max)(random); }

inline void Randomize(int& value, TRandom& random) { value = static_cast<int>(random()); }
inline void Randomize(unsigned int& value, TRandom& random) { value = static_cast<unsigned int>(random()); }
// Small and large values alike, so that every length of the packed form occurs.
inline void Randomize(int64_t& value, TRandom& random)
{
    value = static_cast<int64_t>(random() >> Pick(random, 0, 63));
}
inline void Randomize(bool& value, TRandom& random) { value = (random() & 1) != 0; }
inline void Randomize(char& value, TRandom& random) { value = static_cast<char>(random()); }
inline void Randomize(float& value, TRandom& random)
{
    value = std::uniform_real_distribution<float>(-1e6f, 1e6f)(random);
}
inline void Randomize(Vec3& value, TRandom& random)
{
    Randomize(value.x, random);
    Randomize(value.y, random);
    Randomize(value.z, random);
}
inline void Randomize(TKyrGuid& value, TRandom& random) { value.Set(static_cast<int>(random())); }
inline void Randomize(SKyrDateTime& value, TRandom& random)
{
    value.year = static_cast<int16_t>(Pick(random, 1900, 2100));
    value.month = static_cast<uint16_t>(Pick(random, 1, 12));
    value.day = static_cast<uint16_t>(Pick(random, 1, 31));
    value.hour = static_cast<uint16_t>(Pick(random, 0, 23));
    value.minute = static_cast<uint16_t>(Pick(random, 0, 59));
    value.second = static_cast<uint16_t>(Pick(random, 0, 59));
    value.fraction = static_cast<uint32_t>(Pick(random, 0, 999));
}
inline void Randomize(CKyrVariant<int>& value, TRandom& random)
{
    int stored = 0;
    Randomize(stored, random);
    value.Set(stored);
    if (Pick(random, 0, 2) == 0)
        value.SetNull(); // a null that still stores a value
}
inline void Randomize(std::string& value, TRandom& random)
{
    value.resize(static_cast<size_t>(Pick(random, 0, 40)));
    for (char& c : value)
        c = static_cast<char>(random());
}
// Latin, other BMP letters and characters outside the BMP (two UTF-16 units on the wire).
inline void Randomize(std::wstring& value, TRandom& random)
{
    static const wchar_t kChars[] = {L'a', L'Z', L'0', L' ', 0xC4, 0xE9, 0x416, 0x4E2D, 0xFFFD, 0x1F600, 0x10348};
    value.resize(static_cast<size_t>(Pick(random, 0, 20)));
    for (wchar_t& c : value)
        c = kChars[Pick(random, 0, static_cast<int>(std::size(kChars)) - 1)];
}
inline void Randomize(CKyrRpcArgs::CString& value, TRandom& random) { Randomize(value.m_string, random); }
template <class T> void Randomize(std::vector<T>& value, TRandom& random)
{
    value.resize(static_cast<size_t>(Pick(random, 0, 16)));
    for (auto& element : value) {
        T item{};
        Randomize(item, random);
        element = item;
    }
}

// ---- a change that makes one member differ from what it was ----

inline void Change(int& value) { value ^= 1; }
inline void Change(unsigned int& value) { value ^= 0x80000000u; }
// Only the upper 32 bits change.
inline void Change(int64_t& value) { value ^= int64_t(1) << 40; }
inline void Change(bool& value) { value = !value; }
inline void Change(char& value) { value ^= 1; }
inline void Change(float& value) { value += 1.0f; }
inline void Change(Vec3& value) { value.z += 1.0f; }
inline void Change(TKyrGuid& value) { value.Set(value.Get() ^ 1); }
// Only the milliseconds change.
inline void Change(SKyrDateTime& value) { value.fraction = (value.fraction + 1) % 1000; }
// Null becomes a value and a value becomes null, the stored number left as it is.
inline void Change(CKyrVariant<int>& value)
{
    if (value.IsNull())
        value.SetNotNull();
    else
        value.SetNull();
}
inline void Change(std::string& value) { value.push_back('x'); }
inline void Change(std::wstring& value) { value.push_back(L'x'); }
inline void Change(std::vector<CKyrRpcArgs::CString>& value)
{
    if (value.empty())
        value.emplace_back();
    else
        value[0].m_string.push_back('x');
}
template <class T> void Change(std::vector<T>& value) { value.push_back(T{}); }

// Fills every member of the record with seeded values.
inline void FillRecord(CKyrMetaInfoBaseClass& record, TRandom& random)
{
    for (const auto& member : record.GetMetaInfo()->GetMembers()) {
        EXPECT_TRUE(VisitMember(record, *member, [&](auto& value) { Randomize(value, random); }))
            << member->GetTypeName();
    }
}

// The record's wire form under the RPC serializer; ok receives Serialize's result.
inline std::vector<uint8_t> WriteRecord(CKyrMetaInfoBaseClass& record, bool* ok = nullptr)
{
    return WriteWith(kRpc, [&](CKyrSerializer& serializer) { return record.Serialize(serializer); }, ok);
}

// Reads bytes into the record under the RPC serializer; consumed receives the bytes read.
inline bool ReadRecord(CKyrMetaInfoBaseClass& record, const std::vector<uint8_t>& bytes, int* consumed = nullptr)
{
    return ReadWith(kRpc, bytes, [&](CKyrSerializer& serializer) { return record.Serialize(serializer); }, consumed);
}

// A 32-bit count in the RPC serializer's packed form.
inline std::vector<uint8_t> PackedCount(int count)
{
    return WriteWith(kRpc, [&](CKyrSerializer& serializer) { return serializer.Serialize(count); });
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> first, const std::vector<uint8_t>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

} // namespace kyr_rpc_args_test
