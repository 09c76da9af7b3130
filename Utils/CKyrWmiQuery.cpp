/*
 * Holds a query's complete result in memory and steps through it with a one-based position. Open
 * fills the rows, Next moves the position, and GetProperty converts one entry of the current row
 * into m_value, which GetString and GetValue hand out. Public methods call each other with the
 * lock held, so the lock must let the same thread enter again.
 */
#include "Utils/CKyrWmiQuery.h"

#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

CKyrWmiQuery::CKyrWmiQuery() : m_lock(CKyrMtCriticalSection::Create()) {}

CKyrWmiQuery::~CKyrWmiQuery() { Close(); }

void CKyrWmiQuery::ClearValue() { m_value = SVariant(); }

bool CKyrWmiQuery::Open(const std::string& wql)
{
    auto lock = m_lock->MakeLock();
    if (m_open)
        Close();
    if (wql.empty())
        return false;
    int32_t hresult = 0;
    // Collected in a local first, so a failed query leaves the object closed and without rows.
    std::vector<SKyrWmiRow> rows;
    if (!KyrWmiExecQuery(wql, rows, hresult)) {
        KYR_LOG(KYR_LOG_WARNING, "Open query failed, code %d", static_cast<int>(hresult));
        return false;
    }
    m_rows = std::move(rows);
    m_current = 0;
    m_open = true;
    return true;
}

bool CKyrWmiQuery::Next()
{
    auto lock = m_lock->MakeLock();
    if (!m_open || m_current > m_rows.size())
        return false;
    // With two rows, successive calls set 1 and 2 (true), then 3 (false); the check above then
    // keeps the position at 3.
    ++m_current;
    return m_current <= m_rows.size();
}

bool CKyrWmiQuery::GetProperty(const std::wstring& name)
{
    auto lock = m_lock->MakeLock();
    if (!m_open)
        return false;
    ClearValue();
    if (m_current == 0 || m_current > m_rows.size())
        return false;
    const SKyrWmiRow& row = m_rows[m_current - 1];
    auto it = row.find(CKyrStrConversion::WideToUtf8(name));
    if (it == row.end())
        return true;
    switch (it->second.type) {
    case SKyrWmiValue::Null: m_value.vt = KYR_VT_NULL; break;
    case SKyrWmiValue::Int32:
        m_value.vt = KYR_VT_I4;
        m_value.lVal = it->second.number;
        break;
    case SKyrWmiValue::Text:
        m_value.vt = KYR_VT_BSTR;
        m_value.bstrVal = CKyrStrConversion::Utf8ToWide(it->second.text);
        break;
    }
    return true;
}

std::wstring CKyrWmiQuery::GetString(const std::wstring& name, const std::wstring& defaultValue)
{
    auto lock = m_lock->MakeLock();
    // GetProperty overwrites m_value, so a later GetValue returns the property read here.
    if (!m_open || !GetProperty(name) || m_value.vt != KYR_VT_BSTR)
        return defaultValue;
    return m_value.bstrVal;
}

void CKyrWmiQuery::Close()
{
    auto lock = m_lock->MakeLock();
    if (!m_open)
        return;
    ClearValue();
    m_rows.clear();
    m_current = 0;
    m_open = false;
}

CKyrWmiQuery::SVariant CKyrWmiQuery::GetValue() const
{
    auto lock = m_lock->MakeLock();
    return m_value;
}
