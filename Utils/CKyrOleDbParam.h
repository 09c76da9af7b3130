#pragma once
// CKyrOleDbParam: one typed parameter of a database command or stored-procedure call: the database
// type code, the binding part that carries it (value, or status for NULL) and the value in the
// layout of its type (little-endian; wide text as UTF-16LE with a terminating zero). Record members
// create them (CKyrTypeCont::CreateOleDbParam) and the database client binds them.
// Held by CKyrSmartPtr; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/CKyrRefTarget.h"
#include "Utils/SKyrDateTime.h"

// Database type codes (the OLE DB numbers).
constexpr int KYR_DBTYPE_EMPTY = 0;
constexpr int KYR_DBTYPE_NULL = 1;
constexpr int KYR_DBTYPE_I4 = 3;
constexpr int KYR_DBTYPE_R4 = 4;
constexpr int KYR_DBTYPE_BOOL = 11;
constexpr int KYR_DBTYPE_I8 = 20;
constexpr int KYR_DBTYPE_BYTES = 128;
constexpr int KYR_DBTYPE_WSTR = 130;
constexpr int KYR_DBTYPE_DBTIMESTAMP = 135;
// Binding parts and the NULL status.
constexpr int KYR_DBPART_VALUE = 1;
constexpr int KYR_DBPART_STATUS = 4;
constexpr int KYR_DBSTATUS_S_ISNULL = 3;

class CKyrOleDbParam : public CKyrRefTarget
{
public:
    CKyrOleDbParam() = default;
    ~CKyrOleDbParam() override = default;
    CKyrOleDbParam(const CKyrOleDbParam&) = delete;
    CKyrOleDbParam& operator=(const CKyrOleDbParam&) = delete;

    // NULL: the 4-byte status DBSTATUS_S_ISNULL, bound as status.
    void SetNull();
    void SetInt(int value);
    void SetInt64(int64_t value);
    // Converted from the locale's charset, then as SetWString.
    void SetString(const std::string& value);
    // UTF-16LE units and a terminating zero: 2 x units + 2 bytes.
    void SetWString(const std::wstring& value);
    // Six 16-bit words (year .. second), then the fraction in billionths of a second as a 32-bit
    // word (the milliseconds x 1,000,000): 16 bytes.
    void SetDateTime(const SKyrDateTime& value);
    // Replaces type and buffer with a copy of size bytes, bound as value (the setters end here).
    void SetData(int dbType, const void* data, int size);

    // The value as SQL literal text ("NULL" for NULL).
    std::wstring ToSql() const;

    int GetDbType() const { return m_dbType; }
    int GetBoundPart() const { return m_boundPart; }
    const uint8_t* GetData() const { return m_data.data(); }
    int GetDataSize() const { return static_cast<int>(m_data.size()); }

private:
    int m_dbType = KYR_DBTYPE_EMPTY;
    int m_boundPart = KYR_DBPART_VALUE;
    std::vector<uint8_t> m_data;
};
