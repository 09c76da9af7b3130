#pragma once
// CKyrUpdClientHandlerRestart: after the launcher's own files were replaced, starts the program
// again (its current arguments, "-old" naming this process so that the new copy waits for it to
// end) and ends this process with exit code 0. When the new copy cannot be started, the process
// does not end: the failure is logged and the run goes to its error state.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler); on success it never
// returns.

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerRestart : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
