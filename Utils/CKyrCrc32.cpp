/*
 * Computes a CRC-32 byte by byte through a 256-entry table that the constructor fills, with one
 * lazily built instance behind the static calls.
 */
#include "Utils/CKyrCrc32.h"

#include <cstring>

namespace {

uint32_t Reflect(uint32_t value, int bits)
{
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i))
            result |= 1u << (bits - 1 - i);
    }
    return result;
}

} // namespace

CKyrCrc32::CKyrCrc32()
{
    // Each entry is computed most-significant bit first from the bit-reversed index, then reversed:
    // the standard reflected table.
    for (uint32_t i = 0; i < 256; ++i) {
        // For index 1, Reflect gives 0x80, the register starts at 0x80000000, and the finished
        // entry is 0x77073096.
        uint32_t crc = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        m_table[i] = Reflect(crc, 32);
    }
}

uint32_t CKyrCrc32::Calc(const void* data, size_t size) const
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    // The register is reflected, so its low byte picks the entry. With size 0 the complement gives
    // 0.
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ m_table[(crc ^ bytes[i]) & 0xFF];
    return ~crc;
}

uint32_t CKyrCrc32::Calc(const char* text) const
{
    if (text == nullptr || *text == '\0')
        return 0;
    return Calc(text, strlen(text));
}

const CKyrCrc32& CKyrCrc32::Shared()
{
    // C++ runs this initialization once even when several threads arrive together.
    static const CKyrCrc32 table;
    return table;
}

uint32_t CKyrCrc32::CalcString(const char* text) { return Shared().Calc(text); }
