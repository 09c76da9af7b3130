/*
 * Turns an SSerializerKind into a working serializer and runs a callback on it. MakeSerializer
 * applies the kind's limits, and WriteWith or ReadWith connects the result to a writer or a
 * reader. The callback's bool is the outcome, but the bytes written or consumed are reported even
 * when it is false, which the tests of refused input rely on.
 */
#pragma once
// Serializers configured as the system's users configure them, and helpers that write values into
// bytes and read them back.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/CKyrSmartPtr.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

// packed picks the class; MakeSerializer passes full32 and full64 on only for the packed one.
struct SSerializerKind
{
    const char* name;
    bool packed;
    int maxFundamental;
    int maxDerived;
    bool full32;
    bool full64;
};

// The serializer configurations of the system's users, and the plain one.
inline const SSerializerKind kRpc{"rpc", true, 1048576, 102400, true, true};
// Without the full 32-bit form this kind cannot carry a negative count, so the limit test skips
// that step for it.
inline const SSerializerKind kRouter{"router", true, 1024, 100, false, true};
inline const SSerializerKind kUpdItem{"upd-item", true, 31457280, 256, true, true};
inline const SSerializerKind kBuildInfo{"build-info", true, 200000, 10000, true, true};
inline const SSerializerKind kPlain{"plain", false, 1024, 100, false, false};

inline CKyrSmartPtr<CKyrSerializer> MakeSerializer(const SSerializerKind& kind, CKyrSerializer::ISource* source,
                                                    CKyrSerializer::IDestination* destination, bool warn = true)
{
    if (!kind.packed)
        return new CKyrSerializer(source, destination, kind.maxFundamental, kind.maxDerived, true, warn);
    CKyrSerializerPacked* packed =
        new CKyrSerializerPacked(source, destination, kind.maxFundamental, kind.maxDerived, true, warn);
    // The range setters are called through the packed pointer, before it is returned as a smart
    // pointer to the base class.
    packed->SetFullRange32(kind.full32);
    packed->SetFullRange64(kind.full64);
    return packed;
}

inline std::vector<uint8_t> Bytes(const CKyrSerMemWriterDynamic& writer)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(writer.GetSize()));
    // data() may be null for an empty vector, so nothing is copied then.
    if (!bytes.empty())
        writer.CopyTo(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Runs fn(serializer) over a writer and returns the bytes written; ok receives fn's result.
template <class F> std::vector<uint8_t> WriteWith(const SSerializerKind& kind, F&& fn, bool* ok = nullptr)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    // A null source makes this the writing side. The writer is declared first and so outlives the
    // serializer that points to it.
    CKyrSmartPtr<CKyrSerializer> serializer = MakeSerializer(kind, nullptr, writer.Get());
    bool result = fn(*serializer);
    if (ok != nullptr)
        *ok = result;
    return Bytes(*writer);
}

// Runs fn(serializer) over a reader of bytes; consumed receives the bytes read.
template <class F> bool ReadWith(const SSerializerKind& kind, const std::vector<uint8_t>& bytes, F&& fn,
                                 int* consumed = nullptr)
{
    CKyrSerMemReaderStatic reader(bytes.data(), static_cast<int>(bytes.size()), true);
    CKyrSmartPtr<CKyrSerializer> serializer = MakeSerializer(kind, &reader, nullptr);
    bool result = fn(*serializer);
    if (consumed != nullptr)
        *consumed = reader.GetOffset();
    return result;
}

inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // No space at the end: the expected strings are compared exactly.
        if (i > 0)
            text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}
