#pragma once
// CKyrVariant<T>: a value that may be NULL (database columns, optional fields): the value, then a
// one-byte null flag. A default-constructed variant is NULL with a value-initialised value. Setting
// NULL keeps the stored value; reading a NULL variant through Get logs and returns it all the same.
// A plain value; one thread at a time.

#include <string>
#include <utility>

#include "Utils/IKyrLog.h"
#include "Utils/KyrTypeName.h"

template <class T> class CKyrVariant
{
public:
    typedef T TValue;

    CKyrVariant() = default;
    CKyrVariant(const T& value) : m_value(value), m_isNull(false) {}
    CKyrVariant(const CKyrVariant&) = default;
    CKyrVariant& operator=(const CKyrVariant&) = default;
    CKyrVariant& operator=(const T& value)
    {
        Set(value);
        return *this;
    }

    // The value; on a NULL variant an error line names this accessor first.
    T& Get()
    {
        CheckNotNull();
        return m_value;
    }
    const T& Get() const
    {
        CheckNotNull();
        return m_value;
    }
    // The stored value whatever the flag says (serializers, comparisons, copies).
    T& GetStored() { return m_value; }
    const T& GetStored() const { return m_value; }

    void Set(const T& value)
    {
        m_value = value;
        m_isNull = false;
    }
    void SetNull() { m_isNull = true; }
    // Marks the stored value as present (after a reader has filled it through GetStored).
    void SetNotNull() { m_isNull = false; }
    bool IsNull() const { return m_isNull; }

private:
    void CheckNotNull() const
    {
        if (m_isNull) {
            std::string proc = "CKyrVariant<" + KyrTypeName<T>() + ">::Get";
            KYR_LOG(KYR_LOG_ERROR, "Attempt to get value of NULL variant, proc: %s", proc.c_str());
        }
    }

    T m_value{};
    bool m_isNull = true;
};
