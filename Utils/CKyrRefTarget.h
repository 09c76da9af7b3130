#pragma once
// CKyrRefTarget: base of every shared object. The strong and weak counts live in a CKyrPtrCounter
// that is created with the first strong reference and outlives the object while weak pointers
// remain. All count changes are atomic; no lock is taken.

#include <atomic>
#include <cstdint>

class CKyrRefTarget;

// The counts of one shared object. The weak count carries one extra unit for the strong references
// as a group, given back after the object is destroyed, so the counter is freed exactly when the
// object is gone and no weak pointer is left.
class CKyrPtrCounter
{
public:
    explicit CKyrPtrCounter(CKyrRefTarget* target) : m_strong(1), m_weak(1), m_target(target) {}
    virtual ~CKyrPtrCounter() = default;
    // Frees the counter.
    virtual void Destroy() { delete this; }

    // Adds a strong reference unless the strong count has already reached 0 (an object in
    // destruction is never revived). Returns this on success, null otherwise.
    CKyrPtrCounter* TryAddRef();

    void AddWeak() { m_weak.fetch_add(1, std::memory_order_relaxed); }
    void ReleaseWeak()
    {
        if (m_weak.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Destroy();
    }

    int32_t Strong() const { return m_strong.load(std::memory_order_acquire); }
    int32_t Weak() const { return m_weak.load(std::memory_order_acquire); }
    CKyrRefTarget* Target() const { return m_target; }

private:
    friend class CKyrRefTarget;
    std::atomic<int32_t> m_strong;
    std::atomic<int32_t> m_weak;
    CKyrRefTarget* m_target;
};

class CKyrRefTarget
{
public:
    // Destroys the object when its last strong reference goes; the default deletes it.
    virtual void RefTarg_Destroy() { delete this; }

    void RefTarg_AddRefCopy();
    // Precondition: the caller holds a strong reference.
    void RefTarg_Release();
    int RefTarg_NumRefs() const;
    CKyrPtrCounter* RefTarg_GetRefCounter() const { return m_counter; }

protected:
    CKyrRefTarget() = default;
    // A copy gets its own (absent) counter: counts are never copied or shared.
    CKyrRefTarget(const CKyrRefTarget&) : m_counter(nullptr) {}
    CKyrRefTarget& operator=(const CKyrRefTarget&) { return *this; }
    virtual ~CKyrRefTarget() = default;

private:
    void RefTarg_AddRefCopy_Common();

    CKyrPtrCounter* m_counter = nullptr;
};
