// Update storage costs against plain baselines measured in the same run: reading, parsing and
// verifying a signed build information of 10,000 files against reading the same file's bytes; and
// saving the update server's transfer units into a work copy (each block hashed, written, flushed,
// then flagged) against dd writing the same amount with oflag=dsync.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KyrUc/Client/Storage/CKyrUpdClientStorage.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestRsaKey.h"

namespace {

// Makes a fresh folder under TMPDIR, or under /tmp when TMPDIR is unset or empty, and returns its
// path; an empty string means that it could not be made.
std::string TempFolder()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kyrbench.XXXXXX";
    // mkdtemp writes the final name over the six X's in place, so it needs a writable buffer that
    // ends in a null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

// An environment whose root folder is a private temporary folder, removed at the end.
class CStorageBenchEnv : public CKyrBenchEnv
{
public:
    // The folder is made in the initializer list because the body derives the root from its path;
    // registering the object comes last, once the root is set.
    CStorageBenchEnv() : m_folder(TempFolder())
    {
        m_root = CKyrStrConversion::Utf8ToWide(m_folder);
        KyrSetEnv(this);
    }
    ~CStorageBenchEnv() override
    {
        // Unregistered first, so that the global environment pointer does not outlive this object.
        KyrSetEnv(nullptr);
        CKyrDirectory::Delete(m_root, true, true, false);
    }

