// Fuzz target: RPC argument records read from untrusted bytes under the RPC serializer. The first
// byte chooses the class (its position in the catalogue's class table), the rest is the record's wire
// form. A record that reads must write, and its written form must read back to the same bytes again.

#include <cstdlib>
#include <vector>

#include "RpcArgs/CKyrRpcArgs.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

namespace {

// Configured as the RPC serializer: packed, limits 2^20 and 102,400, full-range integers.
CKyrSmartPtr<CKyrSerializerPacked> RpcSerializer(CKyrSerializer::ISource* source,
                                                 CKyrSerializer::IDestination* destination)
{
    CKyrSmartPtr<CKyrSerializerPacked> serializer(
        new CKyrSerializerPacked(source, destination, 1 << 20, 102400, true, true));
    serializer->SetFullRange32(true);
    serializer->SetFullRange64(true);
    return serializer;
}

std::vector<uint8_t> Write(CKyrMetaInfoBaseClass& record)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    if (!record.Serialize(*RpcSerializer(nullptr, writer.Get())))
        abort();
    std::vector<uint8_t> bytes(static_cast<size_t>(writer->GetSize()));
    if (!bytes.empty())
        writer->CopyTo(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = (CKyrRpcArgs::RegisterAll(), true);
    (void)registered;
    if (size < 1)
        return 0;
    auto table = CKyrRpcArgs::GetClassTable();
    CKyrMetaInfo& metaInfo = table[data[0] % table.size()]();

    CKyrSmartPtr<CKyrMetaInfoBaseClass> record(metaInfo.CreateInstance());
    CKyrSerMemReaderStatic reader(data + 1, static_cast<int>(size - 1));
    if (!record->Serialize(*RpcSerializer(&reader, nullptr)))
        return 0;
    (void)record->GetSize();
    (void)record->Clone()->IsEqual(*record);

    std::vector<uint8_t> written = Write(*record);
    CKyrSmartPtr<CKyrMetaInfoBaseClass> again(metaInfo.CreateInstance());
    CKyrSerMemReaderStatic rereader(written.data(), static_cast<int>(written.size()));
    if (!again->Serialize(*RpcSerializer(&rereader, nullptr)) || rereader.GetAvailableSize() != 0)
        abort();
    if (Write(*again) != written)
        abort();
    return 0;
}
