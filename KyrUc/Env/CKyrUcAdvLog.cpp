/*
 * Passes each log line, formatted, to the platform's debug output.
 */
#include "KyrUc/Env/CKyrUcAdvLog.h"

#include "Platform/KyrDebugOutput.h"

void CKyrUcAdvLog::Write(const CLogMessage& message) { KyrOutputDebugString(message.FormatLine().c_str()); }
