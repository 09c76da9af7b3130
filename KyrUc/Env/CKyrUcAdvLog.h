#pragma once
// CKyrUcAdvLog: the log output that shows every formatted line on the debugger's channel
// (Platform/KyrDebugOutput.h: standard error when KYR_DEBUG_OUTPUT is set). Added to the process
// log in every role; called with the log's lock held, from any thread.

#include "Utils/IKyrLogOutput.h"

class CKyrUcAdvLog : public IKyrLogOutput
{
public:
    void Write(const CLogMessage& message) override;
};
