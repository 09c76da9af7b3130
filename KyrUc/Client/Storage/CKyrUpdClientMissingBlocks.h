#pragma once
// CKyrUpdClientMissingBlocks: a container of blocks, indexed by slot and by block hash. A block keeps
// its slot while it is in the container (so a slot index can serve as a position in an incremental
// announcement); emptied slots are reused by later adds that ask for it, and only trailing empty
// slots are dropped (TrimTail). Several blocks may share a hash (equal content in several places);
// each has its own slot and its own entry.
//
// Invariant: every non-empty slot has exactly one entry in the hash index naming that slot, and
// every entry names a non-empty slot holding the same block.
//
// A plain member of the storage, which calls it only under its own lock.

#include <map>
#include <set>
#include <vector>

#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUpdClientMissingBlocks
{
public:
    struct SEntry
    {
        CKyrSmartPtr<CKyrUpdClientMissingBlock> block;
        int slot;
    };
    typedef std::multimap<std::vector<char>, SEntry> TMultimap;

    // reuseFreeSlot: the lowest empty slot, when there is one; else a new slot at the end.
    void Add(const std::vector<char>& hash, const CKyrSmartPtr<CKyrUpdClientMissingBlock>& block, bool reuseFreeSlot);
    // Removes the block of the hash in the slot; false (KyrAssert) when there is none.
    bool Remove(const std::vector<char>& hash, int slot);
    // The entry of the hash in the slot; false (KyrAssert) when there is none.
    bool Find(const std::vector<char>& hash, int slot, TMultimap::iterator& entry);
    // Every block of the hash with its slot, in index order.
    std::vector<SEntry> FindAll(const std::vector<char>& hash) const;
    // The first block of the hash, or null.
    CKyrSmartPtr<CKyrUpdClientMissingBlock> FindFirst(const std::vector<char>& hash) const;
    bool Contains(const std::vector<char>& hash) const { return m_multimap.find(hash) != m_multimap.end(); }

    // Drops the empty slots after the last block.
    void TrimTail();
    void Reserve(int numSlots);
    void Clear();
    int GetNumSlots() const { return static_cast<int>(m_slots.size()); }
    // The block in the slot, or null for an empty slot.
    const CKyrSmartPtr<CKyrUpdClientMissingBlock>& GetSlot(int slot) const { return m_slots[static_cast<size_t>(slot)]; }
    int GetNumBlocks() const { return static_cast<int>(m_multimap.size()); }

private:
    std::vector<CKyrSmartPtr<CKyrUpdClientMissingBlock>> m_slots;
    TMultimap m_multimap;
    // The empty slots below m_slots.size(), for the lowest-first reuse.
    std::set<int> m_freeSlots;
};
