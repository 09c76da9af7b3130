#pragma once
// CKyrWeakPtr<T>: a weak pointer that holds the target's counter, never the object. Lock() yields a
// strong pointer only while the object is alive; it is safe against a concurrent last release.

#include "Utils/CKyrSmartPtr.h"

template <class T> class CKyrWeakPtr
{
public:
    CKyrWeakPtr() = default;
    // Precondition: the target is already held by a CKyrSmartPtr (it has a counter).
    CKyrWeakPtr(T* target) : m_counter(CounterOf(target))
    {
        if (m_counter != nullptr)
            m_counter->AddWeak();
    }
    CKyrWeakPtr(const CKyrSmartPtr<T>& target) : CKyrWeakPtr(target.Get()) {}
    CKyrWeakPtr(const CKyrWeakPtr& other) : m_counter(other.m_counter)
    {
        if (m_counter != nullptr)
            m_counter->AddWeak();
    }
    ~CKyrWeakPtr()
    {
        if (m_counter != nullptr)
            m_counter->ReleaseWeak();
    }

    CKyrWeakPtr& operator=(T* target) { return Assign(CounterOf(target)); }
    CKyrWeakPtr& operator=(const CKyrSmartPtr<T>& target) { return Assign(CounterOf(target.Get())); }
    CKyrWeakPtr& operator=(const CKyrWeakPtr& other) { return Assign(other.m_counter); }

    bool IsExpired() const { return m_counter == nullptr || m_counter->Strong() == 0; }

    CKyrSmartPtr<T> Lock() const
    {
        if (m_counter == nullptr || m_counter->TryAddRef() == nullptr)
            return CKyrSmartPtr<T>();
        // The unit TryAddRef added keeps the object alive while the result takes a normal reference.
        CKyrRefTarget* base = m_counter->Target();
        CKyrSmartPtr<T> result(static_cast<T*>(base));
        base->RefTarg_Release();
        return result;
    }

    bool operator==(const CKyrWeakPtr& other) const { return m_counter == other.m_counter; }

private:
    static CKyrPtrCounter* CounterOf(T* target)
    {
        return target != nullptr ? static_cast<CKyrRefTarget*>(target)->RefTarg_GetRefCounter() : nullptr;
    }
    CKyrWeakPtr& Assign(CKyrPtrCounter* counter)
    {
        if (counter != nullptr)
            counter->AddWeak();
        CKyrPtrCounter* old = m_counter;
        m_counter = counter;
        if (old != nullptr)
            old->ReleaseWeak();
        return *this;
    }

    CKyrPtrCounter* m_counter = nullptr;
};
