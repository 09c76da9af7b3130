#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"

#include <algorithm>
#include <cstring>

#include "Utils/IKyrLog.h"

void CKyrSerMemWriterDynamic::AddBlock(int size)
{
    m_blocks.push_back({std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size)), size});
}

bool CKyrSerMemWriterDynamic::Write(const void* buffer, int _size)
{
    if (_size <= 0) {
        KyrAssert(_size > 0);
        return false;
    }
    if (m_blocks.empty())
        AddBlock(std::max(BLOCK_SIZE, RESERVED_HEADER_SIZE + _size));
    const uint8_t* source = static_cast<const uint8_t*>(buffer);
    SBlock& last = m_blocks.back();
    int fits = std::min(_size, last.size - m_freeSpaceOffsetInLastBlock);
    memcpy(last.data.get() + m_freeSpaceOffsetInLastBlock, source, static_cast<size_t>(fits));
    m_freeSpaceOffsetInLastBlock += fits;
    int remaining = _size - fits;
    if (remaining > 0) {
        AddBlock(std::max(BLOCK_SIZE, remaining));
        memcpy(m_blocks.back().data.get(), source + fits, static_cast<size_t>(remaining));
        m_freeSpaceOffsetInLastBlock = remaining;
    }
    m_byteCount += _size;
    return true;
}

bool CKyrSerMemWriterDynamic::WriteIntoReservedHeader(const void* buffer, int _size)
{
    if (_size <= 0) {
        KyrAssert(_size > 0);
        return false;
    }
    if (m_blocks.empty())
        AddBlock(BLOCK_SIZE);
    if (_size > m_dataStartOffsetInFirstBlock) {
        KyrAssert(_size <= m_dataStartOffsetInFirstBlock);
        return false;
    }
    m_dataStartOffsetInFirstBlock -= _size;
    memcpy(m_blocks.front().data.get() + m_dataStartOffsetInFirstBlock, buffer, static_cast<size_t>(_size));
    m_byteCount += _size;
    return true;
}

void CKyrSerMemWriterDynamic::BlockRange(size_t i, int& begin, int& end) const
{
    begin = i == 0 ? m_dataStartOffsetInFirstBlock : 0;
    end = i + 1 == m_blocks.size() ? m_freeSpaceOffsetInLastBlock : m_blocks[i].size;
}

const uint8_t* CKyrSerMemWriterDynamic::GetBlockData(int i, int& length) const
{
    int begin, end;
    BlockRange(static_cast<size_t>(i), begin, end);
    length = end - begin;
    return m_blocks[static_cast<size_t>(i)].data.get() + begin;
}

bool CKyrSerMemWriterDynamic::CopyTo(void* destination, int size) const
{
    if (size < m_byteCount) {
        int remainingSize = size;
        KyrAssert(m_byteCount <= remainingSize);
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        int begin, end;
        BlockRange(i, begin, end);
        memcpy(out, m_blocks[i].data.get() + begin, static_cast<size_t>(end - begin));
        out += end - begin;
    }
    return true;
}

void CKyrSerMemWriterDynamic::XorData(uint8_t key)
{
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        int begin, end;
        BlockRange(i, begin, end);
        uint8_t* data = m_blocks[i].data.get();
        for (int k = begin; k < end; ++k)
            data[k] ^= key;
    }
}
