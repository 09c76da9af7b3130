// Fuzz target: the build-information parser on untrusted bytes (the installed file, the update
// server's BuildInfo reply). The first byte chooses the reader: 0 plain; 1 signed, as given; 2
// signed, with a valid signature of the given bytes appended, so that the verified path is reached.
// A plain build that reads must pack, and its packed form must read back and pack to the same bytes.

#include <cstdlib>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "tests/Support/CKyrTestRsaKey.h"

namespace {

const CKyrTestRsaKey& Key()
{
    // Small, so that signing every input stays cheap.
    static const CKyrTestRsaKey key(1024);
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<char> bytes(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
    if (bytes.empty())
        return 0;
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    switch (data[0] % 3) {
    case 0:
        break;
    case 1:
        (void)build->UnpackSigned(bytes, Key().PublicKeyBlob());
        return 0;
    default:
        (void)CKyrBuildInfo::AppendSignature(bytes, Key().SignSha1(bytes.data(), bytes.size()));
        (void)build->UnpackSigned(bytes, Key().PublicKeyBlob());
        return 0;
    }
    if (!build->Unpack(bytes))
        return 0;
    std::vector<char> packed;
    // Paths of malformed UTF-8 grow when written back; such a build may exceed the string limit.
    if (!build->Pack(false, packed))
        return 0;
    CKyrSmartPtr<CKyrBuildInfo> again = new CKyrBuildInfo();
    std::vector<char> repacked;
    if (!again->Unpack(packed) || !again->Pack(false, repacked) || repacked != packed)
        abort();
    return 0;
}