    // The same folder as m_root, kept in UTF-8 for the plain open calls and for dd's command line.
    std::string m_folder;
    using CKyrBenchEnv::m_root;
};

// 10,000 files of 0 to 8 MiB in 256 KiB blocks (about 16 hashes a file), signed.
constexpr int kFiles = 10000;

// Needs a live CStorageBenchEnv, since Save puts the file beneath the environment's root. The
// signature is made over the packed bytes and then appended to them, so size, taken last, counts
// both.
void WriteSignedBuild(CKyrTestRsaKey& key, size_t& size)
{
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    build->m_hashedBlockSize = 256 * 1024;
    build->m_transferUnitSize = 16 * 1024;
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> app = build->AddApp(3);
    // The fixed seed gives both benchmarks that call this the same paths, sizes and hashes.
    std::mt19937 random(5);
    for (int i = 0; i < kFiles; ++i) {
        int64_t fileSize = random() % (8 * 1024 * 1024);
        // The files have no content anywhere, so random bytes serve as their hashes; loading
        // checks the signature over the list, not the files.
        std::vector<char> hashes(static_cast<size_t>(build->CalcBlockCount(fileSize)) * CKyrBuildInfo::HASH_SIZE_BYTES);
        for (char& byte : hashes)
            byte = static_cast<char>(random());
        // Spreads the files over 40 folders of 250 each, and i keeps every path unique: file 57
        // becomes Game\Data17\Level57.pak.
        std::wstring path = L"Game\\Data" + std::to_wstring(i % 40) + L"\\Level" + std::to_wstring(i) + L".pak";
        (void)app->AddFile(new CKyrBuildInfoUpdatingFile(path, fileSize, hashes));
    }
    std::vector<char> bytes;
    (void)build->Pack(true, bytes);
    (void)CKyrBuildInfo::AppendSignature(bytes, key.SignSha1(bytes.data(), bytes.size()));
    (void)CKyrBuildInfo::Save(bytes);
    size = bytes.size();
}

void BM_BuildInfoLoadSigned_10000Files(benchmark::State& state)
{
    CStorageBenchEnv env;
    CKyrTestRsaKey key;
    size_t size = 0;
    WriteSignedBuild(key, size);
    const std::vector<char> blob = key.PublicKeyBlob();
    for (auto _ : state) {
        // A new object each time, so that every pass parses the whole list from nothing.
        CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
        if (!build->LoadSigned(blob))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(build.Get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_BuildInfoLoadSigned_10000Files);

void BM_Baseline_ReadBuildInfoBytes(benchmark::State& state)
{
    CStorageBenchEnv env;
    CKyrTestRsaKey key;
    size_t size = 0;
    WriteSignedBuild(key, size);
    const std::string path = env.m_folder + "/KyrTools/KyrBuildInfo.dat";
    // Allocated once outside the loop, which leaves only open, read and close in the measured
    // time.
    std::vector<char> bytes(size);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // One read must deliver the whole file; a short count is treated as a failure.
        if (fd < 0 || read(fd, bytes.data(), size) != static_cast<ssize_t>(size))
            state.SkipWithError("read failed");
        close(fd);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Baseline_ReadBuildInfoBytes);

// One file of 16 blocks of 1 MiB, each sent as 64 units of 16 KiB.
constexpr int kBlockSize = 1024 * 1024;
constexpr int kUnitSize = 16 * 1024;
constexpr int kBlocks = 16;

void BM_SaveUnitsFromUs_16MiB(benchmark::State& state)
{
    CStorageBenchEnv env;
    std::vector<char> content(size_t(kBlocks) * kBlockSize);
    // Random content gives the blocks different hashes, and a block is named by its hash alone
    // when its units are saved.
    std::mt19937 random(3);
    for (char& byte : content)
        byte = static_cast<char>(random());
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    build->m_hashedBlockSize = kBlockSize;
    build->m_transferUnitSize = kUnitSize;
    std::vector<char> hashes;
    (void)build->HashBlocks(content.data(), static_cast<int64_t>(content.size()), hashes);
    CKyrSmartPtr<CKyrBuildInfoUpdatingFile> file =
        new CKyrBuildInfoUpdatingFile(L"game.pak", static_cast<int64_t>(content.size()), hashes);
    (void)build->AddApp(3)->AddFile(file);
    // The data's size plus one zero byte for each block: 16,777,216 + 16 = 16,777,232 bytes. It is
    // written once, so later passes save over the same file.
    std::vector<char> workCopy(content.size() + kBlocks, 0);
    (void)CKyrFile::WriteAll(env.m_root + L"\\game.pak.kyrupd", workCopy);

    CKyrUpdClientStorage storage;
    for (auto _ : state) {
        // A pass uses up the list of missing blocks, so it is filled again before the next one,
        // outside the measured time.
        state.PauseTiming();
        storage.SetDownloadedBuildInfo(build, false);
        CKyrUpdClientStorage::TBlockList missing;
        for (int i = 0; i < kBlocks; ++i)
            missing.push_back(new CKyrUpdClientMissingBlock(file, i));
        (void)storage.SetMissingBlocks(missing, {}, false);
        state.ResumeTiming();
        for (int block = 0; block < kBlocks; ++block) {
            // A SHA-1 is 20 bytes, so block 3 has bytes 60 to 79 of the hashes.
            std::vector<char> hash(hashes.begin() + block * 20, hashes.begin() + block * 20 + 20);
            for (int unit = 0; unit < kBlockSize / kUnitSize; ++unit) {
                // Units are numbered from 0 within their block: unit 5 of block 2 starts at 2 *
                // 1,048,576 + 5 * 16,384 = 2,179,072.
                const char* begin = content.data() + size_t(block) * kBlockSize + size_t(unit) * kUnitSize;
                if (!storage.SaveReceivedDataFromUs(hash, unit, std::vector<char>(begin, begin + kUnitSize)))
                    state.SkipWithError("save failed");
            }
        }
        // Shows that the measured time covers all 16 blocks.
        if (storage.GetNumberOfMissingBlocks() != 0)
            state.SkipWithError("blocks left");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}
// Real time, because waiting for the disk costs no CPU time.
BENCHMARK(BM_SaveUnitsFromUs_16MiB)->UseRealTime();

void BM_Baseline_DdDsync_16MiB(benchmark::State& state)
{
    CStorageBenchEnv env;
    const std::string out = "of=" + env.m_folder + "/dd.out";
    const std::string count = "count=" + std::to_string(kBlocks);
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            // Hides the transfer statistics that dd prints to its standard error.
            dup2(null, 2);
            // With oflag=dsync each of the 16 writes of 1 MiB waits until its data is on the disk.
            // conv=notrunc makes later passes write over the existing file, as the work copy is
            // written over.
            execlp("dd", "dd", "if=/dev/zero", out.c_str(), "bs=1M", count.c_str(), "oflag=dsync", "conv=notrunc",
                   static_cast<char*>(nullptr));
            // Reached only when dd could not be started; _exit ends the child without running the
            // exit handlers it copied from the benchmark, and the parent sees 127 as a failure.
            _exit(127);
        }
        int status = 0;
        // The test for a failed fork comes first, as waitpid with -1 would wait for any child.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kBlocks) * kBlockSize);
}
// dd works in a child process, whose CPU time is not counted as this one's, so only real time
// shows its cost.
BENCHMARK(BM_Baseline_DdDsync_16MiB)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
