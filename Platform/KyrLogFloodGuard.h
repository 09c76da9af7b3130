#pragma once
// CKyrLogFloodGuard: keeps a flood of like log lines from filling the log. For each key (a cause, an
// origin, an address) the first lines are written as they come; once a key has used its budget, its
// further lines are counted instead, and one line per period says how many were held back. A key
// that stays quiet for a whole period gets its budget back (its entry is dropped). The number of keys is bounded: keys
// beyond it share one entry, so a sender that varies its key costs no more than one that does not.
// Keys come from outside: they are cut (KyrLogText) before they are kept or named. A guard given a
// byte budget (KyrPageLogBudget for the lines of web pages) writes its summaries through it; its
// callers write their admitted lines through the same budget, which bounds all keys together. In a
// guard with a budget, a key first offered under the owner's cause (CKyrPageLogCause) is the
// owner's: its summaries draw from the owner's share, and it never shares the others' key, however
// many other keys come (the owner's keys are bounded apart, by the same number).
//
// Time is the process clock (KyrPlatformNow), so a test that moves the environment's clock moves
// the periods. Owned by value by whoever writes the lines; every member may be called from any
// thread. Lines are written through the platform log, never while the guard's lock is held.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CKyrLogByteBudget;

class CKyrLogFloodGuard
{
public:
    // what: names the kind of line in the summary ("refused page calls"). firstLines: the budget of
    // a key per period; periodSeconds: how often held-back lines are reported; maxKeys: how many
    // keys are told apart (the rest share the key "(other)"); budget: where the summaries draw
    // their bytes from (null: written as they come). The budget must outlive the guard.
    explicit CKyrLogFloodGuard(std::string what, uint32_t firstLines = 20, double periodSeconds = 60,
                               size_t maxKeys = 64, CKyrLogByteBudget* budget = nullptr);
    // Writes what is still held back.
    ~CKyrLogFloodGuard();
    CKyrLogFloodGuard(const CKyrLogFloodGuard&) = delete;
    CKyrLogFloodGuard& operator=(const CKyrLogFloodGuard&) = delete;

    // True when the caller should write its line for this key now; false when the line is counted
    // instead. Writes the summary lines that are due first.
    [[nodiscard]] bool Admit(const std::string& key);
    // Writes the summary lines that are due (of keys whose period has passed); all of them with force.
    void Flush(bool force = false);

    // How many lines were held back in all since the guard was made.
    uint64_t HeldBackTotal() const;

private:
    struct SKey
    {
        double periodStart = 0;
        uint32_t written = 0;   // lines written in this period
        uint64_t held = 0;    // lines held back since the last summary
        bool own = false;     // the owner's key (the cause when it was first offered)
    };
    struct SSummary
    {
        std::string key;
        uint64_t count;
        double seconds;
        bool own;
    };

    // Ends the periods that have passed; returns the summaries to write. Called with m_lock held.
    void RollPeriods(double now, bool force, std::vector<SSummary>& out);
    void WriteSummaries(const std::vector<SSummary>& summaries) const;

    // Set at construction.
    const std::string m_what;
    const uint32_t m_firstLines;
    const double m_periodSeconds;
    const size_t m_maxKeys;
    CKyrLogByteBudget* const m_budget;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::map<std::string, SKey> m_keys;
    size_t m_ownKeys = 0; // of them the owner's
    double m_lastRoll = -1e300;
    uint64_t m_heldTotal = 0;
};
