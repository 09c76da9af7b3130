#include "Platform/KyrLogByteBudget.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Platform/KyrLogText.h"

namespace {
// The parts of a log line around its text and its file's name: the level and thread, an event
// source, the date and time, the source line, the brackets and the line's end (77 bytes at most).
constexpr size_t kLineFrameBytes = 96;
// Room kept in the window for the summary, so that the lines and their summary together stay within
// the budget (summaries come at least a period apart, so a window holds one at most).
constexpr size_t kSummaryReserve = 512;
} // namespace

CKyrLogByteBudget::CKyrLogByteBudget(std::string what, size_t bytesPerPeriod, double periodSeconds)
    : m_what(std::move(what)), m_bytesPerPeriod(bytesPerPeriod), m_periodSeconds(periodSeconds > 0 ? periodSeconds : 60)
{
}

size_t CKyrLogByteBudget::LineBytes(const std::string& text, const char* file)
{
    return text.size() + strlen(KyrLogBaseName(file)) + kLineFrameBytes;
}

void CKyrLogByteBudget::Write(int level, const char* file, int line, size_t lineBytes, const char* format, ...)
{
    if (format == nullptr || !KyrPlatformLogEnabled())
        return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string formatted;
    if (length >= 0 && static_cast<size_t>(length) < sizeof(small)) {
        formatted.assign(small, static_cast<size_t>(length));
    } else if (length > 0) {
        formatted.resize(static_cast<size_t>(length) + 1);
        vsnprintf(formatted.data(), formatted.size(), format, copy);
        formatted.resize(static_cast<size_t>(length));
    }
    va_end(copy);
    const std::string text = KyrLogText(formatted, lineBytes);
    if (Take(text, file))
        KyrPlatformLogWrite(level, KYR_PLATFORM_LOG_NO_SOURCE, file, line, "%s", text.c_str());
}

bool CKyrLogByteBudget::Take(const std::string& text, const char* file)
{
    const size_t bytes = LineBytes(text, file);
    const double now = KyrPlatformNow();
    SSummary summary{};
    bool due;
    bool fits;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        due = DueSummary(now, false, summary);
        while (!m_written.empty() && now - m_written.front().first >= m_periodSeconds) {
            m_writtenBytes -= m_written.front().second;
            m_written.pop_front();
        }
        fits = m_writtenBytes + bytes + kSummaryReserve <= m_bytesPerPeriod;
        if (fits) {
            m_written.emplace_back(now, bytes);
            m_writtenBytes += bytes;
        } else {
            if (m_heldLines == 0)
                m_heldSince = now;
            ++m_heldLines;
            m_heldBytes += bytes;
            ++m_heldLinesTotal;
            m_heldBytesTotal += bytes;
        }
    }
    if (due)
        WriteSummary(summary);
    return fits;
}

void CKyrLogByteBudget::Flush(bool force)
{
    SSummary summary{};
    bool due;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        due = DueSummary(KyrPlatformNow(), force, summary);
    }
    if (due)
        WriteSummary(summary);
}

bool CKyrLogByteBudget::DueSummary(double now, bool force, SSummary& out)
{
    if (m_heldLines == 0 || (!force && now - m_heldSince < m_periodSeconds))
        return false;
    out = SSummary{m_heldLines, m_heldBytes, now - m_heldSince};
    m_heldLines = 0;
    m_heldBytes = 0;
    return true;
}

void CKyrLogByteBudget::WriteSummary(const SSummary& summary) const
{
    KYR_PLATFORM_LOG(KYR_LOG_WARNING, "%s: %" PRIu64 " more lines (%" PRIu64 " bytes) in the last %.0f s, not logged: at most %zu bytes in any %.0f s",
                     m_what.c_str(), summary.lines, summary.bytes, summary.seconds, m_bytesPerPeriod, m_periodSeconds);
}

uint64_t CKyrLogByteBudget::HeldBackLines() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heldLinesTotal;
}

uint64_t CKyrLogByteBudget::HeldBackBytes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heldBytesTotal;
}

void CKyrLogByteBudget::Reset()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_written.clear();
    m_writtenBytes = 0;
    m_heldLines = m_heldBytes = 0;
    m_heldLinesTotal = m_heldBytesTotal = 0;
}

CKyrLogByteBudget& KyrPageLogBudget()
{
    static CKyrLogByteBudget budget("Lines caused by web pages", KYR_PAGE_LOG_BYTES_PER_MINUTE, 60);
    return budget;
}
