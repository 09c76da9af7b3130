#pragma once
// CKyrSerMemWriterDynamic: a serializer destination that grows a chain of blocks, with 32 bytes
// reserved in front of the first block for headers prepended later (WriteIntoReservedHeader). The
// data is read back flat with CopyTo or block by block (GetBlockData) for a gathering send.
// Held by CKyrSmartPtr; one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "Utils/CKyrRefTarget.h"
#include "Utils/Serializers/CKyrSerializer.h"

class CKyrSerMemWriterDynamic : public CKyrSerializer::IDestination, public CKyrRefTarget
{
public:
    static constexpr int BLOCK_SIZE = 128;
    static constexpr int RESERVED_HEADER_SIZE = 32;

    CKyrSerMemWriterDynamic() = default;
    ~CKyrSerMemWriterDynamic() override = default;
    CKyrSerMemWriterDynamic(const CKyrSerMemWriterDynamic&) = delete;
    CKyrSerMemWriterDynamic& operator=(const CKyrSerMemWriterDynamic&) = delete;

    bool Write(const void* buffer, int _size) override;
    bool WriteIntoReservedHeader(const void* buffer, int _size) override;

    // Bytes written, prepended headers included.
    int GetSize() const { return m_byteCount; }
    // Copies all data in order into one buffer of size bytes; false (nothing copied) when it is too small.
    bool CopyTo(void* destination, int size) const;
    // XORs every data byte in place with the key.
    void XorData(uint8_t key);

    int GetBlockCount() const { return static_cast<int>(m_blocks.size()); }
    // The data part of block i and its length.
    const uint8_t* GetBlockData(int i, int& length) const;
    // Allocated size of block i (header space included for the first).
    int GetBlockCapacity(int i) const { return m_blocks[static_cast<size_t>(i)].size; }

private:
    struct SBlock
    {
        std::unique_ptr<uint8_t[]> data;
        int size;
    };
    void AddBlock(int size);
    // The data range [begin, end) of block i.
    void BlockRange(size_t i, int& begin, int& end) const;

    int m_byteCount = 0;
    std::vector<SBlock> m_blocks;
    int m_dataStartOffsetInFirstBlock = RESERVED_HEADER_SIZE;
    int m_freeSpaceOffsetInLastBlock = RESERVED_HEADER_SIZE;
};
