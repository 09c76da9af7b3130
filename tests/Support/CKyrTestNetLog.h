#pragma once
// CKyrTestNetLog: the test double of the process's network log: a plain log that also takes the
// node-aware writes, as CKyrNetLogMessage records that name the node. KyrUseTestNetLog installs one in
// the running test's environment (in a fixture's SetUp, before other threads log). Thread-safe.

#include "Utils/CKyrLog.h"

class CKyrTestNetLog : public CKyrLog
{
public:
    bool WriteNet(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                  const char* format, ...) override KYR_PRINTF_FORMAT(7, 8);
};

void KyrUseTestNetLog();
