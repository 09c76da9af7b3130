#pragma once
// CKyrSerMemWriterStatic: a serializer destination over a caller's fixed buffer. The first
// reservedHeaderSize bytes stay free so that a header can be prepended after the body is written
// (WriteIntoReservedHeader; the last call's bytes come first). A write that does not fit is refused
// with a KyrAssert and leaves the writer unchanged. The caller owns the buffer, which must outlive
// the writer; one thread at a time.

#include <cstdint>

#include "Utils/Serializers/CKyrSerializer.h"

class CKyrSerMemWriterStatic : public CKyrSerializer::IDestination
{
public:
    CKyrSerMemWriterStatic(void* _buffer, int _bufferSize, int _reservedHeaderSize);
    ~CKyrSerMemWriterStatic() override = default;

    bool Write(const void* buffer, int _size) override;
    bool WriteIntoReservedHeader(const void* buffer, int _size) override;

    // The data written so far, prepended headers included.
    const uint8_t* GetData() const { return m_buffer + m_dataStartOffset; }
    int GetSize() const { return m_byteCount; }

private:
    int m_byteCount = 0;
    uint8_t* m_buffer;
    int m_bufferSize;
    int m_dataStartOffset;
    int m_freeSpaceOffset;
};
