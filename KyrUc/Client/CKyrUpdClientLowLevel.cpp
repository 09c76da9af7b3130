/*
 * Hands a file list from the thread that receives it to the one that writes it. The list, the
 * received flag and the event change together under one lock, so no caller of these methods sees
 * them half updated.
 */
#include "KyrUc/Client/CKyrUpdClientLowLevel.h"

#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

CKyrUpdClientLowLevel::CKyrUpdClientLowLevel() : m_event(new CKyrMtEvent(true)), m_lock(CKyrMtCriticalSection::Create())
{
}

CKyrUpdClientLowLevel::~CKyrUpdClientLowLevel() { Reset(); }

void CKyrUpdClientLowLevel::UpdateIsReceived(const TFiles& files)
{
    KYR_MONITORED_LOCK(m_lock);
    KyrAssert(m_files.empty());
    m_files = files;
    m_received = true;
    m_event->Set();
}

bool CKyrUpdClientLowLevel::GetUpdate(TFiles& files)
{
    KYR_MONITORED_LOCK(m_lock);
    // This tests the list, not the flag: after an update with no files, IsReceived is true but
    // this returns false.
    if (m_files.empty()) {
        KyrAssert(!m_files.empty());
        return false;
    }
    files = m_files;
    return true;
}

bool CKyrUpdClientLowLevel::IsReceived()
{
    KYR_MONITORED_LOCK(m_lock);
    return m_received;
}

void CKyrUpdClientLowLevel::Reset()
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "Reset");
    KYR_MONITORED_LOCK(m_lock);
    m_event->Reset();
    m_files.clear();
    m_received = false;
}
