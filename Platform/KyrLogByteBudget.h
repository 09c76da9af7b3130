#pragma once
// CKyrLogByteBudget: the bytes a kind of log line may add to the log, shared by every line of that
// kind whatever caused it (any origin, any frame, any key of a flood guard). Within any window of
// one period the lines written add at most the budget's bytes; a line that does not fit is counted
// instead, and one line per period (of a fixed size, within the budget too) says how many lines and
// bytes were held back. A line counts with its whole size as the log file holds it: its text, its
// source file's name and the fixed parts around them.
//
// KyrPageLogBudget is the one budget of the lines that web pages cause (the HTML renderers' lines and
// the web layer's lines about pages): KYR_PAGE_LOG writes such a line through it, cut to
// KYR_PAGE_LOG_LINE_BYTES. Flood guards that count page lines per origin draw from it as well.
//
// Time is the process clock (KyrPlatformNow). Every member may be called from any thread; lines are
// written through the platform log, never while the budget's lock is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/KyrPlatformLog.h"

// What pages may add to the log in any minute, and the longest text of one page-caused line.
constexpr size_t KYR_PAGE_LOG_BYTES_PER_MINUTE = 64u << 10;
constexpr size_t KYR_PAGE_LOG_LINE_BYTES = 4096;

class CKyrLogByteBudget
{
public:
    // what: names the lines in the summary ("Lines caused by web pages").
    CKyrLogByteBudget(std::string what, size_t bytesPerPeriod, double periodSeconds = 60);
    CKyrLogByteBudget(const CKyrLogByteBudget&) = delete;
    CKyrLogByteBudget& operator=(const CKyrLogByteBudget&) = delete;

    // Formats the line, cuts its text to lineBytes (KyrLogText) and writes it when it fits the budget;
    // otherwise counts it. Writes the summary that is due first.
    void Write(int level, const char* file, int line, size_t lineBytes, const char* format, ...) __attribute__((format(printf, 6, 7)));
    // True when a line of the text from the file fits the budget (its bytes are taken); false when it
    // is counted instead. For callers that write the line themselves.
    [[nodiscard]] bool Take(const std::string& text, const char* file);
    // Writes the summary when one is due (lines held back, and a period since the first of them);
    // with force whenever lines are held back.
    void Flush(bool force = false);

    // The bytes a line of the text from the file adds to the log file (an upper bound).
    static size_t LineBytes(const std::string& text, const char* file);
    size_t BytesPerPeriod() const { return m_bytesPerPeriod; }
    double PeriodSeconds() const { return m_periodSeconds; }
    // Lines and bytes held back since the budget was made (or reset).
    uint64_t HeldBackLines() const;
    uint64_t HeldBackBytes() const;
    // Forgets what was written and held back (a test's new environment starts a new run).
    void Reset();

private:
    struct SSummary
    {
        uint64_t lines;
        uint64_t bytes;
        double seconds;
    };
    // Called with m_lock held; true when a summary is due (it is taken into out).
    bool DueSummary(double now, bool force, SSummary& out);
    void WriteSummary(const SSummary& summary) const;

    // Set at construction.
    const std::string m_what;
    const size_t m_bytesPerPeriod;
    const double m_periodSeconds;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::deque<std::pair<double, size_t>> m_written; // the lines of the window: when, how many bytes
    size_t m_writtenBytes = 0;
    uint64_t m_heldLines = 0; // since the last summary
    uint64_t m_heldBytes = 0;
    double m_heldSince = 0;
    uint64_t m_heldLinesTotal = 0;
    uint64_t m_heldBytesTotal = 0;
};

// The budget of the lines web pages cause: KYR_PAGE_LOG_BYTES_PER_MINUTE in any minute.
CKyrLogByteBudget& KyrPageLogBudget();

#define KYR_PAGE_LOG(level, ...)                                                                                       \
    do {                                                                                                               \
        if (KyrPlatformLogEnabled())                                                                                   \
            KyrPageLogBudget().Write((level), __FILE__, __LINE__, KYR_PAGE_LOG_LINE_BYTES, __VA_ARGS__);               \
    } while (0)
