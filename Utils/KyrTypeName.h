#pragma once
// KyrTypeName<T>(): the name a type goes by in log lines ("int", "__int64", "class CKyrRpcArgs::CString"),
// the same on every compiler, unlike typeid names. Reflected records answer with "class " and their
// class name. Any thread may call it.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Utils/SKyrDateTime.h"
#include "Utils/TKyrGuid.h"

class CKyrMetaInfoBaseClass;

template <class T> std::string KyrTypeName()
{
    if constexpr (std::is_same_v<T, char>)
        return "char";
    else if constexpr (std::is_same_v<T, unsigned char>)
        return "unsigned char";
    else if constexpr (std::is_same_v<T, wchar_t>)
        return "wchar_t";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, int>)
        return "int";
    else if constexpr (std::is_same_v<T, unsigned int>)
        return "unsigned int";
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>)
        return "__int64";
    else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>)
        return "unsigned __int64";
    else if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, double>)
        return "double";
    else if constexpr (std::is_same_v<T, std::string>)
        return "std::string";
    else if constexpr (std::is_same_v<T, std::wstring>)
        return "std::wstring";
    else if constexpr (std::is_same_v<T, std::vector<char>>)
        return "std::vector<char>";
    else if constexpr (std::is_same_v<T, SKyrDateTime>)
        return "SKyrDateTime";
    else if constexpr (std::is_same_v<T, TKyrGuid>)
        return "TKyrGuid";
    else if constexpr (requires { T::StaticClassName(); })
        return std::string("class ") + T::StaticClassName();
    else
        static_assert(sizeof(T) == 0, "KyrTypeName has no name for this type");
}
