// Fuzz target: the receive-side reader fed in chunks of any size, with block limits, skips, XOR
// decoding, peeks and serializer reads in any order. Checks the reader's own bookkeeping: available
// bytes never go negative and a successful read consumes exactly what it asked for.

#include <cstdlib>

#include "fuzz/KyrFuzzInput.h"
#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CKyrFuzzInput input(data, size);
    CKyrSerMemReaderDynamic reader(input.Byte() & 1);
    CKyrSerializerPacked s(&reader, nullptr, 4096, 64, true, false);
    s.SetFullRange32(true);
    s.SetFullRange64(true);
    uint8_t buffer[256];
    bool limitSet = false;
    while (!input.Empty()) {
        const uint8_t op = input.Byte();
        const int amount = input.Byte();
        const int before = reader.GetAvailableSize();
        switch (op % 10) {
        case 0:
        case 1: {
            size_t count = static_cast<size_t>(amount);
            const uint8_t* bytes = input.Take(count);
            reader.AddData(bytes, static_cast<int>(count));
            break;
        }
        case 2:
            if (limitSet)
                reader.ResetBlockLimit();
            reader.SetBlockLimit(amount);
            limitSet = true;
            break;
        case 3:
            if (limitSet) {
                reader.ResetBlockLimit();
                limitSet = false;
            }
            break;
        case 4:
            if (limitSet) {
                reader.SkipToBlockEnd();
                limitSet = reader.IsSkipPending();
            }
            break;
        case 5:
            if (limitSet && !reader.IsSkipPending())
                reader.XorDecodeBlock(static_cast<uint8_t>(amount));
            break;
        case 6:
            if (amount > 0 && reader.Read(buffer, amount) && reader.GetAvailableSize() != before - amount)
                abort();
            break;
        case 7:
            if (amount > 0 && reader.Peek(buffer, amount) && reader.GetAvailableSize() != before)
                abort();
            break;
        case 8: {
            std::wstring text;
            int64_t value = 0;
            (void)(s.Serialize(value) && s.Serialize(text));
            break;
        }
        default: {
            std::vector<int> values;
            (void)s.SerializeVector(values);
            break;
        }
        }
        if (reader.GetAvailableSize() < 0)
            abort();
    }
    return 0;
}
