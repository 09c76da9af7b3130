// The folder grant on an install folder of 10,000 entries (100 folders of 99 files), against
// baselines measured in the same run: the same access lists read and written back by path after an
// lstat of each entry (what a walk by paths costs, the way the grant worked before it walked by
// descriptors), and the bare walk (lstat of every entry).
//
// Two figures: the first grant (every list written; the lists are stripped back to the files' modes
// before each run, outside the timing) and a grant again (what every later start of the launcher
// does: the lists already hold the group's entry).

#include <benchmark/benchmark.h>

#include <acl/libacl.h>
#include <ftw.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/KyrFolderAccess.h"
#include "bench/KyrBenchEnv.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 99;

// The tree, made once for the program.
const std::string& Tree()
{
    static CKyrBenchTempEnv env("kyr-grant-bench");
    static const std::string root = [] {
        const std::string path = env.m_path + "/install";
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = path + "/folder" + std::to_string(f);
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i)
                std::ofstream(folder + "/file" + std::to_string(i) + ".pak") << i;
        }
        return path;
    }();
    return root;
}

// Takes every list back to what the mode says (no group entry, no default list).
int Strip(const char* path, const struct stat* info, int kind, struct FTW*)
{
    if (kind == FTW_SL)
        return 0;
    acl_t plain = acl_from_mode(info->st_mode);
    const bool ok = plain != nullptr && acl_set_file(path, ACL_TYPE_ACCESS, plain) == 0 &&
                    (!S_ISDIR(info->st_mode) || acl_delete_def_file(path) == 0);
    acl_free(plain);
    return ok ? 0 : 1;
}

void BM_GrantTree_First_10000Entries(benchmark::State& state)
{
    const std::string& root = Tree();
    for (auto _ : state) {
        state.PauseTiming();
        const bool stripped = nftw(root.c_str(), Strip, 64, FTW_PHYS) == 0;
        state.ResumeTiming();
        if (!stripped || KyrGrantGroupModifyTree(root, "users") != KYR_GRANT_OK) {
            state.SkipWithError("the grant failed (no group \"users\", or no access lists here)");
            break;
        }
    }
}
BENCHMARK(BM_GrantTree_First_10000Entries)->Unit(benchmark::kMillisecond);

void BM_GrantTree_10000Entries(benchmark::State& state)
{
    const std::string& root = Tree();
    for (auto _ : state) {
        if (KyrGrantGroupModifyTree(root, "users") != KYR_GRANT_OK) {
            state.SkipWithError("the grant failed (no group \"users\", or no access lists here)");
            break;
        }
    }
}
BENCHMARK(BM_GrantTree_10000Entries)->Unit(benchmark::kMillisecond);

int RewriteByPath(const char* path, const struct stat* info, int kind, struct FTW*)
{
    if (kind == FTW_SL)
        return 0;
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        if (type == ACL_TYPE_DEFAULT && !S_ISDIR(info->st_mode))
            break;
        acl_t acl = acl_get_file(path, type);
        const bool ok = acl != nullptr && acl_set_file(path, type, acl) == 0;
        acl_free(acl);
        if (!ok)
            return 1;
    }
    return 0;
}

void BM_Baseline_AclsByPath_10000Entries(benchmark::State& state)
{
    const std::string& root = Tree();
    for (auto _ : state) {
        if (nftw(root.c_str(), RewriteByPath, 64, FTW_PHYS) != 0) {
            state.SkipWithError("the lists cannot be read and written here");
            break;
        }
    }
}
BENCHMARK(BM_Baseline_AclsByPath_10000Entries)->Unit(benchmark::kMillisecond);

int JustWalk(const char*, const struct stat*, int, struct FTW*) { return 0; }

void BM_Baseline_LstatWalk_10000Entries(benchmark::State& state)
{
    const std::string& root = Tree();
    for (auto _ : state)
        benchmark::DoNotOptimize(nftw(root.c_str(), JustWalk, 64, FTW_PHYS));
}
BENCHMARK(BM_Baseline_LstatWalk_10000Entries)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
