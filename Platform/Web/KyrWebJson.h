#pragma once
// Typed reads of the members of a protocol message or of a page's message. Every read checks the
// member's type: a page or the browser can send any shape, and a member of another type than the
// one asked for reads as missing, never as a default the caller did not choose. Pure; any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace KyrWeb {

// The text of a member, empty when it is missing or not text.
inline std::string KyrJsonText(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// False when the member is missing or of another type (a number outside the bounds counts as
// another type); out is left alone then.
inline bool KyrJsonReadText(const nlohmann::json& object, const char* key, std::string& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

inline bool KyrJsonReadBool(const nlohmann::json& object, const char* key, bool& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

inline bool KyrJsonReadInt(const nlohmann::json& object, const char* key, int low, int high, int& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return false;
    // Through double: every int is exact in it, and anything out of bounds (huge, infinite) fails.
    const double value = it->is_number_float() ? it->get<double>()
                         : it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                                    : static_cast<double>(it->get<int64_t>());
    if (!(value >= low && value <= high))
        return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace KyrWeb
