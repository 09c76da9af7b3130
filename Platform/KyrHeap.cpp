#include "Platform/KyrHeap.h"

#include <climits>
#include <malloc.h>
#include <mutex>

namespace {

// The largest block the heap will serve instead of mapping it (half its largest arena).
constexpr size_t kMaxHeapServedBlock = size_t(32) << 20;

} // namespace

void KyrKeepFreedHeapMemory(size_t bytes)
{
    static std::mutex mutex;
    static size_t kept = 0; // guarded by mutex
    const size_t limit = bytes < static_cast<size_t>(INT_MAX) ? bytes : static_cast<size_t>(INT_MAX);
    std::lock_guard<std::mutex> guard(mutex);
    if (limit <= kept)
        return;
    // Setting either value ends the heap's own adjustment of both, which would otherwise raise the
    // mapping threshold to the size of a large block once one is handed back; without it every block
    // above the default 128 KiB would get fresh pages. So both are set.
    const size_t served = limit < kMaxHeapServedBlock ? limit : kMaxHeapServedBlock;
    if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(limit)) != 0 &&
        mallopt(M_MMAP_THRESHOLD, static_cast<int>(served)) != 0)
        kept = limit;
}
