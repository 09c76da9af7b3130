#include "Utils/Serializers/CKyrSerMemReaderStatic.h"

#include <cstring>

#include "Utils/IKyrLog.h"

CKyrSerMemReaderStatic::CKyrSerMemReaderStatic(const void* buffer, int bufferSize, bool warn)
    : CKyrSerMemReader(warn), m_buffer(static_cast<const uint8_t*>(buffer)), m_writableBuffer(nullptr),
      m_bufferSize(bufferSize < 0 ? 0 : bufferSize)
{
}

CKyrSerMemReaderStatic::CKyrSerMemReaderStatic(void* buffer, int bufferSize, bool warn)
    : CKyrSerMemReader(warn), m_buffer(static_cast<const uint8_t*>(buffer)),
      m_writableBuffer(static_cast<uint8_t*>(buffer)), m_bufferSize(bufferSize < 0 ? 0 : bufferSize)
{
}

bool CKyrSerMemReaderStatic::Read(void* buffer, int _size)
{
    if (!CheckRead(_size))
        return false;
    if (_size > m_bufferSize - m_curOffset) {
        KyrAssert(m_curOffset + _size <= m_bufferSize);
        m_error = true;
        return false;
    }
    memcpy(buffer, m_buffer + m_curOffset, static_cast<size_t>(_size));
    m_curOffset += _size;
    Consumed(_size);
    return true;
}

int CKyrSerMemReaderStatic::GetAvailableSize() { return m_skipPending ? 0 : m_bufferSize - m_curOffset; }

bool CKyrSerMemReaderStatic::SkipToBlockEnd()
{
    if (!m_blockLimitIsSet) {
        KyrAssert(m_blockLimitIsSet);
        return false;
    }
    if (m_blockBytesLeft == 0) {
        ResetBlockLimit();
        return true;
    }
    int holds = m_bufferSize - m_curOffset;
    if (m_blockBytesLeft > holds) {
        // A fixed buffer never receives the rest of the block.
        KyrAssert(false);
        m_blockBytesLeft -= holds;
        m_curOffset = m_bufferSize;
        m_skipPending = true;
        return false;
    }
    m_curOffset += m_blockBytesLeft;
    ResetBlockLimit();
    return true;
}

bool CKyrSerMemReaderStatic::XorDecodeBlock(uint8_t key)
{
    if (!m_blockLimitIsSet) {
        KyrAssert(m_blockLimitIsSet);
        return false;
    }
    int _size = m_blockBytesLeft;
    if (_size == 0)
        return true;
    if (!CheckRead(_size))
        return false;
    if (m_writableBuffer == nullptr || _size > m_bufferSize - m_curOffset) {
        KyrAssert(m_writableBuffer != nullptr && m_curOffset + _size <= m_bufferSize);
        m_error = true;
        return false;
    }
    for (int i = 0; i < _size; ++i)
        m_writableBuffer[m_curOffset + i] ^= key;
    return true;
}
