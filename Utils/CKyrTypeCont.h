#pragma once
// CKyrTypeCont<T>: the member container for a member of type T (Utils/CKyrBaseTypeCont.h), and the
// member registration used by reflected classes (KYR_META_MEMBER, see Utils/CKyrMetaInfoBaseClass.h).
//
// Member types: int, unsigned int, __int64 (int64_t), bool, char, float, TKyrGuid, std::string,
// std::wstring, SKyrDateTime, vectors of plain values and of records, and CKyrVariant of int, int64_t,
// bool, float, double, TKyrGuid, std::string, std::wstring, byte vectors and SKyrDateTime. A value type
// defined outside Utils (it compares with ==) brings its wire form as a free function
// bool KyrSerializeValue(CKyrSerializer&, T&), found by argument-dependent lookup. Only the
// nullable (CKyrVariant) members have a text form and a database parameter. Sizes are the fixed
// in-memory sizes that records report (strings 28 plus a narrow string's capacity from 17 up, vectors
// 24, a variant one more than its value). Read-only after start-up; any thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Utils/CKyrBaseTypeCont.h"
#include "Utils/CKyrOleDbParam.h"
#include "Utils/CKyrSqlConversion.h"
#include "Utils/CKyrVariant.h"
#include "Utils/Serializers/CKyrSerializer.h"

namespace kyr_type_cont {

template <class T> struct SIsVariant : std::false_type
{
};
template <class T> struct SIsVariant<CKyrVariant<T>> : std::true_type
{
};
template <class T> struct SIsVector : std::false_type
{
};
template <class T> struct SIsVector<std::vector<T>> : std::true_type
{
};

template <class T> bool Differs(const T& a, const T& b);

template <class T> bool DiffersVector(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size())
        return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Differs(a[i], b[i]))
            return true;
    }
    return false;
}

// Plain values differ when they do not compare equal (a NaN always differs); records when IsNotEqual;
// nullable values when exactly one is NULL or both hold different values.
template <class T> bool Differs(const T& a, const T& b)
{
    if constexpr (std::is_base_of_v<CKyrMetaInfoBaseClass, T>)
        return a.IsNotEqual(b);
    else if constexpr (SIsVector<T>::value)
        return DiffersVector(a, b);
    else if constexpr (SIsVariant<T>::value) {
        if (a.IsNull() != b.IsNull())
            return true;
        return !a.IsNull() && Differs(a.GetStored(), b.GetStored());
    } else
        return !(a == b);
}

template <class T> unsigned Size(const T& value)
{
    if constexpr (std::is_same_v<T, std::string>)
        return 28 + (value.capacity() >= 17 ? static_cast<unsigned>(value.capacity()) : 0);
    else if constexpr (std::is_same_v<T, std::wstring>)
        return 28;
    else if constexpr (SIsVector<T>::value)
        return 24;
    else if constexpr (SIsVariant<T>::value)
        return Size(value.GetStored()) + 1;
    else
        return sizeof(T);
}

} // namespace kyr_type_cont

template <class T> class CKyrTypeCont : public CKyrBaseTypeCont
{
public:
    using CKyrBaseTypeCont::CKyrBaseTypeCont;

    std::wstring ToString(const CKyrMetaInfoBaseClass* object) const override
    {
        if constexpr (kyr_type_cont::SIsVariant<T>::value) {
            if constexpr (requires(const T& value) { CKyrSqlConversion::VariantToSql(value); })
                return CKyrSqlConversion::VariantToSql(MemberOf<T>(object));
        }
        return CKyrBaseTypeCont::ToString(object);
    }

    CKyrSmartPtr<CKyrOleDbParam> CreateOleDbParam(const CKyrMetaInfoBaseClass* object) const override
    {
        if constexpr (kyr_type_cont::SIsVariant<T>::value) {
            using TValue = typename T::TValue;
            if constexpr (std::is_same_v<TValue, int> || std::is_same_v<TValue, int64_t> ||
                          std::is_same_v<TValue, std::string> || std::is_same_v<TValue, std::wstring> ||
                          std::is_same_v<TValue, SKyrDateTime>) {
                const T& member = MemberOf<T>(object);
                CKyrSmartPtr<CKyrOleDbParam> param(new CKyrOleDbParam());
                if (member.IsNull())
                    param->SetNull();
                else if constexpr (std::is_same_v<TValue, int>)
                    param->SetInt(member.GetStored());
                else if constexpr (std::is_same_v<TValue, int64_t>)
                    param->SetInt64(member.GetStored());
                else if constexpr (std::is_same_v<TValue, std::string>)
                    param->SetString(member.GetStored());
                else if constexpr (std::is_same_v<TValue, std::wstring>)
                    param->SetWString(member.GetStored());
                else
                    param->SetDateTime(member.GetStored());
                return param;
            }
        }
        return CKyrBaseTypeCont::CreateOleDbParam(object);
    }

    bool IsDifferent(const CKyrMetaInfoBaseClass* a, const CKyrMetaInfoBaseClass* b) const override
    {
        return kyr_type_cont::Differs(MemberOf<T>(a), MemberOf<T>(b));
    }

    bool Serialize(CKyrMetaInfoBaseClass* object, CKyrSerializer& serializer) const override
    {
        T& member = MemberOf<T>(object);
        if constexpr (kyr_type_cont::SIsVector<T>::value)
            return serializer.SerializeVector(member);
        else if constexpr (requires { KyrSerializeValue(serializer, member); })
            return KyrSerializeValue(serializer, member);
        else
            return serializer.Serialize(member);
    }

    void Copy(CKyrMetaInfoBaseClass* destination, const CKyrMetaInfoBaseClass* source) const override
    {
        MemberOf<T>(destination) = MemberOf<T>(source);
    }

    unsigned GetSize(const CKyrMetaInfoBaseClass* object) const override
    {
        return kyr_type_cont::Size(MemberOf<T>(object));
    }
};

// Registers one member of sample (a record of the class being described) with metaInfo.
template <class TClass, class TMember>
void KyrRegisterMember(CKyrMetaInfo& metaInfo, const TClass& sample, const TMember& member, const char* typeName,
                       const char* memberName)
{
    const char* base = reinterpret_cast<const char*>(static_cast<const CKyrMetaInfoBaseClass*>(&sample));
    int offset = static_cast<int>(reinterpret_cast<const char*>(&member) - base);
    // The container hands itself to metaInfo, which owns it from here on.
    new CKyrTypeCont<TMember>(typeName, memberName, offset, &metaInfo);
}

// Inside a class's RegisterMetaInfo: registers sample.member under its type name.
#define KYR_META_MEMBER(metaInfo, sample, typeName, member)                                                            \
    KyrRegisterMember((metaInfo), (sample), (sample).member, (typeName), #member)
