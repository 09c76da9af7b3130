// Crypto wrappers against OpenSSL's EVP used directly on the same buffers: SHA-1 of 64 KiB blocks
// (the update blocks) and AES-128 CBC in place.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <vector>

#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/Crypt/CKyrCrKey.h"
#include "Utils/Crypt/CKyrCrProv.h"

namespace {

constexpr int kBlock = 64 * 1024;

std::vector<char> Block()
{
    // A fixed pattern that repeats every 256 bytes, so every benchmark starts from the same input.
    std::vector<char> data(kBlock);
    for (int i = 0; i < kBlock; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>(i * 31 + 7);
    return data;
}

void BM_Sha1_64K(benchmark::State& state)
{
    CKyrCrProv provider;
    // After SkipWithError the loop below runs no iterations, so the function can fall through
    // without returning.
    if (!provider.Acquire(false))
        state.SkipWithError("no provider");
    std::vector<char> data = Block();
    std::vector<char> value;
    for (auto _ : state) {
        // The value vector lives outside the loop and is handed to each call again; DoNotOptimize
        // keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(CKyrCrHash::Calculate(provider, data.data(), kBlock, value));
        benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Sha1_64K);

void BM_Baseline_EvpSha1_64K(benchmark::State& state)
{
    std::vector<char> data = Block();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), kBlock, digest, &length, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Baseline_EvpSha1_64K);

void BM_AesEncrypt_64K(benchmark::State& state)
{
    CKyrCrProv provider;
    CKyrCrKey key;
    // The short circuit matters: the key is derived only from a provider that was acquired.
    if (!provider.Acquire(true) || !key.Derive(provider, "secret", 6))
        state.SkipWithError("no key");
    std::vector<char> data = Block();
    for (auto _ : state) {
        // The same buffer goes in each time, so a pass works on what the previous one left there.
        benchmark::DoNotOptimize(key.Encrypt(data.data(), kBlock));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_AesEncrypt_64K);

void BM_Baseline_EvpAes128Cbc_64K(benchmark::State& state)
{
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    // The block is 65536 bytes, or 4096 whole AES blocks, so without padding an update writes as
    // many bytes as it reads and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<char> data = Block();
    unsigned char* bytes = reinterpret_cast<unsigned char*>(data.data());
    int length = 0;
    for (auto _ : state) {
        // The context is set up once, outside the timing, and the CBC chain runs on from one
        // iteration to the next.
        EVP_EncryptUpdate(ctx, bytes, &length, bytes, kBlock);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_Baseline_EvpAes128Cbc_64K);

} // namespace

BENCHMARK_MAIN();
