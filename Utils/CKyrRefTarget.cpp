#include "Utils/CKyrRefTarget.h"

#include <new>

CKyrPtrCounter* CKyrPtrCounter::TryAddRef()
{
    int32_t strong = m_strong.load(std::memory_order_acquire);
    while (strong != 0) {
        if (m_strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel))
            return this;
    }
    return nullptr;
}

void CKyrRefTarget::RefTarg_AddRefCopy() { RefTarg_AddRefCopy_Common(); }

void CKyrRefTarget::RefTarg_AddRefCopy_Common()
{
    if (m_counter != nullptr) {
        m_counter->m_strong.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The first strong reference is taken before the object is shared, so this is not contended.
    m_counter = new (std::nothrow) CKyrPtrCounter(this);
}

void CKyrRefTarget::RefTarg_Release()
{
    CKyrPtrCounter* counter = m_counter;
    if (counter == nullptr)
        return; // never counted (allocation failed): the owner keeps it alive
    if (counter->m_strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        RefTarg_Destroy();
        counter->ReleaseWeak();
    }
}

int CKyrRefTarget::RefTarg_NumRefs() const { return m_counter != nullptr ? m_counter->Strong() : 0; }
