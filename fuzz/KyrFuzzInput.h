#pragma once
// Splits a fuzz input into decisions and payload bytes: decisions are taken from the front, payload
// from wherever the front has reached. Running out yields zeros and empty payloads.

#include <algorithm>
#include <cstddef>
#include <cstdint>

class CKyrFuzzInput
{
public:
    CKyrFuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_offset >= m_size; }
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    // The next up-to-count bytes; count receives how many there were.
    const uint8_t* Take(size_t& count)
    {
        count = std::min(count, m_size - std::min(m_offset, m_size));
        const uint8_t* bytes = m_data + std::min(m_offset, m_size);
        m_offset += count;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};
