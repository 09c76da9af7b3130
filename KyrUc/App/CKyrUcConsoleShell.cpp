#include "KyrUc/App/CKyrUcConsoleShell.h"

#include <cstdio>

#include "Platform/KyrInterrupt.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

CKyrUcConsoleShell::CKyrUcConsoleShell() { KyrCatchInterrupts(); }

IKyrUcShell::TWindow CKyrUcConsoleShell::FindTopWindow(const std::wstring&, const std::wstring&) { return nullptr; }

int CKyrUcConsoleShell::MessageBox(const std::wstring& text)
{
    const std::string narrow = CKyrStrConversion::WideToUtf8(text);
    KYR_LOG(KYR_LOG_WARNING, "Message: %s", KyrLogText(narrow, KYR_LOG_MESSAGE_BYTES).c_str());
    fprintf(stderr, "%s\n", narrow.c_str());
    fflush(stderr);
    return RESULT_OK;
}

int CKyrUcConsoleShell::RunDialog(const SKyrUcSessionInfo& session)
{
    CKyrUcConsoleDialog dialog;
    const int result = dialog.Run(session);
    m_successor = dialog.TakeSuccessor();
    return result;
}

int CKyrUcConsoleShell::Finish(int exitCode)
{
    if (!m_successor.m_process)
        return exitCode;
    CKyrUcConsoleDialog::SSuccessor successor = std::move(m_successor);
    // Told, the copy goes on while this process waits for it in the foreground. One that cannot be
    // told (it did not answer within its time) goes on only once this process has ended: this one
    // ends now.
    if (!successor.m_pipe->Release() && successor.m_process->IsRunning())
        return exitCode;
    DWORD copyExitCode = 0;
    if (!KyrWaitPassingInterrupts(successor.m_process->GetHandle(), copyExitCode)) {
        fprintf(stderr, "The launcher cannot wait for its restarted copy (process %u), error %u.\n",
                static_cast<unsigned>(successor.m_process->GetProcessId()), static_cast<unsigned>(KyrGetLastError()));
        fflush(stderr);
        return CKyrUcConsoleDialog::EXIT_FAILED;
    }
    return static_cast<int>(copyExitCode);
}

int CKyrUcConsoleShell::StartFailed(const std::string& reason)
{
    if (!reason.empty()) {
        fprintf(stderr, "%s\n", KyrUcStartFailureText(reason).c_str());
        fflush(stderr);
    }
    return CKyrUcConsoleDialog::EXIT_FAILED;
}
