#include "Platform/KyrLogFloodGuard.h"

#include <cinttypes>
#include <tuple>
#include <utility>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"

namespace {
const char* const OTHER_KEY = "(other)";
const char* const OWN_OTHER_KEY = "(other own pages)";
// Admit looks for ended periods of other keys at most this often.
constexpr double ROLL_INTERVAL_SECONDS = 1.0;
} // namespace

CKyrLogFloodGuard::CKyrLogFloodGuard(std::string what, uint32_t firstLines, double periodSeconds, size_t maxKeys,
                                     CKyrLogByteBudget* budget)
    : m_what(std::move(what)), m_firstLines(firstLines), m_periodSeconds(periodSeconds > 0 ? periodSeconds : 60),
      m_maxKeys(maxKeys > 0 ? maxKeys : 1), m_budget(budget)
{
}

CKyrLogFloodGuard::~CKyrLogFloodGuard() { Flush(true); }

bool CKyrLogFloodGuard::Admit(const std::string& rawKey)
{
    std::string key = KyrLogText(rawKey, KYR_LOG_ADDRESS_BYTES);
    // Whose lines are told apart only where they draw from a budget.
    const bool own = m_budget != nullptr && CKyrPageLogCause::Own();
    const double now = KyrPlatformNow();
    std::vector<SSummary> due;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (now - m_lastRoll >= ROLL_INTERVAL_SECONDS)
            RollPeriods(now, false, due);
        auto it = m_keys.find(key);
        if (it == m_keys.end()) {
            // One entry of each kind stays free for its shared key.
            if ((own ? m_ownKeys : m_keys.size() - m_ownKeys) + 1 >= m_maxKeys)
                key = own ? OWN_OTHER_KEY : OTHER_KEY;
            bool inserted = false;
            std::tie(it, inserted) = m_keys.try_emplace(key);
            if (inserted) {
                it->second.periodStart = now;
                it->second.own = own;
                m_ownKeys += own ? 1 : 0;
            }
        }
        SKey& entry = it->second;
        if (now - entry.periodStart >= m_periodSeconds) {
            // This key's period ended since the last roll: summarise it before counting this line.
            if (entry.held > 0)
                due.push_back({it->first, entry.held, now - entry.periodStart, entry.own});
            else
                entry.written = 0;
            entry.held = 0;
            entry.periodStart = now;
        }
        if (entry.written < m_firstLines) {
            ++entry.written;
            write = true;
        } else {
            ++entry.held;
            ++m_heldTotal;
        }
    }
    WriteSummaries(due);
    return write;
}

void CKyrLogFloodGuard::Flush(bool force)
{
    std::vector<SSummary> due;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        RollPeriods(KyrPlatformNow(), force, due);
    }
    WriteSummaries(due);
}

uint64_t CKyrLogFloodGuard::HeldBackTotal() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heldTotal;
}

void CKyrLogFloodGuard::RollPeriods(double now, bool force, std::vector<SSummary>& out)
{
    m_lastRoll = now;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        SKey& entry = it->second;
        const bool ended = now - entry.periodStart >= m_periodSeconds;
        if (entry.held > 0 && (ended || force)) {
            out.push_back({it->first, entry.held, now - entry.periodStart, entry.own});
            entry.held = 0;
            // Still flooding: the next period starts now and keeps the budget used up.
            entry.periodStart = now;
            ++it;
        } else if (entry.held == 0 && ended) {
            // A quiet period gives the budget back: the key starts afresh when it comes again.
            m_ownKeys -= entry.own ? 1 : 0;
            it = m_keys.erase(it);
        } else {
            ++it;
        }
    }
}

void CKyrLogFloodGuard::WriteSummaries(const std::vector<SSummary>& summaries) const
{
#define KYR_GUARD_SUMMARY "%s from %s: %" PRIu64 " more in the last %.0f s, not logged one by one"
    for (const SSummary& summary : summaries) {
        // A key's count is its lines' own: it draws from the share its lines draw from.
        CKyrPageLogCause cause(summary.own);
        if (m_budget != nullptr)
            m_budget->Write(KYR_LOG_WARNING, __FILE__, __LINE__, KYR_LOG_MESSAGE_BYTES, KYR_GUARD_SUMMARY, m_what.c_str(), summary.key.c_str(),
                            summary.count, summary.seconds);
        else
            KYR_PLATFORM_LOG(KYR_LOG_WARNING, KYR_GUARD_SUMMARY, m_what.c_str(), summary.key.c_str(), summary.count, summary.seconds);
    }
#undef KYR_GUARD_SUMMARY
}
