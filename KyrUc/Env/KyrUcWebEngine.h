#pragma once
// The web engine's process roles as the launcher's start-up asks for them. The engine starts its
// renderer child as a copy of the launcher's program with the argument "--type=renderer".

#include <string>

// Whether the command line (as the process received it) is that of a renderer child.
bool KyrUcWebIsChildProcess(const std::wstring& commandLine);

// The renderer child's main: runs the browser the engine handed over and returns its exit code;
// started without one, returns 0 once its parent closes the child's standard input.
int KyrUcWebChildProcessMain();
