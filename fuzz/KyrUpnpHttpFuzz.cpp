// Fuzz target: a device's HTTP answer to the control point, fed to the reader in two parts (the
// first byte chooses where the input is split, the second the body bound: small or a description's).
// Whatever the bytes, the body the reader keeps never passes its bound.

#include <cstdlib>

#include "Platform/Upnp/KyrUpnpHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t maxBody = data[1] % 2 == 0 ? 64 : KYR_UPNP_MAX_XML_SIZE;
    const char* text = reinterpret_cast<const char*>(data) + 2;
    const size_t length = size - 2;
    const size_t split = length == 0 ? 0 : data[0] % (length + 1);
    CKyrUpnpHttpAnswerReader reader(maxBody);
    int32_t result = reader.Feed(text, split);
    if (result == KYR_UPNP_OK && !reader.IsComplete())
        result = reader.Feed(text + split, length - split);
    if (result == KYR_UPNP_OK && !reader.IsComplete())
        result = reader.Finish();
    if (reader.Body().size() > maxBody)
        abort();
    if (result == KYR_UPNP_OK && !reader.IsComplete())
        abort();
    return 0;
}
