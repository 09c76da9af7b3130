#pragma once
// The process heap's hand-back of freed memory to the system.

#include <cstddef>

// Lets the heap keep up to `bytes` of freed memory at its top instead of handing it back to the
// system, and serve blocks of up to `bytes` (at most 32 MiB) from the heap instead of a mapping of
// their own. A download frees and allocates its transfer units block after block, and a server of
// blocks reads and sends buffers of a block or more; handed back after every use, the same pages
// would be faulted in and zeroed again for the next. Only raises the limits (a smaller value than
// the one set leaves them). Any thread; takes effect for the whole process.
void KyrKeepFreedHeapMemory(size_t bytes);
