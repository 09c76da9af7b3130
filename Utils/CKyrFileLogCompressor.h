#pragma once
// CKyrFileLogCompressor: the background thread that gzips rotated log files. The file log output
// queues the full path of each rotated piece; the thread wakes every period (10 s), takes at most one
// path and replaces that file by "<path>.gz" (the plain file is deleted once the compressed one is
// written). Created, started and stopped by the file log output that owns it; Queue may be called
// from any thread, Stop from any thread but the compressor's own.

#include <string>

#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtSafeList.h"
#include "Utils/CKyrMtThread.h"

class CKyrFileLogCompressor : public CKyrMtThread
{
public:
    static constexpr double KYR_COMPRESSOR_PERIOD = 10.0;

    // period: seconds between wake-ups (tests pass a short one).
    explicit CKyrFileLogCompressor(double period = KYR_COMPRESSOR_PERIOD);
    ~CKyrFileLogCompressor() override;

    uint32_t Run() override;
    // Ends the thread (after the file in hand, if any) and waits for it; queued paths stay as they are.
    void Stop();
    void Queue(const std::wstring& path);

    // Gzips one file into "<path>.gz" and deletes the plain file; any failure leaves it in place.
    static bool CompressFile(const std::wstring& path);

private:
    // Set at construction.
    double m_period;
    CKyrMtEvent m_stopEvent;
    // Locked by itself.
    CKyrMtSafeList<std::wstring> m_queue;
};
