/*
 * Keeps a window of block requests filled until the storage names no further block and none is
 * outstanding. Each turn of the loop tops up the window, sleeps until data arrives or a stop event
 * fires, then derives progress and speed from how far the missing counts have fallen. A stop ends
 * the download without recording an error.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerDownloadFiles.h"

#include <algorithm>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrEnv.h"

namespace {

constexpr int kMaxBlocksRequested = 50;
constexpr int kRefillBlocksRequested = 10;
constexpr double kRatePeriod = 60.0;
constexpr double kP2PEstimate = 180.0;
constexpr double kNoRateEstimate = 31536000.0;

} // namespace

void CKyrUpdClientHandlerDownloadFiles::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    IKyrUpdClientStorage& storage = engine.GetStorage();
    CKyrSmartPtr<IKyrUpdNodeUs> node = engine.GetNodeUs();
    if (!node) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::NETWORK_ERROR);
        return;
    }

    // The order of adding fixes the numbers tested after the wait: 0 and 1 are the stop events, 2
    // is received data.
    CKyrMtWaiter waiter;
    waiter.Add(threadStopEvent->GetHandle());
    waiter.Add(engine.GetStopEvent().GetHandle());
    waiter.Add(storage.GetDataIsReceivedEvent());

    OnDownloadFraction(0.1f);
    const int initialMissing = storage.GetNumberOfMissingBlocks();
    const int64_t totalBytes = storage.GetSizeOfMissingBlocks();
    int64_t lastReported = 0;
    double rateCheckTime = KyrNow();
    int previousMissing = initialMissing;

    for (;;) {
        const int requested = node->GetNumBlocksRequested();
        if (requested <= kRefillBlocksRequested) {
            TKyrUpdBlockRequest blocks;
            // With 10 blocks outstanding this asks for up to 40 more, with none for 50. An empty
            // answer while requests are outstanding leads on to the wait.
            if (!storage.GetNextRequestForUs(kMaxBlocksRequested - requested, blocks)) {
                engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
                return;
            }
            if (blocks.empty() && requested == 0)
                return; // every block is in
            // With nothing outstanding the server had no reason to speak: its silence counts from here.
            if (!blocks.empty() && requested == 0)
                engine.NoteServerActivity();
            if (!blocks.empty() && !node->SendRequest(blocks)) {
                engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
                return;
            }
        }

        int result = engine.WaitForServer(waiter, [&node] { return node->GetNumBlocksRequested() > 0; });
        if (result == 0 || result == 1)
            return;
        if (result != 2) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return;
        }

        // The reset must precede reading the counts: the other way round, a signal raised in
        // between would be wiped out and its blocks overlooked until the next one.
        storage.ResetDataIsReceivedEvent();
        const int missing = storage.GetNumberOfMissingBlocks();
        // The guard also avoids dividing by zero when nothing was missing at the start. With 200
        // blocks missing at first and 150 now, fraction is 0.25 and the slot receives 0.3125.
        float fraction = missing < initialMissing
                             ? static_cast<float>(initialMissing - missing) / static_cast<float>(initialMissing)
                             : 0.0f;
        OnDownloadFraction(fraction * 0.85f + 0.1f);
        int64_t downloaded = std::clamp<int64_t>(totalBytes - storage.GetSizeOfMissingBlocks(), 0, totalBytes);
        if (downloaded != lastReported) {
            OnDownloadProgress(totalBytes, downloaded);
            lastReported = downloaded;
        }

        const double now = KyrNow();
        const double elapsed = now - rateCheckTime;
        if (elapsed >= kRatePeriod) {
            // 600 blocks in 60 s make 10 per second, so 2400 still missing give 240 s, enough to
            // start P2P. Without any progress kNoRateEstimate stands in, so a stall counts as slow
            // too.
            double rate = previousMissing > missing ? (previousMissing - missing) / elapsed : 0.0;
            double estimate = rate > 0 ? missing / rate : kNoRateEstimate;
            previousMissing = missing;
            rateCheckTime = now;
            if (!m_forUpdater && estimate >= kP2PEstimate)
                node->GetP2PSystem().Start();
        }
    }
}
