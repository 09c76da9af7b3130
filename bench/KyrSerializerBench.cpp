// Serializer costs against plain baselines: packed integers against raw 4-byte integers and memcpy,
// bulk strings and vectors against memcpy of the same bytes.

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterStatic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

namespace {

// Integer runs pass 4,096 values one call at a time, so they show the cost per call, while the
// bulk runs pass one 64 KiB value in a single call and show the cost per byte. Writer and Reader
// build either the plain or the packed serializer behind the same base type, which lets IntEncode,
// IntDecode and Bulk share one loop for their variants. Decoding runs encode their input once
// before the timing starts and then read it again and again.
constexpr int kInts = 4096;
constexpr int kBulkBytes = 64 * 1024;

// Values of every packed length, as counts, ids and sizes mix in real packets.
std::vector<int> MixedInts()
{
    std::vector<int> values(kInts);
    for (int i = 0; i < kInts; ++i) {
        static const int kScales[] = {1, 300, 70000, 5000000, 400000000};
        // The scale cycles with i: i = 1 gives 7919 % 300 + 1 = 120, i = 3 gives 23757 % 5000000 +
        // 1 = 23758, and every fifth value from i = 0 is 1. The product stays within int, as 4095
        // * 7919 is about 32.4 million; raising kInts a lot would overflow it.
        values[static_cast<size_t>(i)] = (i * 7919) % kScales[i % 5] + 1;
    }
    return values;
}

// Makes a write-only serializer (no source). The full-range switches are set through a pointer of
// the packed type before it is returned as the base type. Callers declare the destination ahead of
// the serializer, so the serializer is released first.
CKyrSmartPtr<CKyrSerializer> Writer(bool packed, CKyrSerializer::IDestination* destination)
{
    if (!packed)
        return new CKyrSerializer(nullptr, destination, 1 << 20, 102400, true, false);
    CKyrSerializerPacked* serializer = new CKyrSerializerPacked(nullptr, destination, 1 << 20, 102400, true, false);
    serializer->SetFullRange32(true);
    serializer->SetFullRange64(true);
    return serializer;
}

// The reading counterpart, with a source and no destination. Its limits and full-range switches
// have to stay equal to those in Writer, or the encoded bytes would not decode to the same values.
CKyrSmartPtr<CKyrSerializer> Reader(bool packed, CKyrSerializer::ISource* source)
{
    if (!packed)
        return new CKyrSerializer(source, nullptr, 1 << 20, 102400, true, false);
    CKyrSerializerPacked* serializer = new CKyrSerializerPacked(source, nullptr, 1 << 20, 102400, true, false);
    serializer->SetFullRange32(true);
    serializer->SetFullRange64(true);
    return serializer;
}

void IntEncode(benchmark::State& state, bool packed)
{
    std::vector<int> values = MixedInts();
    // Five bytes per value, 20,480 in all, one more per value than the raw four-byte form takes.
    std::vector<uint8_t> buffer(kInts * 5);
    for (auto _ : state) {
        CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
        CKyrSmartPtr<CKyrSerializer> serializer = Writer(packed, &writer);
        for (int& value : values)
            serializer->Serialize(value);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void IntDecode(benchmark::State& state, bool packed)
{
    std::vector<int> values = MixedInts();
    std::vector<uint8_t> buffer(kInts * 5);
    CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
    CKyrSmartPtr<CKyrSerializer> out = Writer(packed, &writer);
    // Fills the buffer once, outside the timing; every iteration below decodes these bytes.
    for (int& value : values)
        out->Serialize(value);
    for (auto _ : state) {
        // The reader is limited to the bytes really written, which for packed integers differs
        // from the buffer's size.
        CKyrSerMemReaderStatic reader(buffer.data(), writer.GetSize());
        CKyrSmartPtr<CKyrSerializer> serializer = Reader(packed, &reader);
        // The vector that supplied the input is also the target, so each pass stores the same
        // numbers over themselves and no allocation enters the loop.
        for (int& value : values)
            serializer->Serialize(value);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}

void BM_PackedIntEncode(benchmark::State& state) { IntEncode(state, true); }
BENCHMARK(BM_PackedIntEncode);
void BM_PackedIntDecode(benchmark::State& state) { IntDecode(state, true); }
BENCHMARK(BM_PackedIntDecode);
void BM_Baseline_RawIntEncode(benchmark::State& state) { IntEncode(state, false); }
BENCHMARK(BM_Baseline_RawIntEncode);
void BM_Baseline_RawIntDecode(benchmark::State& state) { IntDecode(state, false); }
BENCHMARK(BM_Baseline_RawIntDecode);

// memcpy of the ints' 16 KiB, the floor of any integer encoding.
void BM_Baseline_MemcpyInts(benchmark::State& state)
{
    std::vector<int> values = MixedInts();
    std::vector<uint8_t> buffer(kInts * 4);
    for (auto _ : state) {
        // The buffer's size is also the size of the source: 4096 values of 4 bytes are 16,384
        // bytes.
        memcpy(buffer.data(), values.data(), buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInts);
}
BENCHMARK(BM_Baseline_MemcpyInts);

void BM_Baseline_Memcpy64K(benchmark::State& state)
{
    std::vector<uint8_t> source(kBulkBytes, 'x');
    std::vector<uint8_t> target(kBulkBytes + 16);
    for (auto _ : state) {
        memcpy(target.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
BENCHMARK(BM_Baseline_Memcpy64K);

// Writes or reads one value of 64 KiB on the wire per iteration. The reader reuses its target, as a
// receive loop reusing its record does, so that the figure is the serializer's and not the allocator's.
template <class T, class Fill> void Bulk(benchmark::State& state, bool reading, Fill fill)
{
    T value;
    T read;
    fill(value);
    // The 16 spare bytes hold the length prefix that goes in front of the 64 KiB of content.
    std::vector<uint8_t> buffer(kBulkBytes + 16);
    CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
    CKyrSmartPtr<CKyrSerializer> out = Writer(true, &writer);
    // Chosen at compile time: a type that Serialize accepts goes there, and a type without such an
    // overload goes to SerializeVector. The loop repeats the same test so that both directions use
    // matching calls.
    if constexpr (requires { out->Serialize(value); })
        out->Serialize(value);
    else
        out->SerializeVector(value);
    for (auto _ : state) {
        if (reading) {
            // Reads what was written before the loop; the write branch never runs in this mode, so
            // these bytes stay unchanged.
            CKyrSerMemReaderStatic reader(buffer.data(), writer.GetSize());
            CKyrSmartPtr<CKyrSerializer> serializer = Reader(true, &reader);
            if constexpr (requires { serializer->Serialize(read); })
                serializer->Serialize(read);
            else
                serializer->SerializeVector(read);
            benchmark::DoNotOptimize(read);
        } else {
            // Starts over at the front of the buffer, which has room for one value only.
            CKyrSerMemWriterStatic again(buffer.data(), static_cast<int>(buffer.size()), 0);
            CKyrSmartPtr<CKyrSerializer> serializer = Writer(true, &again);
            if constexpr (requires { serializer->Serialize(value); })
                serializer->Serialize(value);
            else
                serializer->SerializeVector(value);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * kBulkBytes);
}

auto FillString = [](std::string& s) { s.assign(kBulkBytes, 'a'); };
// Half as many characters as bytes: 32,768 characters at two bytes each on the wire make 64 KiB.
auto FillWide = [](std::wstring& s) { s.assign(kBulkBytes / 2, L'\u00e9'); };
// 65,536 / 4 = 16,384 elements, the same volume as the strings.
auto FillInts = [](std::vector<int>& v) { v.assign(kBulkBytes / 4, 123456); };

void BM_StringWrite64K(benchmark::State& state) { Bulk<std::string>(state, false, FillString); }
BENCHMARK(BM_StringWrite64K);
void BM_StringRead64K(benchmark::State& state) { Bulk<std::string>(state, true, FillString); }
BENCHMARK(BM_StringRead64K);
void BM_WideStringWrite64K(benchmark::State& state) { Bulk<std::wstring>(state, false, FillWide); }
BENCHMARK(BM_WideStringWrite64K);
void BM_WideStringRead64K(benchmark::State& state) { Bulk<std::wstring>(state, true, FillWide); }
BENCHMARK(BM_WideStringRead64K);
void BM_IntVectorWrite64K(benchmark::State& state) { Bulk<std::vector<int>>(state, false, FillInts); }
BENCHMARK(BM_IntVectorWrite64K);
void BM_IntVectorRead64K(benchmark::State& state) { Bulk<std::vector<int>>(state, true, FillInts); }
BENCHMARK(BM_IntVectorRead64K);

} // namespace

BENCHMARK_MAIN();
