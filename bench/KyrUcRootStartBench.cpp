// What root's run spends checking the three programs it starts out of the install folder against the
// signed build (KyrUpdCheckProgram: open beneath the folder, make root's own, look for writers, hash
// every block and compare), for a launcher of 24 MiB, an installer of 4 MiB and a game client of 64 MiB
// in blocks of 64 KiB. Baselines in the same run over the same bytes: SHA-1 of every 64 KiB block as
// the file is read (what sha1sum does per file, with the build's block size), and a plain read. The
// files stay in the page cache, so all three measure the work on the bytes, not the disk. Needs root
// (the check makes the files root's own); elsewhere it says so and measures nothing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/CKyrOwnedProgram.h"
#include "Utils/CKyrStrConversion.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestRsaKey.h"

namespace {

constexpr int kBlockSize = 64 * 1024;

class CFolder : public CKyrBenchTempEnv
{
public:
    CFolder() : CKyrBenchTempEnv("kyrrootstart")
    {
        m_root = CKyrStrConversion::Utf8ToWide(m_path);
        m_ok = !m_path.empty() && Write();
    }

    bool m_ok = false;
    std::vector<std::string> m_programs{"start", "KyrTools/Bin32/KyrUcAdm.exe", "Bin64/Game.exe"};
    int64_t m_bytes = 0;
    CKyrSmartPtr<CKyrBuildInfo> m_build;

private:
    bool Write()
    {
        const int64_t sizes[] = {24 << 20, 4 << 20, 64 << 20};
        CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
        build->m_hashedBlockSize = kBlockSize;
        build->m_transferUnitSize = 16 * 1024;
        CKyrSmartPtr<CKyrBuildInfoUpdatingApp> app = build->AddApp(4);
        std::mt19937_64 random(5);
        for (size_t i = 0; i < m_programs.size(); ++i) {
            std::vector<char> content(static_cast<size_t>(sizes[i]));
            for (size_t k = 0; k + 8 <= content.size(); k += 8) {
                const uint64_t word = random();
                std::copy(reinterpret_cast<const char*>(&word), reinterpret_cast<const char*>(&word) + 8, &content[k]);
            }
            const std::string path = m_path + "/" + m_programs[i];
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
            const bool written = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
            if (fd >= 0)
                close(fd);
            std::vector<char> hashes;
            if (!written || !build->HashBlocks(content.data(), sizes[i], hashes))
                return false;
            std::wstring relative = CKyrStrConversion::SlashesToBackslashes(CKyrStrConversion::Utf8ToWide(m_programs[i]));
            if (!app->AddFile(new CKyrBuildInfoUpdatingFile(relative, sizes[i], hashes)))
                return false;
            m_bytes += sizes[i];
        }
        // Signed, as a run's build is.
        CKyrTestRsaKey key(2048);
        std::vector<char> image;
        if (!build->Pack(true, image) || !CKyrBuildInfo::AppendSignature(image, key.SignSha1(image.data(), image.size())))
            return false;
        m_build = new CKyrBuildInfo();
        return m_build->UnpackSigned(image, key.PublicKeyBlob());
    }
};

CFolder& Folder()
{
    static CFolder folder;
    return folder;
}

bool Ready(benchmark::State& state)
{
    if (geteuid() != 0) {
        state.SkipWithError("the check as root needs root");
        return false;
    }
    if (!Folder().m_ok) {
        state.SkipWithError("the programs cannot be written");
        return false;
    }
    return true;
}

void BM_RootChecksThreePrograms(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state) {
        for (const std::string& program : Folder().m_programs) {
            CKyrOwnedProgram file;
            std::string why;
            if (!KyrUpdCheckProgram(CKyrStrConversion::Utf8ToWide(Folder().m_path + "/" + program), Folder().m_build.Get(),
                                    file, why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * Folder().m_bytes);
}
BENCHMARK(BM_RootChecksThreePrograms)->Unit(benchmark::kMillisecond)->UseRealTime();

// reads the three files in 4 MiB pieces; hashing hashes every 64 KiB block of each piece.
void ReadAll(benchmark::State& state, bool hashing)
{
    if (!Ready(state))
        return;
    std::vector<char> buffer(4 << 20);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        for (const std::string& program : Folder().m_programs) {
            const int fd = open((Folder().m_path + "/" + program).c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t got = 0;
            while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
                for (ssize_t at = 0; hashing && at < got; at += kBlockSize)
                    EVP_Digest(buffer.data() + at, static_cast<size_t>(std::min<ssize_t>(kBlockSize, got - at)), digest,
                               &length, EVP_sha1(), nullptr);
                benchmark::DoNotOptimize(buffer.data());
            }
            close(fd);
        }
    }
    state.SetBytesProcessed(state.iterations() * Folder().m_bytes);
}

void BM_Baseline_Sha1Blocks(benchmark::State& state) { ReadAll(state, true); }
BENCHMARK(BM_Baseline_Sha1Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_PlainRead(benchmark::State& state) { ReadAll(state, false); }
BENCHMARK(BM_Baseline_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
