#pragma once
// CKyrRegKey: one open key of the registry store (Platform/Registry/KyrRegistry.h), with the
// logging of the system: a missing key or value is an ordinary case logged at level 0, other
// failures carry the store's error code, and after a failure the code is left as the thread's last
// error. A value of another type (or a REG_DWORD of another size) than the read asks for counts as
// absent, with a warning. Key paths and value names are narrow text.
// A plain scoped object owned by one thread; separate keys may be used on separate threads.

#include <string>
#include <vector>

#include "Platform/Registry/KyrRegistry.h"
#include "Utils/CKyrVariant.h"

class CKyrRegKey
{
public:
    CKyrRegKey() = default;
    ~CKyrRegKey();
    CKyrRegKey(const CKyrRegKey&) = delete;
    CKyrRegKey& operator=(const CKyrRegKey&) = delete;

    // Opens an existing key with the caller's access rights (view flags are accepted).
    [[nodiscard]] bool Open(HKEY root, const std::string& path, REGSAM access);
    // Opens the key for writing only, creating it and its missing parents.
    [[nodiscard]] bool Create(HKEY root, const std::string& path);

    // A REG_DWORD value.
    [[nodiscard]] bool GetValue(int& out, const std::string& name);
    // A REG_DWORD value into a nullable one; on failure the output is left as it was (callers start
    // from a null value, so a missing value reads as null, not as 0).
    [[nodiscard]] bool GetValue(CKyrVariant<int>& out, const std::string& name);
    // A REG_SZ value without its terminating zero.
    [[nodiscard]] bool GetValue(std::string& out, const std::string& name);
    // A REG_BINARY value.
    [[nodiscard]] bool GetValue(std::vector<char>& out, const std::string& name);

    // type: REG_DWORD with 4 bytes, REG_SZ with the text and its terminating zero, REG_BINARY.
    bool SetValue(const std::string& name, const void* data, DWORD size, DWORD type);
    // A REG_DWORD value: the 4 bytes of the value, least significant first.
    bool SetDword(const std::string& name, int value);

    void Close();

    bool IsOpen() const { return m_bNeedClose; }

private:
    // The value's type and bytes (strings as narrow text); false after logging the failure.
    bool Query(const std::string& name, DWORD& nValueType, std::vector<char>& bytes);

    HKEY m_hKey = nullptr;
    bool m_bNeedClose = false;
};
