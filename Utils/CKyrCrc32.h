#pragma once
// CKyrCrc32: the standard CRC-32 (reflected table of the polynomial 0x04C11DB7, start value all ones,
// final complement); "123456789" gives 0xCBF43926. Class ids of reflected records are the CRC-32 of
// their class names. The shared table is built once on first use; any thread may call.

#include <cstddef>
#include <cstdint>

class CKyrCrc32
{
public:
    // Builds this instance's table.
    CKyrCrc32();

    // CRC-32 of a zero-terminated string (0 for an empty string or null).
    uint32_t Calc(const char* text) const;
    uint32_t Calc(const void* data, size_t size) const;

    // The same through the process's shared table.
    static uint32_t CalcString(const char* text);
    static const CKyrCrc32& Shared();

private:
    uint32_t m_table[256];
};
