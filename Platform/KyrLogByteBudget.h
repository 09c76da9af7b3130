#pragma once
// CKyrLogByteBudget: the bytes a kind of log line may add to the log, shared by every line of that
// kind whatever caused it (any origin, any frame, any key of a flood guard). Within any window of
// one period the lines written add at most the budget's bytes; a line that does not fit is counted
// instead, and one line per period (of a fixed size, within the budget too) says how many lines and
// bytes were held back. A line counts with its whole size as the log file holds it: its text, its
// source file's name and the fixed parts around them.
//
// A budget may keep a share of its bytes for the owner's lines: the lines of other causes together
// take at most the rest, the owner's may take what is left of the whole. Whose a line is, is the
// writing thread's cause at that moment (CKyrPageLogCause): the owner's unless a scope says other.
//
// KyrPageLogBudget is the one budget of the lines that web pages cause (the HTML renderers' lines and
// the web layer's lines about pages): KYR_PAGE_LOG writes such a line through it, cut to
// KYR_PAGE_LOG_LINE_BYTES. Flood guards that count page lines per origin draw from it as well. Half
// of it is kept for the launcher's own pages (and what the launcher itself does): the web layer
// marks what a document of another site caused (an event it sent, a load of it) as other sites'.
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

// What pages may add to the log in any minute, the share of it kept for the launcher's own pages,
// and the longest text of one page-caused line.
constexpr size_t KYR_PAGE_LOG_BYTES_PER_MINUTE = 64u << 10;
constexpr size_t KYR_PAGE_LOG_OWN_BYTES_PER_MINUTE = 32u << 10;
constexpr size_t KYR_PAGE_LOG_LINE_BYTES = 4096;

// Whose log lines the thread writes while the scope lasts: the launcher's own (its own pages' and
// its own doing) or other sites'. Scopes nest; outside any scope a thread's lines are its owner's.
// Set by whoever knows what caused the lines written in the scope (the web layer, for each event of
// a page). Lives on one thread's stack.
class CKyrPageLogCause
{
public:
    explicit CKyrPageLogCause(bool own);
    ~CKyrPageLogCause();
    CKyrPageLogCause(const CKyrPageLogCause&) = delete;
    CKyrPageLogCause& operator=(const CKyrPageLogCause&) = delete;
    // Whether the lines this thread writes now are the owner's.
    static bool Own();

private:
    const bool m_saved;
};

class CKyrLogByteBudget
{
public:
    // what: names the lines in the summary ("Lines caused by web pages"). ownBytes: the share of each
    // period's bytes that only the owner's lines may take (0: none kept).
    CKyrLogByteBudget(std::string what, size_t bytesPerPeriod, double periodSeconds = 60, size_t ownBytes = 0);
    CKyrLogByteBudget(const CKyrLogByteBudget&) = delete;
    CKyrLogByteBudget& operator=(const CKyrLogByteBudget&) = delete;

    // Formats the line, cuts its text to lineBytes (KyrLogText) and writes it when it fits the budget;
    // otherwise counts it. Writes the summary that is due first.
    void Write(int level, const char* file, int line, size_t lineBytes, const char* format, ...) __attribute__((format(printf, 6, 7)));
    // True when a line of the text from the file fits the budget (its bytes are taken); false when it
    // is counted instead. For callers that write the line themselves. The line is the thread's
    // cause's (CKyrPageLogCause), as with Write.
    [[nodiscard]] bool Take(const std::string& text, const char* file);
    // Writes the summary when one is due (lines held back, and a period since the first of them);
    // with force whenever lines are held back.
    void Flush(bool force = false);

    // The bytes a line of the text from the file adds to the log file (an upper bound).
    static size_t LineBytes(const std::string& text, const char* file);
    size_t BytesPerPeriod() const { return m_bytesPerPeriod; }
    double PeriodSeconds() const { return m_periodSeconds; }
    // Lines and bytes held back since the budget was made (or reset): all, or the owner's or the
    // others' alone.
    uint64_t HeldBackLines() const;
    uint64_t HeldBackLines(bool own) const;
    uint64_t HeldBackBytes() const;
    // Forgets what was written and held back (a test's new environment starts a new run).
    void Reset();

private:
    // Lines and bytes held back, the owner's [1] and the others' [0].
    struct SHeld
    {
        uint64_t lines[2] = {0, 0};
        uint64_t bytes[2] = {0, 0};
        uint64_t Lines() const { return lines[0] + lines[1]; }
        uint64_t Bytes() const { return bytes[0] + bytes[1]; }
    };
    struct SSummary
    {
        SHeld held;
        double seconds;
    };
    struct SWritten
    {
        double when;
        size_t bytes;
        bool own;
    };
    // Called with m_lock held; true when a summary is due (it is taken into out).
    bool DueSummary(double now, bool force, SSummary& out);
    void WriteSummary(const SSummary& summary) const;

    // Set at construction.
    const std::string m_what;
    const size_t m_bytesPerPeriod;
    const double m_periodSeconds;
    const size_t m_ownBytes;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::deque<SWritten> m_written; // the lines of the window
    size_t m_writtenBytes = 0;
    size_t m_writtenOthers = 0; // of them the others' lines' bytes
    SHeld m_held;               // since the last summary
    double m_heldSince = 0;
    SHeld m_heldTotal;
};

// The budget of the lines web pages cause: KYR_PAGE_LOG_BYTES_PER_MINUTE in any minute,
// KYR_PAGE_LOG_OWN_BYTES_PER_MINUTE of it kept for the launcher's own pages.
CKyrLogByteBudget& KyrPageLogBudget();

#define KYR_PAGE_LOG(level, ...)                                                                                       \
    do {                                                                                                               \
        if (KyrPlatformLogEnabled())                                                                                   \
            KyrPageLogBudget().Write((level), __FILE__, __LINE__, KYR_PAGE_LOG_LINE_BYTES, __VA_ARGS__);               \
    } while (0)
