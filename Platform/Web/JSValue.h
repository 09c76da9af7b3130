#pragma once
// JSValue: one script value crossing between a page and the launcher (callback arguments, object
// properties, page function arguments): null, boolean, integer, double, string or a plain object
// (names to values, nested as deep as the page made them). Arrays do not cross; they arrive as null.
// A plain value (an object's members are shared between copies but never changed); any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KyrWeb {

class JSValue
{
public:
    enum Type { TYPE_NULL, TYPE_BOOLEAN, TYPE_INTEGER, TYPE_DOUBLE, TYPE_STRING, TYPE_OBJECT };
    typedef std::map<std::wstring, JSValue> Object;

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
    JSValue(const Object& value);

    Type getType() const { return m_type; }
    bool isNull() const { return m_type == TYPE_NULL; }
    bool isBoolean() const { return m_type == TYPE_BOOLEAN; }
    bool isInteger() const { return m_type == TYPE_INTEGER; }
    bool isDouble() const { return m_type == TYPE_DOUBLE; }
    bool isNumber() const { return m_type == TYPE_INTEGER || m_type == TYPE_DOUBLE; }
    bool isString() const { return m_type == TYPE_STRING; }
    bool isObject() const { return m_type == TYPE_OBJECT; }
    // The members of an object; empty for any other value.
    const Object& getObject() const;

    // Conversions as script does them: numbers as decimal text, "true"/"false", "null", objects
    // "[object Object]"; text to a number by its leading decimal digits (0 when there are none; also
    // for an object).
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
    std::shared_ptr<const Object> m_object;
};

typedef std::vector<JSValue> JSArguments;

} // namespace KyrWeb
