/*
 * Packs the current log and passes it to the update server in one call, then holds the handler
 * thread briefly so that the connection outlives the send. A missing node, a missing log, a failed
 * compression or a refused send ends the handler without recording an engine error.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerSendError.h"

#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

// How long the connection is kept for the server to take the log in.
constexpr double kAfterSendPause = 3.0;

} // namespace

void CKyrUpdClientHandlerSendError::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    CKyrSmartPtr<IKyrUpdNodeUs> node = engine.GetNodeUs();
    if (!node)
        return;
    const SKyrUpdClientEngineParams& cfg = engine.GetParams();
    if (cfg.m_pathCurrentLog.empty()) {
        KyrAssert(!cfg.m_pathCurrentLog.empty());
        return;
    }

    std::vector<char> zip;
    if (!CKyrUpdClientDumps::CompressFile(cfg.m_pathCurrentLog, cfg.m_logUploadLimit, zip))
        return;
    // The server gets only the part after the last separator of either kind, so "logs/a\b.log" is
    // sent as "b.log". A path that ends in a separator names no file and sends nothing.
    const size_t separator = cfg.m_pathCurrentLog.find_last_of(L"\\/");
    if (separator != std::wstring::npos && separator + 1 == cfg.m_pathCurrentLog.size())
        return;
    const std::wstring name =
        separator == std::wstring::npos ? cfg.m_pathCurrentLog : cfg.m_pathCurrentLog.substr(separator + 1);

    CKyrRpcArgs::CUsLogFile log;
    log.m_fileName = CKyrStrConversion::WideToStr(name);
    log.m_zip = zip;
    if (node->UpdateError(log)) {
        // The pause ends early when the engine shuts down.
        CKyrMtWaiter waiter;
        waiter.Add(threadStopEvent->GetHandle());
        (void)waiter.Wait(false, kAfterSendPause);
    }
}
