#pragma once
// CKyrSerializerPacked: the serializer of network packets and the build-information file. Its int and
// 64-bit int slots write a variable-length little-endian form whose first byte carries the byte count
// minus one in its low 2, 3 or 4 bits (by mode); there is no sign bit, negative numbers travel as their
// unsigned bit patterns. Every other slot is the base's.
//
// Same ownership and threading as CKyrSerializer. The packing counters are process-wide and atomic.

#include <cstdint>

#include "Utils/Serializers/CKyrSerializer.h"

class CKyrSerializerPacked : public CKyrSerializer
{
public:
    static constexpr uint64_t MAX_LIMITED_UINT = 0x3FFFFFFFull;
    static constexpr uint64_t MAX_LIMITED_UINT64 = (1ull << 61) - 1;

    // Both modes start limited; owners set them right after construction.
    CKyrSerializerPacked(ISource* source, IDestination* destination, int maxItemsFundamental, int maxItemsDerived,
                         bool allowTemplates, bool warn);

    // Off: 2-bit header, values up to MAX_LIMITED_UINT. On: 3-bit header, any 32-bit value.
    void SetFullRange32(bool on) { m_fullRange32 = on; }
    // Off: 3-bit header, values up to MAX_LIMITED_UINT64. On: 4-bit header, any 64-bit value.
    void SetFullRange64(bool on) { m_fullRange64 = on; }
    bool GetFullRange32() const { return m_fullRange32; }
    bool GetFullRange64() const { return m_fullRange64; }

    using CKyrSerializer::Serialize;
    bool Serialize(int64_t& value) override;
    bool Serialize(int& value) override;

    // The codec behind both integer slots.
    bool SerializePacked(uint64_t& value, bool is64);

    // Packing efficiency since start: plain sizes (4 or 8 per value) and packed bytes, written and read.
    struct SPackingStats
    {
        int32_t writeOriginal;
        int32_t writePacked;
        int32_t readOriginal;
        int32_t readPacked;
    };
    static SPackingStats GetPackingStats();

private:
    // Set by the owner after construction.
    bool m_fullRange32 = false;
    bool m_fullRange64 = false;
};
