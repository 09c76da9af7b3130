#pragma once
// CKyrSerMemReaderDynamic: the receive side of a connection: a queue of received chunks read as one
// stream. A skip whose block extends beyond the data received so far stays pending, and the next
// AddData consumes the missing bytes first. Running out of data is bad input: one log line, the error
// flag, false. One thread at a time (the connection's receive path).

#include <cstdint>
#include <deque>
#include <vector>

#include "Utils/Serializers/CKyrSerMemReader.h"

class CKyrSerMemReaderDynamic : public CKyrSerMemReader
{
public:
    explicit CKyrSerMemReaderDynamic(bool warn = false) : CKyrSerMemReader(warn) {}

    // Appends a received chunk (a pending skip takes its bytes first).
    void AddData(const void* data, int size);
    // Copies size bytes without consuming them.
    bool Peek(void* destination, int _size);

    bool Read(void* buffer, int _size) override;
    int GetAvailableSize() override;
    bool SkipToBlockEnd() override;
    bool XorDecodeBlock(uint8_t key) override;
    const char* GetClassName() const override { return "CKyrSerMemReaderDynamic"; }

private:
    // Copies (when out is set) and optionally consumes size bytes; the caller has checked that they exist.
    void Take(uint8_t* out, int size, bool consume);

    std::deque<std::vector<uint8_t>> m_chunks;
    size_t m_firstChunkOffset = 0;
    // Totals of the connection's lifetime; 64-bit so that a long connection cannot wrap them.
    int64_t m_received = 0;
    int64_t m_consumed = 0;
};
