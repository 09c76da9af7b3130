#pragma once
// CKyrWmiQuery: runs one WQL query of the machine's management data (Platform/KyrWmi.h lists the
// classes and properties) and walks its result objects: Open, then Next until false, reading
// properties of each object with GetString or GetProperty; a new Open or the destructor closes the
// previous query. The results are collected at Open.
// Not reference counted; one owner. Every member takes the object's own (unmonitored) lock, so it
// may be shared between threads.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrWmi.h"
#include "Utils/CKyrMtCriticalSection.h"

class CKyrWmiQuery
{
public:
    // The property read last, shaped as the system's VARIANT: vt tells which member holds it.
    enum : uint16_t {
        KYR_VT_EMPTY = 0, // the object has no such property
        KYR_VT_NULL = 1,  // the property is null
        KYR_VT_I4 = 3,    // lVal
        KYR_VT_BSTR = 8,  // bstrVal
    };
    struct SVariant
    {
        uint16_t vt = KYR_VT_EMPTY;
        int32_t lVal = 0;
        std::wstring bstrVal;
    };

    CKyrWmiQuery();
    virtual ~CKyrWmiQuery();
    CKyrWmiQuery(const CKyrWmiQuery&) = delete;
    CKyrWmiQuery& operator=(const CKyrWmiQuery&) = delete;

    // False for an empty text (nothing logged) or a query that cannot run (logged with its code).
    // A class that does not exist opens and has no objects.
    [[nodiscard]] bool Open(const std::string& wql);
    // Moves to the first, then the next object; false at the end.
    bool Next();
    // Reads a property of the current object into the value; false without a current object. An
    // unknown property leaves the value empty and still gives true.
    bool GetProperty(const std::wstring& name);
    // The property when it is text; the default for null, numbers, unknown properties, or before
    // the first Next.
    std::wstring GetString(const std::wstring& name, const std::wstring& defaultValue);
    void Close();

    // The value of the latest GetProperty.
    SVariant GetValue() const;

private:
    void ClearValue();

    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Guarded by m_lock.
    bool m_open = false;
    std::vector<SKyrWmiRow> m_rows;
    size_t m_current = 0; // the object Next moved to, plus one (0: before the first)
    SVariant m_value;
};
