#include "KyrUc/App/CKyrUcConsoleShell.h"

#include <cstdio>

#include "KyrUc/App/CKyrUcConsoleDialog.h"
#include "Platform/KyrInterrupt.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

CKyrUcConsoleShell::CKyrUcConsoleShell() { KyrCatchInterrupts(); }

CKyrUcConsoleShell::~CKyrUcConsoleShell() { KyrReleaseInterrupts(); }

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
    return dialog.Run(session);
}

int CKyrUcConsoleShell::StartFailed(const std::string& reason)
{
    if (!reason.empty()) {
        fprintf(stderr, "The launcher could not start: %s.\n", reason.c_str());
        fflush(stderr);
    }
    return CKyrUcConsoleDialog::EXIT_FAILED;
}
