#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"

#include <algorithm>
#include <cstring>

#include "Utils/IKyrLog.h"

void CKyrSerMemReaderDynamic::AddData(const void* data, int size)
{
    if (size <= 0 || data == nullptr)
        return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (m_skipPending) {
        int skipped = std::min(size, m_blockBytesLeft);
        m_blockBytesLeft -= skipped;
        m_received += skipped;
        m_consumed += skipped;
        bytes += skipped;
        size -= skipped;
        if (m_blockBytesLeft == 0)
            ResetBlockLimit();
    }
    if (size > 0) {
        m_chunks.emplace_back(bytes, bytes + size);
        m_received += size;
    }
}

int CKyrSerMemReaderDynamic::GetAvailableSize() { return static_cast<int>(m_received - m_consumed); }

void CKyrSerMemReaderDynamic::Take(uint8_t* out, int size, bool consume)
{
    size_t chunk = 0;
    size_t offset = m_firstChunkOffset;
    while (size > 0) {
        const std::vector<uint8_t>& data = m_chunks[chunk];
        int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), data.size() - offset));
        if (out != nullptr) {
            memcpy(out, data.data() + offset, static_cast<size_t>(n));
            out += n;
        }
        size -= n;
        offset += static_cast<size_t>(n);
        if (consume)
            m_consumed += n;
        if (offset == data.size()) {
            if (consume) {
                m_chunks.pop_front();
            } else {
                ++chunk;
            }
            offset = 0;
        }
    }
    if (consume)
        m_firstChunkOffset = offset;
}

bool CKyrSerMemReaderDynamic::Read(void* buffer, int _size)
{
    if (!CheckRead(_size))
        return false;
    int available = GetAvailableSize();
    if (_size > available) {
        KYR_LOG_SRC(BadInputLevel(), KYR_LOGSRC_RECEIVE_BUFFER, "Read exceeds available data, requested: %i, exceeded: %i",
                    _size, _size - available);
        m_error = true;
        return false;
    }
    Take(static_cast<uint8_t*>(buffer), _size, true);
    Consumed(_size);
    return true;
}

bool CKyrSerMemReaderDynamic::Peek(void* destination, int _size)
{
    if (!CheckRead(_size))
        return false;
    int available = GetAvailableSize();
    if (_size > available) {
        KYR_LOG_SRC(BadInputLevel(), KYR_LOGSRC_RECEIVE_BUFFER, "Peek exceeds available data, requested: %i, exceeded: %i",
                    _size, _size - available);
        m_error = true;
        return false;
    }
    Take(static_cast<uint8_t*>(destination), _size, false);
    return true;
}

bool CKyrSerMemReaderDynamic::SkipToBlockEnd()
{
    if (!m_blockLimitIsSet) {
        KyrAssert(m_blockLimitIsSet);
        return false;
    }
    int available = GetAvailableSize();
    if (m_blockBytesLeft > available) {
        // The rest of the block has not arrived yet: AddData skips it when it does.
        Take(nullptr, available, true);
        m_blockBytesLeft -= available;
        m_skipPending = true;
        return true;
    }
    Take(nullptr, m_blockBytesLeft, true);
    ResetBlockLimit();
    return true;
}

bool CKyrSerMemReaderDynamic::XorDecodeBlock(uint8_t key)
{
    if (!m_blockLimitIsSet) {
        KyrAssert(m_blockLimitIsSet);
        return false;
    }
    int size = m_blockBytesLeft;
    if (size == 0)
        return true;
    if (!CheckRead(size))
        return false;
    if (size > GetAvailableSize()) {
        // The block extends beyond the received data; nothing is decoded.
        KyrAssert(size == 0);
        m_error = true;
        return false;
    }
    size_t offset = m_firstChunkOffset;
    for (std::vector<uint8_t>& chunk : m_chunks) {
        for (; offset < chunk.size() && size > 0; ++offset, --size)
            chunk[offset] ^= key;
        offset = 0;
        if (size == 0)
            break;
    }
    return true;
}
