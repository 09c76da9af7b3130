#pragma once
// The pattern shared by every RPC argument record (namespace CKyrRpcArgs): a record class is written
// as one table of its members, each row giving the member's type name, its name and, where it starts
// at something other than zero or empty, its initial value:
//
//     #define KYR_RPC_ARGS_MEMBERS_CNetAddress(MEMBER)   (one row per line, lines continued with '\')
//         MEMBER("std::string", m_host)
//         MEMBER("int", m_port)
//     KYR_RPC_ARGS_CLASS(CNetAddress)
//
// KYR_RPC_ARGS_CLASS declares the members in table order with the C++ type that their type name
// stands for (SMemberType below; a type name outside the catalogue's twenty does not compile) and
// registers them, in the same order, under those type names in the class's meta-info, named
// "CKyrRpcArgs::<class>". Everything else (creation by name, clone, copy, compare, serialize, size)
// is CKyrMetaInfoBaseClass's, driven by the member list. Members without an initial value start at
// zero, identifiers at 0, Vec3 at (0, 0, 0), nullable values null, strings and vectors empty.
//
// Registration is not done here: CKyrRpcArgs::RegisterAll (RpcArgs/CKyrRpcArgs.h) builds every
// meta-info from one ordered list at start-up. Records are used by one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RpcArgs/TKyrGmSessionId.h"
#include "RpcArgs/Vec3.h"
#include "Utils/CKyrMetaInfoBaseClass.h"
#include "Utils/CKyrTypeCont.h"
#include "Utils/CKyrVariant.h"
#include "Utils/SKyrDateTime.h"
#include "Utils/TKyrDbId.h"
#include "Utils/TKyrGuid.h"

namespace CKyrRpcArgs {

class CString;

// The vector types of the catalogue, by the names under which their members are registered.
typedef std::vector<char> TCharVec;
typedef std::vector<char> TVectorChar;
typedef std::vector<int> TIntsVec;
typedef std::vector<float> TFloatsVec;
typedef std::vector<int64_t> TKyrDbIdsVec;
typedef std::vector<CString> CStringVec;

// A type-name text as a template argument.
template <size_t N> struct STypeName
{
    constexpr STypeName(const char (&text)[N]) { std::copy_n(text, N, m_text); }
    char m_text[N];
};

// The C++ type of each member type name of the catalogue.
template <STypeName Name> struct SMemberType;
template <> struct SMemberType<"int"> { typedef int Type; };
template <> struct SMemberType<"unsigned int"> { typedef unsigned int Type; };
template <> struct SMemberType<"__int64"> { typedef int64_t Type; };
template <> struct SMemberType<"TKyrDbId"> { typedef TKyrDbId Type; };
template <> struct SMemberType<"TKyrGmSessionId"> { typedef TKyrGmSessionId Type; };
template <> struct SMemberType<"bool"> { typedef bool Type; };
template <> struct SMemberType<"char"> { typedef char Type; };
template <> struct SMemberType<"float"> { typedef float Type; };
template <> struct SMemberType<"Vec3"> { typedef Vec3 Type; };
template <> struct SMemberType<"TKyrGuid"> { typedef TKyrGuid Type; };
template <> struct SMemberType<"SKyrDateTime"> { typedef SKyrDateTime Type; };
template <> struct SMemberType<"CKyrVariant<int>"> { typedef CKyrVariant<int> Type; };
template <> struct SMemberType<"std::string"> { typedef std::string Type; };
template <> struct SMemberType<"std::wstring"> { typedef std::wstring Type; };
template <> struct SMemberType<"TCharVec"> { typedef TCharVec Type; };
template <> struct SMemberType<"TVectorChar"> { typedef TVectorChar Type; };
template <> struct SMemberType<"TIntsVec"> { typedef TIntsVec Type; };
template <> struct SMemberType<"TFloatsVec"> { typedef TFloatsVec Type; };
template <> struct SMemberType<"TKyrDbIdsVec"> { typedef TKyrDbIdsVec Type; };
template <> struct SMemberType<"CStringVec"> { typedef CStringVec Type; };

template <STypeName Name> using TMemberType = typename SMemberType<Name>::Type;

} // namespace CKyrRpcArgs

// One row of a member table, as a declaration and as a registration.
#define KYR_RPC_ARGS_DECLARE_MEMBER(typeName, member, ...) ::CKyrRpcArgs::TMemberType<typeName> member{__VA_ARGS__};
#define KYR_RPC_ARGS_REGISTER_MEMBER(typeName, member, ...) KYR_META_MEMBER(metaInfo, sample, typeName, member);

// A record class of the catalogue from its member table KYR_RPC_ARGS_MEMBERS_<ClassName>. Used inside
// namespace CKyrRpcArgs.
#define KYR_RPC_ARGS_CLASS(ClassName)                                                                                  \
    class ClassName : public CKyrMetaInfoBaseClass                                                                     \
    {                                                                                                                  \
        KYR_META_CLASS(ClassName, CKyrMetaInfoBaseClass, "CKyrRpcArgs::" #ClassName)                                   \
    public:                                                                                                            \
        KYR_RPC_ARGS_MEMBERS_##ClassName(KYR_RPC_ARGS_DECLARE_MEMBER)                                                  \
                                                                                                                       \
        /* Run once, by the meta-info's construction: lists the members in declaration order. */                      \
        static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)                                                           \
        {                                                                                                              \
            ClassName sample;                                                                                          \
            KYR_RPC_ARGS_MEMBERS_##ClassName(KYR_RPC_ARGS_REGISTER_MEMBER)                                             \
        }                                                                                                              \
    };
