#include "KyrUc/App/CKyrUcMonitorThread.h"

#include "Utils/IKyrLog.h"

CKyrUcMonitorThread::CKyrUcMonitorThread(CKyrSmartPtr<CKyrMtProcess> hostProcess, CKyrMtEvent& stopEvent)
    : m_hostProcess(hostProcess)
{
    m_waiter.Add(stopEvent.GetHandle());
    m_waiter.Add(m_hostProcess->GetHandle());
}

uint32_t CKyrUcMonitorThread::Run()
{
    m_waiter.Wait(false, 1e10);
    KYR_LOG(KYR_LOG_LINE, "Monitor thread is requested to finish");
    if (!m_hostProcess->IsRunning()) {
        KYR_LOG(KYR_LOG_ERROR, "Host exitted unexpectedly. Exitting renderer instance");
        CKyrMtProcess::TerminateCurrent();
    }
    return 0;
}
