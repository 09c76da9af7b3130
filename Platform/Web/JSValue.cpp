/*
 * Holds a script value as a type tag plus the one member that fits it, and converts it to the C++
 * type a caller asks for. A constructor sets the tag, and the conversions switch on it, so a value
 * of another type is converted and not refused. What has no sensible number comes out as 0. The
 * narrower integer and the non-string double conversions go through toInteger64, so its limits
 * hold for them too.
 */
#include "Platform/Web/JSValue.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "Platform/KyrUnicode.h"

namespace KyrWeb {

JSValue::JSValue(bool value) : m_type(TYPE_BOOLEAN), m_bool(value) {}
JSValue::JSValue(int value) : m_type(TYPE_INTEGER), m_int(value) {}
JSValue::JSValue(int64_t value) : m_type(TYPE_INTEGER), m_int(value) {}
JSValue::JSValue(double value) : m_type(TYPE_DOUBLE), m_double(value) {}
// A null pointer becomes an empty string, since std::string must not be built from null.
JSValue::JSValue(const char* value) : m_type(TYPE_STRING), m_string(KyrUtf8ToWide(value ? std::string(value) : std::string())) {}
JSValue::JSValue(const std::string& value) : m_type(TYPE_STRING), m_string(KyrUtf8ToWide(value)) {}
JSValue::JSValue(const wchar_t* value) : m_type(TYPE_STRING), m_string(value ? value : L"") {}
JSValue::JSValue(const std::wstring& value) : m_type(TYPE_STRING), m_string(value) {}
// The object is copied once into shared const storage, so values that share it cannot change it
// under each other.
JSValue::JSValue(const Object& value) : m_type(TYPE_OBJECT), m_object(std::make_shared<const Object>(value)) {}

const JSValue::Object& JSValue::getObject() const
{
    static const Object empty;
    // The reference lasts only as long as the object's storage, so a caller must not keep it past
    // the value.
    return m_object ? *m_object : empty;
}

std::wstring JSValue::toString() const
{
    switch (m_type) {
    case TYPE_NULL:
        return L"null";
    case TYPE_BOOLEAN:
        return m_bool ? L"true" : L"false";
    case TYPE_INTEGER:
        return std::to_wstring(m_int);
    case TYPE_DOUBLE: {
        // Whole doubles print without a fraction, 3.0 as "3"; the bound keeps the cast in range.
        // Others get 17 digits, enough to read the same double back, so 0.1 gives
        // "0.10000000000000001".
        if (std::isfinite(m_double) && m_double == std::trunc(m_double) && std::fabs(m_double) < 1e15)
            return std::to_wstring(static_cast<int64_t>(m_double));
        char text[64];
        snprintf(text, sizeof(text), "%.17g", m_double);
        return KyrUtf8ToWide(std::string(text));
    }
    case TYPE_STRING:
        return m_string;
    case TYPE_OBJECT:
        return L"[object Object]";
    }
    return std::wstring();
}

int64_t JSValue::toInteger64() const
{
    switch (m_type) {
    case TYPE_BOOLEAN:
        return m_bool ? 1 : 0;
    case TYPE_INTEGER:
        return m_int;
    case TYPE_DOUBLE:
        // Casting a double outside the int64_t range is undefined, so the bound stays just below
        // 2^63; NaN and infinity give 0.
        return std::isfinite(m_double) && std::fabs(m_double) < 9.2e18 ? static_cast<int64_t>(m_double) : 0;
    case TYPE_STRING: {
        size_t i = 0;
        while (i < m_string.size() && iswspace(m_string[i]))
            ++i;
        bool negative = false;
        if (i < m_string.size() && (m_string[i] == L'-' || m_string[i] == L'+'))
            negative = m_string[i++] == L'-';
        uint64_t value = 0;
        // Reading stops at the first non-digit: " -12.9" gives -12, "1e3" gives 1 and "abc" gives
        // 0.
        for (; i < m_string.size() && m_string[i] >= L'0' && m_string[i] <= L'9'; ++i) {
            // Checked before multiplying, so that value * 10 + 9 still fits and cannot wrap to a
            // small number.
            if (value > (UINT64_MAX - 9) / 10)
                return 0;
            value = value * 10 + static_cast<uint64_t>(m_string[i] - L'0');
        }
        if (value > static_cast<uint64_t>(INT64_MAX))
            return 0;
        return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    }
    case TYPE_NULL:
    case TYPE_OBJECT:
        break;
    }
    return 0;
}

int JSValue::toInteger() const
{
    const int64_t value = toInteger64();
    // Out of range gives 0, not the low bits: 4294967297 would otherwise become 1.
    return value < INT32_MIN || value > INT32_MAX ? 0 : static_cast<int>(value);
}

double JSValue::toDouble() const
{
    switch (m_type) {
    case TYPE_DOUBLE:
        return m_double;
    case TYPE_STRING:
        return wcstod(m_string.c_str(), nullptr);
    default:
        return static_cast<double>(toInteger64());
    }
}

bool JSValue::toBoolean() const
{
    switch (m_type) {
    case TYPE_BOOLEAN:
        return m_bool;
    case TYPE_INTEGER:
        return m_int != 0;
    case TYPE_DOUBLE:
        return m_double != 0.0 && !std::isnan(m_double);
    case TYPE_STRING:
        // Only the empty string is false; "0" and "false" are true.
        return !m_string.empty();
    case TYPE_OBJECT:
        return true;
    case TYPE_NULL:
        break;
    }
    return false;
}

bool JSValue::operator==(const JSValue& other) const
{
    // Nothing is converted here, so integer 1 and double 1.0 differ.
    if (m_type != other.m_type)
        return false;
    switch (m_type) {
    case TYPE_NULL:
        return true;
    case TYPE_BOOLEAN:
        return m_bool == other.m_bool;
    case TYPE_INTEGER:
        return m_int == other.m_int;
    case TYPE_DOUBLE:
        return m_double == other.m_double;
    case TYPE_STRING:
        return m_string == other.m_string;
    case TYPE_OBJECT:
        return getObject() == other.getObject();
    }
    return false;
}

} // namespace KyrWeb
