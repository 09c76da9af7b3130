#pragma once
// CKyrSerMemReaderStatic: a serializer source over a caller's fixed buffer. XOR-decoding writes into
// the buffer, so it needs the writable constructor. The caller owns the buffer, which must outlive
// the reader; one thread at a time.

#include <cstdint>

#include "Utils/Serializers/CKyrSerMemReader.h"

class CKyrSerMemReaderStatic : public CKyrSerMemReader
{
public:
    CKyrSerMemReaderStatic(const void* buffer, int bufferSize, bool warn = false);
    CKyrSerMemReaderStatic(void* buffer, int bufferSize, bool warn = false);

    bool Read(void* buffer, int _size) override;
    int GetAvailableSize() override;
    bool SkipToBlockEnd() override;
    bool XorDecodeBlock(uint8_t key) override;
    const char* GetClassName() const override { return "CKyrSerMemReaderStatic"; }

    int GetOffset() const { return m_curOffset; }

private:
    const uint8_t* m_buffer;
    uint8_t* m_writableBuffer; // null for a read-only buffer
    int m_bufferSize;
    int m_curOffset = 0;
};
