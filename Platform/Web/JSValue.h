#pragma once
// JSValue: one script value crossing between a page and the launcher (callback arguments, object
// properties, page function arguments): null, boolean, integer, double or string. Script objects and
// arrays do not cross; they arrive as null. A plain value; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace KyrWeb {

class JSValue
{
public:
    enum Type { TYPE_NULL, TYPE_BOOLEAN, TYPE_INTEGER, TYPE_DOUBLE, TYPE_STRING };

    JSValue() = default;
    explicit JSValue(bool value);
    JSValue(int value);
    JSValue(int64_t value);
    JSValue(double value);
    // Narrow text is UTF-8.
    JSValue(const char* value);
    JSValue(const std::string& value);
    JSValue(const wchar_t* value);
    JSValue(const std::wstring& value);

    Type getType() const { return m_type; }
    bool isNull() const { return m_type == TYPE_NULL; }
    bool isBoolean() const { return m_type == TYPE_BOOLEAN; }
    bool isInteger() const { return m_type == TYPE_INTEGER; }
    bool isDouble() const { return m_type == TYPE_DOUBLE; }
    bool isNumber() const { return m_type == TYPE_INTEGER || m_type == TYPE_DOUBLE; }
    bool isString() const { return m_type == TYPE_STRING; }

    // Conversions as script does them: numbers as decimal text, "true"/"false", "null"; text to a
    // number by its leading decimal digits (0 when there are none).
    std::wstring toString() const;
    int toInteger() const;
    int64_t toInteger64() const;
    double toDouble() const;
    bool toBoolean() const;

    bool operator==(const JSValue& other) const;

private:
    Type m_type = TYPE_NULL;
    bool m_bool = false;
    int64_t m_int = 0;
    double m_double = 0.0;
    std::wstring m_string;
};

typedef std::vector<JSValue> JSArguments;

} // namespace KyrWeb
