// The install folder's lock against an outsider who can only read its file (an older copy left it
// readable by all): each of the locks such a user can try on a read-only descriptor (flock, a write
// lock, a read lock of the descriptor, a read lock of the process), then the owner's launcher tries
// the lock (a read lock makes it replace the file, whose old one it removes). blocked_pct: the share of those attempts after which the launcher would say "already
// running" and stop. The baseline is the lock as it was before: flock on the owner's descriptor.
// The outsider's descriptor is this process's own (locks of another open file conflict the same).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "bench/KyrBenchEnv.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"

namespace {

// The outsider's attempt on its read-only descriptor (what it holds stays until the descriptor closes).
void Outsider(int fd, int how)
{
    if (how == 0) {
        (void)flock(fd, LOCK_EX | LOCK_NB);
        return;
    }
    struct flock lock = {};
    lock.l_type = how == 1 ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    (void)fcntl(fd, how == 3 ? F_SETLK : F_OFD_SETLK, &lock);
}

// Runs every outsider attempt against the owner's lock; true per attempt that stops the launcher.
void Attempts(benchmark::State& state, const std::function<bool(const std::string&)>& ownerBlocked)
{
    CKyrBenchTempEnv env("kyrbench");
    const std::string path = env.m_path + "/KyrUpdate.lock";
    int64_t attempts = 0;
    int64_t blocked = 0;
    for (auto _ : state) {
        for (int how = 0; how < 4; ++how) {
            unlink(path.c_str());
            const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made >= 0) {
                fchmod(made, 0644);
                close(made);
            }
            const int outsider = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            Outsider(outsider, how);
            blocked += ownerBlocked(path) ? 1 : 0;
            ++attempts;
            close(outsider);
        }
    }
    state.counters["blocked_pct"] = attempts > 0 ? 100.0 * static_cast<double>(blocked) / static_cast<double>(attempts) : 0.0;
}

void BM_FolderLock_OutsiderAttempts(benchmark::State& state)
{
    Attempts(state, [](const std::string& path) {
        CKyrFileLock lock;
        const bool stopped = !lock.TryLock(KyrUtf8ToWide(path)) && KyrGetLastError() == ERROR_LOCK_VIOLATION;
        if (!lock.Replaced().empty())
            unlink(lock.Replaced().c_str());
        return stopped;
    });
}
BENCHMARK(BM_FolderLock_OutsiderAttempts);

void BM_Baseline_FlockOutsiderAttempts(benchmark::State& state)
{
    Attempts(state, [](const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        const bool stopped = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            close(fd);
        return stopped;
    });
}
BENCHMARK(BM_Baseline_FlockOutsiderAttempts);

} // namespace

BENCHMARK_MAIN();
