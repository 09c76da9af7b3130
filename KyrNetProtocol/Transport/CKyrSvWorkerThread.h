#pragma once
// CKyrSvWorkerThread: an I/O worker. Takes completions from the context container's port and hands each
// to the container, under a watchdog timer that the net thread manager waits on: an event that outlives
// the processing time-out ends the process (TerminateTimedOut). Created, counted and stopped by the net
// thread manager, whose table holds it. The exit flag is written by the closing thread and read by the
// worker after each completion; the current context is written by the worker and read by the manager
// only after the worker's thread has ended.

#include <atomic>

#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/CKyrTransportThread.h"
#include "Utils/CKyrMtTimer.h"

struct IKyrTransportOwner;

class CKyrSvWorkerThread : public CKyrTransportThread
{
public:
    CKyrSvWorkerThread(float processingTimeout, IKyrTransportOwner* container);

    uint32_t Run() override;
    void MainLoop();
    // The watchdog fired: logs, writes a crash dump, waits 2 s and ends the process. Manager's thread.
    [[noreturn]] void TerminateTimedOut();
    // The worker's thread has ended: closes the context it was processing (reason ERROR). Manager's thread.
    void OnTerminated();
    void SetExit() { m_exit.store(true); }
    HANDLE GetTimerHandle() const { return m_timer.GetHandle(); }

private:
    // Set at construction.
    float m_processingTimeout;
    CKyrMtTimer m_timer;
    IKyrTransportOwner* m_container;

    // Written by the worker while it processes one completion.
    CKyrSmartPtr<CKyrSocketContext> m_current;
    std::atomic<bool> m_exit{false};
};
