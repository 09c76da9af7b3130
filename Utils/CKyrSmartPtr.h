#pragma once
// CKyrSmartPtr<T>: a strong pointer to a CKyrRefTarget-derived T. One machine word.
// Copying, assigning and destroying different pointers to one object is safe on any threads; one
// pointer variable written by two threads needs its owner's lock.

#include <cstddef>

#include "Utils/CKyrRefTarget.h"

template <class T> class CKyrSmartPtr
{
public:
    CKyrSmartPtr() = default;
    CKyrSmartPtr(std::nullptr_t) {}
    CKyrSmartPtr(T* target) : m_target(target)
    {
        if (m_target != nullptr)
            Base(m_target)->RefTarg_AddRefCopy();
    }
    CKyrSmartPtr(const CKyrSmartPtr& other) : CKyrSmartPtr(other.m_target) {}
    CKyrSmartPtr(CKyrSmartPtr&& other) noexcept : m_target(other.m_target) { other.m_target = nullptr; }
    template <class U> CKyrSmartPtr(const CKyrSmartPtr<U>& other) : CKyrSmartPtr(other.Get()) {}

    ~CKyrSmartPtr()
    {
        if (m_target != nullptr) {
            T* target = m_target;
            m_target = nullptr; // code run by the destruction sees this pointer as null
            Base(target)->RefTarg_Release();
        }
    }

    // The new target gains its reference before the old one loses its own, so assigning the object
    // already held is safe.
    CKyrSmartPtr& operator=(T* target)
    {
        if (target != nullptr)
            Base(target)->RefTarg_AddRefCopy();
        T* old = m_target;
        m_target = target;
        if (old != nullptr)
            Base(old)->RefTarg_Release();
        return *this;
    }
    CKyrSmartPtr& operator=(const CKyrSmartPtr& other) { return *this = other.m_target; }
    CKyrSmartPtr& operator=(CKyrSmartPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = m_target;
            m_target = other.m_target;
            other.m_target = nullptr;
            if (old != nullptr)
                Base(old)->RefTarg_Release();
        }
        return *this;
    }
    CKyrSmartPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

    T* Get() const { return m_target; }
    operator T*() const { return m_target; }
    T* operator->() const { return m_target; }
    T& operator*() const { return *m_target; }
    bool operator!() const { return m_target == nullptr; }
    bool operator==(const T* other) const { return m_target == other; }
    bool operator==(const CKyrSmartPtr& other) const { return m_target == other.m_target; }
    bool operator<(const CKyrSmartPtr& other) const { return m_target < other.m_target; }

private:
    static CKyrRefTarget* Base(T* target) { return static_cast<CKyrRefTarget*>(target); }

    T* m_target = nullptr;
};

// Takes a new object into a smart pointer: KyrMakeRef<CKyrLog>(args...).
template <class T, class... Args> CKyrSmartPtr<T> KyrMakeRef(Args&&... args)
{
    return CKyrSmartPtr<T>(new T(static_cast<Args&&>(args)...));
}
