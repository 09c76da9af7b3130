// Fuzz target: the readers of the protected login and update bodies. The first byte picks the reader.
// Login replies are read without a session key (as after an empty password); MAC bodies get a correct
// MAC made here, so their payload readers are reached; update lists are read as the bytes that
// follow a good signature, both as a raw zlib stream and as a list this target compresses.

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <zlib.h>

#include "KyrNetProtocol/CKyrSecurityPackets.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"

namespace {

const CKyrCrProv& Provider()
{
    static CKyrCrProv* provider = [] {
        CKyrCrProv* p = new CKyrCrProv();
        if (!p->Acquire(true))
            abort();
        return p;
    }();
    return *provider;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<char> input(data + 1, data + size);
    const std::vector<char> challenge(20, 'c');
    const std::vector<char> macSecret = {'s', 'e', 'c'};
    CKyrTestSocketContext socket(SOCKST_CONNECT);
    switch (data[0] % 6) {
    case 0: {
        std::vector<char> body = input;
        CKyrCrKey noKey;
        CKyrSecurityPackets::SLoginReply reply;
        if (CKyrSecurityPackets::ReadAuthLoginReply(socket, body, Provider(), noKey, challenge, reply) &&
            (reply.m_usPort < 1 || reply.m_usPort > 65535 || reply.m_value1.size() != 16))
            abort();
        break;
    }
    case 1:
    case 2: {
        // A correct MAC over the input as payload.
        std::vector<char> mac;
        CKyrCrHash hash;
        if (!hash.Create(Provider()) || !hash.HashData(macSecret.data(), static_cast<int>(macSecret.size())) ||
            (!input.empty() && !hash.HashData(input.data(), static_cast<int>(input.size()))) || !hash.GetValue(mac))
            abort();
        mac.resize(CKyrSecurityPackets::MAC_BLOCK_SIZE, 0);
        std::vector<char> body = mac;
        body.insert(body.end(), input.begin(), input.end());
        if (data[0] % 6 == 1) {
            std::string host;
            int port = 0;
            std::vector<char> bytes;
            if (CKyrSecurityPackets::ReadAuthErrorUs(socket, body, Provider(), nullptr, macSecret, host, port, bytes) &&
                (port < 1 || port > 65535))
                abort();
        } else {
            std::vector<SKyrSecurityListRecord> list;
            CKyrSecurityPackets::ReadAuthErrorBanned(socket, body, Provider(), nullptr, macSecret, list);
        }
        break;
    }
    case 3: {
        // Never signed by the key: the layout is read, the signature refused.
        static const std::vector<char> key = [] {
            // PUBLICKEYBLOB header and RSAPUBKEY (1024 bits, exponent 65537), then an odd modulus.
            static const char header[20] = {0x06, 0x02, 0x00, 0x00, 0x00, static_cast<char>(0xA4), 0x00, 0x00, 'R', 'S',
                                            'A',  '1',  0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
            std::vector<char> blob(sizeof(header) + 128, static_cast<char>(0xC5));
            std::copy(header, header + sizeof(header), blob.begin());
            return blob;
        }();
        CKyrSecurityPackets::TUpdateList items;
        if (CKyrSecurityPackets::ReadUpdGetReply(socket, input, Provider(), key, items))
            abort();
        break;
    }
    case 4: {
        if (input.size() < 4)
            break;
        const int announced = (static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8 |
                               static_cast<uint8_t>(input[2]) << 16) + 1;
        CKyrSecurityPackets::TUpdateList items;
        CKyrSecurityPackets::InflateUpdateList(socket, input.data() + 3, static_cast<int>(input.size() - 3), announced,
                                               items);
        break;
    }
    default: {
        if (input.empty())
            break;
        uLongf zipSize = compressBound(static_cast<uLong>(input.size()));
        std::vector<char> zipped(zipSize);
        if (compress(reinterpret_cast<Bytef*>(zipped.data()), &zipSize, reinterpret_cast<const Bytef*>(input.data()),
                     static_cast<uLong>(input.size())) != Z_OK)
            abort();
        CKyrSecurityPackets::TUpdateList items;
        CKyrSecurityPackets::InflateUpdateList(socket, zipped.data(), static_cast<int>(zipSize),
                                               static_cast<int>(input.size()), items);
        break;
    }
    }
    return 0;
}
