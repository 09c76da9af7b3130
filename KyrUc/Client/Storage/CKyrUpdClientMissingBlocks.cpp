#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlocks.h"

#include "Utils/IKyrLog.h"

void CKyrUpdClientMissingBlocks::Add(const std::vector<char>& hash,
                                     const CKyrSmartPtr<CKyrUpdClientMissingBlock>& block, bool reuseFreeSlot)
{
    int slot;
    if (reuseFreeSlot && !m_freeSlots.empty()) {
        slot = *m_freeSlots.begin();
        m_freeSlots.erase(m_freeSlots.begin());
        m_slots[static_cast<size_t>(slot)] = block;
    } else {
        slot = static_cast<int>(m_slots.size());
        m_slots.push_back(block);
    }
    m_multimap.emplace(hash, SEntry{block, slot});
}

bool CKyrUpdClientMissingBlocks::Find(const std::vector<char>& hash, int slot, TMultimap::iterator& entry)
{
    TMultimap::iterator iter = m_multimap.find(hash);
    if (iter == m_multimap.end()) {
        KyrAssert(iter != m_multimap.end());
        return false;
    }
    for (; iter != m_multimap.end() && iter->first == hash; ++iter) {
        if (iter->second.slot == slot) {
            entry = iter;
            return true;
        }
    }
    KyrAssert(false);
    return false;
}

bool CKyrUpdClientMissingBlocks::Remove(const std::vector<char>& hash, int slot)
{
    TMultimap::iterator entry;
    if (!Find(hash, slot, entry))
        return false;
    m_multimap.erase(entry);
    m_slots[static_cast<size_t>(slot)] = nullptr;
    m_freeSlots.insert(slot);
    return true;
}

std::vector<CKyrUpdClientMissingBlocks::SEntry> CKyrUpdClientMissingBlocks::FindAll(const std::vector<char>& hash) const
{
    std::vector<SEntry> out;
    auto range = m_multimap.equal_range(hash);
    for (auto iter = range.first; iter != range.second; ++iter)
        out.push_back(iter->second);
    return out;
}

CKyrSmartPtr<CKyrUpdClientMissingBlock> CKyrUpdClientMissingBlocks::FindFirst(const std::vector<char>& hash) const
{
    auto iter = m_multimap.find(hash);
    return iter != m_multimap.end() ? iter->second.block : CKyrSmartPtr<CKyrUpdClientMissingBlock>();
}

void CKyrUpdClientMissingBlocks::TrimTail()
{
    while (!m_slots.empty() && m_slots.back() == nullptr) {
        m_freeSlots.erase(static_cast<int>(m_slots.size()) - 1);
        m_slots.pop_back();
    }
}

void CKyrUpdClientMissingBlocks::Reserve(int numSlots)
{
    if (numSlots > 0)
        m_slots.reserve(static_cast<size_t>(numSlots));
}

void CKyrUpdClientMissingBlocks::Clear()
{
    m_multimap.clear();
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_freeSlots.clear();
}
