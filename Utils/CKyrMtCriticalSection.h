#pragma once
// CKyrMtCriticalSection: a re-entrant lock (a thread that holds it may take it again and releases it
// once per take). CKyrMtCriticalSectionLock holds one locked for a scope; it does not reference the
// section, so the owner keeps the section alive for the scope.
//
// Locks reported to the lock monitor are taken with KYR_MONITORED_LOCK(section), which brackets the
// lock with IKyrEnv::LockMonBeforeLock / LockMonLocked / LockMonUnlocked under the enclosing
// function's name. The foundation's own containers use plain MakeLock scopes.

#include <mutex>

#include "Utils/CKyrSmartPtr.h"
#include "Utils/IKyrEnv.h"
#include "Utils/KyrFunctionName.h"

class CKyrMtCriticalSectionLock;

class CKyrMtCriticalSection : public CKyrRefTarget
{
public:
    // A new section with one strong reference; null when allocation fails.
    static CKyrSmartPtr<CKyrMtCriticalSection> Create();

    virtual bool TryLock() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    // Locks the section and returns the scope object that unlocks it.
    CKyrMtCriticalSectionLock MakeLock();
};

// The implementation over a recursive mutex.
class CKyrMtCriticalSectionWin : public CKyrMtCriticalSection
{
public:
    bool TryLock() override { return m_section.try_lock(); }
    void Lock() override { m_section.lock(); }
    void Unlock() override { m_section.unlock(); }

private:
    std::recursive_mutex m_section;
};

class [[nodiscard]] CKyrMtCriticalSectionLock
{
public:
    explicit CKyrMtCriticalSectionLock(CKyrMtCriticalSection* section) : m_section(section)
    {
        if (m_section != nullptr)
            m_section->Lock();
    }
    CKyrMtCriticalSectionLock(CKyrMtCriticalSectionLock&& other) noexcept : m_section(other.m_section)
    {
        other.m_section = nullptr;
    }
    ~CKyrMtCriticalSectionLock() { Release(); }
    // Unlocks before the end of the scope.
    void Release()
    {
        if (m_section != nullptr) {
            m_section->Unlock();
            m_section = nullptr;
        }
    }
    CKyrMtCriticalSectionLock(const CKyrMtCriticalSectionLock&) = delete;
    CKyrMtCriticalSectionLock& operator=(const CKyrMtCriticalSectionLock&) = delete;
    CKyrMtCriticalSectionLock& operator=(CKyrMtCriticalSectionLock&&) = delete;

private:
    CKyrMtCriticalSection* m_section;
};

inline CKyrMtCriticalSectionLock CKyrMtCriticalSection::MakeLock() { return CKyrMtCriticalSectionLock(this); }

// One monitored lock's identity from before the lock, through holding it, to its release.
class CKyrMtLockMonHandle
{
public:
    CKyrMtLockMonHandle(const char* function, int line)
    {
        if (IKyrEnv* env = KyrEnv())
            m_handle = env->LockMonBeforeLock(function, line);
    }
    void Locked()
    {
        if (IKyrEnv* env = KyrEnv())
            env->LockMonLocked(m_handle);
    }
    void Unlocked()
    {
        if (IKyrEnv* env = KyrEnv())
            env->LockMonUnlocked(m_handle);
    }
    void* Get() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

// The monitored lock scope: report, lock, report; at the end unlock, then report.
class [[nodiscard]] CKyrMtMonitoredLock
{
public:
    CKyrMtMonitoredLock(CKyrMtCriticalSection* section, const char* function, int line)
        : m_handle(function, line), m_lock(section)
    {
        m_handle.Locked();
    }
    ~CKyrMtMonitoredLock()
    {
        m_lock.Release();
        m_handle.Unlocked();
    }
    CKyrMtMonitoredLock(const CKyrMtMonitoredLock&) = delete;
    CKyrMtMonitoredLock& operator=(const CKyrMtMonitoredLock&) = delete;

private:
    CKyrMtLockMonHandle m_handle;
    CKyrMtCriticalSectionLock m_lock;
};

#define KYR_LOCK_CONCAT2(a, b) a##b
#define KYR_LOCK_CONCAT(a, b) KYR_LOCK_CONCAT2(a, b)
// Takes section (a CKyrMtCriticalSection pointer or smart pointer) for the rest of the scope,
// reported to the lock monitor under the enclosing function's name.
#define KYR_MONITORED_LOCK(section)                                                                                    \
    CKyrMtMonitoredLock KYR_LOCK_CONCAT(kyrMonitoredLock_, __LINE__)((section), KYR_FUNCTION, __LINE__)
// The same under an explicit name (when the reported name differs from the function's own).
#define KYR_MONITORED_LOCK_NAMED(section, name)                                                                        \
    CKyrMtMonitoredLock KYR_LOCK_CONCAT(kyrMonitoredLock_, __LINE__)((section), (name), __LINE__)
