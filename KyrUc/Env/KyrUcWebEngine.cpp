/*
 * Forwards the start-up's two questions about the renderer child to KyrWeb.
 */
#include "KyrUc/Env/KyrUcWebEngine.h"

#include "Platform/Web/CKyrWebChromeCore.h"

bool KyrUcWebIsChildProcess(const std::wstring& commandLine) { return KyrWeb::isChildProcess(commandLine); }

int KyrUcWebChildProcessMain() { return KyrWeb::ChildProcessMain(); }
