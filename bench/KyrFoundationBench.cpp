// Foundation costs against their plain baselines: smart pointers, monitored locks, log lines.

#include <atomic>
#include <benchmark/benchmark.h>
#include <memory>
#include <mutex>

#include "bench/KyrBenchEnv.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrSmartPtr.h"

namespace {

// Each measured construct runs in its own loop, with one small operation per iteration, so the
// per-iteration times can be compared directly. The lock and log runs also need a process-wide
// environment: they install a CKyrBenchEnv before the loop and clear it after, so nothing leaks
// into the next benchmark.
class CTarget : public CKyrRefTarget
{
};

void BM_Baseline_AtomicIncDec(benchmark::State& state)
{
    std::atomic<int> count{1};
    for (auto _ : state) {
        // The two halves of one copy and release: taking a reference needs no ordering, while
        // dropping one uses acquire-release, as reference counts usually do.
        count.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(count.fetch_sub(1, std::memory_order_acq_rel));
    }
}
BENCHMARK(BM_Baseline_AtomicIncDec);

void BM_Baseline_SharedPtrCopy(benchmark::State& state)
{
    auto shared = std::make_shared<int>(1);
    for (auto _ : state) {
        std::shared_ptr<int> copy(shared);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Baseline_SharedPtrCopy);

void BM_SmartPtrCopyRelease(benchmark::State& state)
{
    CKyrSmartPtr<CTarget> shared(new CTarget());
    for (auto _ : state) {
        // The copy dies at the end of each iteration, so the time covers taking and releasing a
        // reference; the outer pointer keeps the target alive, so its deletion is never timed.
        CKyrSmartPtr<CTarget> copy(shared);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SmartPtrCopyRelease);

void BM_Baseline_RecursiveMutex(benchmark::State& state)
{
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_Baseline_RecursiveMutex);

void BM_MonitoredLock(benchmark::State& state)
{
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    CKyrSmartPtr<CKyrMtCriticalSection> section = CKyrMtCriticalSection::Create();
    for (auto _ : state) {
        KYR_MONITORED_LOCK(section);
        benchmark::ClobberMemory();
    }
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_MonitoredLock);

class CNullOutput : public IKyrLogOutput
{
public:
    // Formatting happens here, so the figure includes building the text although the line goes
    // nowhere.
    void Write(const CLogMessage& message) override { benchmark::DoNotOptimize(message.FormatLine()); }
};

void BM_LogLineNullOutput(benchmark::State& state)
{
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    env->m_log = new CKyrLog();
    env->m_log->AddOutput(new CNullOutput());
    int i = 0;
    for (auto _ : state)
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Benchmark line %d with some text: %s", ++i, "value");
    state.SetItemsProcessed(state.iterations());
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_LogLineNullOutput);

} // namespace

BENCHMARK_MAIN();
