#pragma once
// CKyrMtSafeList<T>: a locked queue whose optional not-empty event is signalled exactly while the
// queue holds items. A member or heap object of its owner; queued items belong to the list until
// popped. Every member may be called from any thread; with several consumers, Pop may return an
// empty T after a wake-up, which means no work.

#include <list>

#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/IKyrLog.h"

template <class T> class CKyrMtSafeList
{
public:
    explicit CKyrMtSafeList(bool createEvent)
        : m_lock(CKyrMtCriticalSection::Create()), m_notEmptyEvent(createEvent ? new CKyrMtEvent(true) : nullptr)
    {
    }
    virtual ~CKyrMtSafeList() = default;
    CKyrMtSafeList(const CKyrMtSafeList&) = delete;
    CKyrMtSafeList& operator=(const CKyrMtSafeList&) = delete;

    void Push(const T& item)
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        m_list.push_back(item);
        if (m_notEmptyEvent)
            m_notEmptyEvent->Set();
    }

    // The front item, or an empty T when the list is empty.
    T Pop()
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        if (m_list.empty())
            return T();
        T item = m_list.front();
        m_list.pop_front();
        if (m_list.empty() && m_notEmptyEvent)
            m_notEmptyEvent->Reset();
        return item;
    }

    void Clear()
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        m_list.clear();
        if (m_notEmptyEvent)
            m_notEmptyEvent->Reset();
    }

    size_t Size() const
    {
        CKyrMtCriticalSectionLock lock(m_lock);
        return m_list.size();
    }

    // The not-empty event; asserts and gives null for a list built without it.
    CKyrSmartPtr<CKyrMtEvent> GetNotEmptyEvent()
    {
        KyrAssert(m_notEmptyEvent != NULL);
        return m_notEmptyEvent;
    }

private:
    // Guarded by m_lock (the event changes together with the list).
    std::list<T> m_list;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    CKyrSmartPtr<CKyrMtEvent> m_notEmptyEvent;
};
