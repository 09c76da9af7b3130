#include "KyrUc/App/CKyrUcSharedPid.h"

#include <cstring>

CKyrUcSharedPid::CKyrUcSharedPid() : m_pidLock(CKyrMtCriticalSection::Create()) {}

bool CKyrUcSharedPid::MapWith(bool create)
{
    auto lock = m_pidLock->MakeLock();
    if (m_view != nullptr)
        return true;
    if (!(create ? CKyrMtSharedMemory::Create(NAME) : CKyrMtSharedMemory::Open(NAME)))
        return false;
    m_view = static_cast<uint32_t*>(Map());
    return m_view != nullptr;
}

bool CKyrUcSharedPid::Create() { return MapWith(true); }

bool CKyrUcSharedPid::Open() { return MapWith(false); }

void CKyrUcSharedPid::SetPid(uint32_t processId)
{
    auto lock = m_pidLock->MakeLock();
    if (m_view != nullptr)
        memcpy(m_view, &processId, sizeof(processId));
}

uint32_t CKyrUcSharedPid::GetPid()
{
    auto lock = m_pidLock->MakeLock();
    uint32_t processId = 0;
    if (m_view != nullptr)
        memcpy(&processId, m_view, sizeof(processId));
    return processId;
}
