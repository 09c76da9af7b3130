#include "Utils/Serializers/CKyrSerMemWriterStatic.h"

#include <cstring>

#include "Utils/IKyrLog.h"

CKyrSerMemWriterStatic::CKyrSerMemWriterStatic(void* _buffer, int _bufferSize, int _reservedHeaderSize)
    : m_buffer(static_cast<uint8_t*>(_buffer)), m_bufferSize(_bufferSize), m_dataStartOffset(_reservedHeaderSize),
      m_freeSpaceOffset(_reservedHeaderSize)
{
    if (_bufferSize < _reservedHeaderSize || _reservedHeaderSize < 0) {
        KyrAssert(_bufferSize >= _reservedHeaderSize);
        // Nothing fits: every later write is refused instead of running past the buffer.
        m_bufferSize = _bufferSize < 0 ? 0 : _bufferSize;
        m_dataStartOffset = m_freeSpaceOffset = m_bufferSize;
    }
}

bool CKyrSerMemWriterStatic::Write(const void* buffer, int _size)
{
    if (_size < 0 || int64_t(m_freeSpaceOffset) + _size > m_bufferSize) {
        KyrAssert(m_freeSpaceOffset + _size <= m_bufferSize);
        return false;
    }
    if (_size > 0)
        memcpy(m_buffer + m_freeSpaceOffset, buffer, static_cast<size_t>(_size));
    m_freeSpaceOffset += _size;
    m_byteCount += _size;
    return true;
}

bool CKyrSerMemWriterStatic::WriteIntoReservedHeader(const void* buffer, int _size)
{
    if (_size < 0 || _size > m_dataStartOffset) {
        KyrAssert(_size <= m_dataStartOffset);
        return false;
    }
    m_dataStartOffset -= _size;
    if (_size > 0)
        memcpy(m_buffer + m_dataStartOffset, buffer, static_cast<size_t>(_size));
    m_byteCount += _size;
    return true;
}
