#include "tests/Support/CKyrTestNetLog.h"

#include <cstdarg>

#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Rpc/CKyrNetLogMessage.h"
#include "tests/Support/CKyrTestEnv.h"

bool CKyrTestNetLog::WriteNet(int level, const char* file, int line, int eventSource,
                              CKyrSmartPtr<CKyrRefTarget> context, const char* format, ...)
{
    CKyrNetLogMessage message(level, file, line, dynamic_cast<CKyrRouterNode*>(context.Get()));
    message.m_eventSource = eventSource;
    va_list args;
    va_start(args, format);
    const bool result = WriteV(message, format, args);
    va_end(args);
    return result;
}

void KyrUseTestNetLog() { KyrTestEnv().SetLog(new CKyrTestNetLog()); }
