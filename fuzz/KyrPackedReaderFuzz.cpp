// Fuzz target: the packed serializer reading every kind of value, and reflected records, from
// untrusted bytes. The first byte chooses the modes and limits, then each operation byte chooses what
// is read next from the rest of the stream. Integers that were read must write and read back equal.

#include <cstdlib>
#include <list>

#include "Utils/CKyrTypeCont.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

namespace {

class CFuzzRecord : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(CFuzzRecord, CKyrMetaInfoBaseClass, "CKyrFuzz::CRecord")
public:
    int m_id = 0;
    std::wstring m_name;
    CKyrVariant<int64_t> m_dbId;
    std::vector<float> m_values;
    SKyrDateTime m_time;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CFuzzRecord sample;
        KYR_META_MEMBER(metaInfo, sample, "int", m_id);
        KYR_META_MEMBER(metaInfo, sample, "std::wstring", m_name);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<TKyrDbId>", m_dbId);
        KYR_META_MEMBER(metaInfo, sample, "TFloatsVec", m_values);
        KYR_META_MEMBER(metaInfo, sample, "SKyrDateTime", m_time);
    }
};

template <class T> void CheckRoundTrip(T value, bool full32, bool full64)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrSerializerPacked out(nullptr, writer, 16, 16, true, false);
    out.SetFullRange32(full32);
    out.SetFullRange64(full64);
    if (!out.Serialize(value))
        return; // a limited mode cannot write every value it reads
    std::vector<uint8_t> bytes(static_cast<size_t>(writer->GetSize()));
    writer->CopyTo(bytes.data(), static_cast<int>(bytes.size()));
    CKyrSerMemReaderStatic reader(bytes.data(), static_cast<int>(bytes.size()));
    CKyrSerializerPacked in(&reader, nullptr, 16, 16, true, false);
    in.SetFullRange32(full32);
    in.SetFullRange64(full64);
    T back{};
    if (!in.Serialize(back) || back != value || reader.GetAvailableSize() != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t config = data[0];
    const bool full32 = (config & 1) != 0;
    const bool full64 = (config & 2) != 0;
    // The limits of the system's serializers: router packets, RPC calls, update items.
    const int limits[3][2] = {{1024, 100}, {1048576, 102400}, {31457280, 256}};
    const int* limit = limits[(config >> 2) % 3];
    CKyrSerMemReaderStatic reader(data + 1, static_cast<int>(size - 1), (config & 0x80) != 0);
    CKyrSerializerPacked s(&reader, nullptr, limit[0], limit[1], true, false);
    s.SetFullRange32(full32);
    s.SetFullRange64(full64);

    for (int step = 0; step < 64; ++step) {
        char op = 0;
        if (!s.Serialize(op))
            break;
        bool ok = true;
        switch (static_cast<uint8_t>(op) % 12) {
        case 0: {
            int value = 0;
            ok = s.Serialize(value);
            if (ok)
                CheckRoundTrip(value, full32, full64);
            break;
        }
        case 1: {
            int64_t value = 0;
            ok = s.Serialize(value);
            if (ok)
                CheckRoundTrip(value, full32, full64);
            break;
        }
        case 2: {
            std::string value;
            ok = s.Serialize(value);
            break;
        }
        case 3: {
            std::wstring value;
            ok = s.Serialize(value);
            break;
        }
        case 4: {
            std::vector<char> value;
            ok = s.Serialize(value);
            break;
        }
        case 5: {
            std::vector<int64_t> value;
            ok = s.SerializeVector(value);
            break;
        }
        case 6: {
            SKyrDateTime value;
            ok = s.Serialize(value);
            break;
        }
        case 7: {
            CKyrVariant<SKyrDateTime> a;
            CKyrVariant<std::wstring> b;
            CKyrVariant<TKyrGuid> c;
            CKyrVariant<bool> d;
            ok = s.Serialize(a) && s.Serialize(b) && s.Serialize(c) && s.Serialize(d);
            break;
        }
        case 8: {
            std::list<CKyrSmartPtr<CFuzzRecord>> records;
            ok = s.SerializeList(records);
            break;
        }
        case 9: {
            std::vector<CFuzzRecord> records;
            ok = s.SerializeVector(records);
            break;
        }
        case 10: {
            CKyrSmartPtr<CFuzzRecord> record(new CFuzzRecord());
            ok = record->Serialize(s);
            if (ok) {
                CKyrSmartPtr<CKyrMetaInfoBaseClass> copy = record->Clone();
                (void)copy->IsEqual(*record);
                (void)record->GetSize();
            }
            break;
        }
        default: {
            double d = 0;
            float f = 0;
            bool b = false;
            ok = s.Serialize(d) && s.Serialize(f) && s.Serialize(b);
            break;
        }
        }
        if (!ok)
            break;
    }
    return 0;
}
