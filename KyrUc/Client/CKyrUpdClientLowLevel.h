#pragma once
// CKyrUpdClientLowLevel: the launcher's own files that the update server hands over during the login
// of a low-level update, held from the network thread that receives them until the LowLevelUpdate
// handler writes them. A member of the engine; empty after construction and after every Reset.
// Any thread: UpdateIsReceived runs on a network thread, GetUpdate on the engine's event thread,
// Reset on the GUI or the event thread; each operation is atomic under m_lock.

#include <list>
#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"

class CKyrUpdClientLowLevel
{
public:
    // One file: its path relative to the root folder (narrow) and its whole content.
    struct SFile
    {
        std::string m_name;
        std::vector<char> m_data;
    };
    typedef std::list<SFile> TFiles;

    CKyrUpdClientLowLevel();
    ~CKyrUpdClientLowLevel();
    CKyrUpdClientLowLevel(const CKyrUpdClientLowLevel&) = delete;
    CKyrUpdClientLowLevel& operator=(const CKyrUpdClientLowLevel&) = delete;

    // Keeps the files (a list already held is replaced, after an assertion) and signals the event.
    void UpdateIsReceived(const TFiles& files);
    // A copy of the held files; false (assertion) when none are held.
    bool GetUpdate(TFiles& files);
    // Whether an update came since the last Reset.
    bool IsReceived();
    void Reset();

    // Signalled while an update is held.
    HANDLE GetEventHandle() const { return m_event->GetHandle(); }

private:
    // Set at construction.
    CKyrSmartPtr<CKyrMtEvent> m_event;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Guarded by m_lock.
    TFiles m_files;
    bool m_received = false;
};
