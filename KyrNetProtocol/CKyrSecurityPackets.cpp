/*
 * Builds the login body and reads the login reply, MAC-protected and update-list packets that
 * answer it. Each reader checks the body size, parses through a reader limited to the bytes at
 * hand, compares a hash or verifies a signature, and moves results into the caller's outputs only
 * at the end. A failed read goes through Refuse, which marks the socket, and leaves those outputs
 * as they were. The two error packets share ReadMacBody, and an update list is inflated only after
 * its signature verifies. Keys, sockets and buffers belong to the caller.
 */
#include "KyrNetProtocol/CKyrSecurityPackets.h"

#include <cstring>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/KyrUnzip.h"
#include "Platform/KyrCryptApi.h"
#include "Platform/KyrLastError.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrRandom.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"

namespace {

// A reader over a whole buffer, limited to it so that running out is bad input (one line), not a
// programming error.
class CBoundedReader : public CKyrSerMemReaderStatic
{
public:
    CBoundedReader(const void* data, int size) : CKyrSerMemReaderStatic(data, size) { SetBlockLimit(size); }
    // The limit counts down as bytes are consumed, so the full size minus Left() is the current
    // read offset. ReadUpdGetReply relies on this to find where the signed part starts.
    int Left() { return GetBlockLimit(); }
};

// Returns false when there is no environment or generator, so a caller must not use the buffer
// unless this succeeded.
bool RandomBytes(char* buffer, int size)
{
    IKyrEnv* env = KyrEnv();
    IKyrRandom* random = env != nullptr ? env->GetRandom() : nullptr;
    if (random == nullptr) {
        KyrAssert(random != NULL);
        return false;
    }
    return random->GenRandom(reinterpret_cast<unsigned char*>(buffer), size);
}

} // namespace

// Unlike CSerializerRouter, which keeps 32-bit integers in the limited form, both widths use the
// full range here. The two serializers are not interchangeable: data must be read with the form it
// was written in.
CKyrSecurityPackets::CSerializerUpdItem::CSerializerUpdItem(ISource* source, IDestination* destination, bool warn)
    : CKyrSerializerPacked(source, destination, MAX_ITEMS_FUNDAMENTAL, MAX_ITEMS_DERIVED, true, warn)
{
    SetFullRange32(true);
    SetFullRange64(true);
}

// Always returns false, so that a reader can mark the socket and fail in one return statement.
bool CKyrSecurityPackets::Refuse(IKyrSocketContextForPackets& socket)
{
    socket.SetProtocolIsCorrupted();
    return false;
}

// Appends random bytes up to a multiple of 16. The padding length is not stored anywhere, so the
// receiving side has to know or parse where the real data ends. If the generator fails, the buffer
// stays enlarged and must be discarded.
bool CKyrSecurityPackets::PadToBlock(std::vector<char>& buffer)
{
    // For a 20-byte hash: 20 % 16 = 4, 16 - 4 = 12, giving 32 bytes. For 32 bytes the inner result
    // is 16, and the outer modulo turns it into 0, so no needless block is added.
    const size_t padding = (16 - buffer.size() % 16) % 16;
    if (padding == 0)
        return true;
    const size_t start = buffer.size();
    buffer.resize(start + padding);
    return RandomBytes(buffer.data() + start, static_cast<int>(padding));
}

// The bytes come from the crypto provider, not from the environment's generator. The vector is
// resized before the call, so after a failure it has the right size but no usable content.
bool CKyrSecurityPackets::FillChallenge(const CKyrCrProv& provider, std::vector<char>& challenge)
{
    challenge.resize(CKyrRawPacket::AUTH_RANDOM_CHALLENGE_SIZE);
    if (!KyrCryptGenRandom(provider.GetHandle(), static_cast<DWORD>(challenge.size()),
                           reinterpret_cast<uint8_t*>(challenge.data()))) {
        // The error code is taken before logging and put back afterwards, because the log call may
        // change the thread's last error that the caller wants to read.
        const DWORD error = KyrGetLastError();
        KYR_LOG(KYR_LOG_ERROR, "CryptGenRandom() has failed, error: %i", static_cast<int>(error));
        KyrSetLastError(error);
        return false;
    }
    return true;
}

// Proves knowledge of the secret by hashing the peer's challenge and encrypting the hash. The body
// is the plain IV followed by the proof, which is a 20-byte hash padded to 32 bytes. With an empty
// secret the proof goes out unencrypted and the key is not touched. The body is assigned last, so
// a failure leaves it unchanged.
bool CKyrSecurityPackets::WriteAuthLogin(const std::vector<char>& secret, const CKyrCrProv& provider, CKyrCrKey& key,
                                         const std::vector<char>& _random, std::vector<char>& body)
{
    char iv[IV_SIZE];
    if (!RandomBytes(iv, IV_SIZE))
        return false;
    if ((int)_random.size() != CKyrRawPacket::AUTH_RANDOM_CHALLENGE_SIZE) {
        KyrAssert((int)_random.size() == CKyrRawPacket::AUTH_RANDOM_CHALLENGE_SIZE);
        return false;
    }
    std::vector<char> proof;
    if (!CKyrCrHash::Calculate(provider, _random.data(), static_cast<int>(_random.size()), proof))
        return false;
    // Padding has to come before encryption, since Encrypt works in place on exactly the bytes it
    // is given.
    if (!PadToBlock(proof))
        return false;
    if (!secret.empty()) {
        // The order matters: the IV is set on a key that must already be derived, and both must be
        // in place before Encrypt.
        if (!key.Derive(provider, secret.data(), static_cast<int>(secret.size())) || !key.SetIV(iv) ||
            !key.Encrypt(proof.data(), static_cast<int>(proof.size())))
            return false;
    }
    body.assign(iv, iv + IV_SIZE);
    body.insert(body.end(), proof.begin(), proof.end());
    return true;
}

// The size must match exactly, because an IV and a padded hash leave nothing variable in this
// body.
bool CKyrSecurityPackets::CheckAuthLogin(IKyrSocketContextForPackets& socket, const std::vector<char>& body)
{
    if (static_cast<int>(body.size()) == AUTH_LOGIN_SIZE)
        return true;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid AuthLogin packet is received, size: %i, socket: %s",
                static_cast<int>(body.size()), socket.GetLogName().c_str());
    return Refuse(socket);
}

// Something must follow the fixed part, and the total must be whole 16-byte blocks.
// ReadAuthLoginReply depends on this for its fixed offsets and for decrypting in place.
bool CKyrSecurityPackets::CheckAuthLoginReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body)
{
    if (static_cast<int>(body.size()) > AUTH_LOGIN_REPLY_FIXED_SIZE && body.size() % 16 == 0)
        return true;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid AuthLoginReply packet is received, size: %i, socket: %s",
                static_cast<int>(body.size()), socket.GetLogName().c_str());
    return Refuse(socket);
}

// Strictly greater, so at least one payload byte follows the MAC block and ReadMacBody can split
// the body without further checks.
bool CKyrSecurityPackets::CheckMac(IKyrSocketContextForPackets& socket, const std::vector<char>& body)
{
    if (static_cast<int>(body.size()) > MAC_BLOCK_SIZE)
        return true;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid MAC packet is received, size: %i, socket: %s",
                static_cast<int>(body.size()), socket.GetLogName().c_str());
    return Refuse(socket);
}

// Only a lower bound; ReadUpdGetReply finds the inner lengths while parsing.
bool CKyrSecurityPackets::CheckUpdGetReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body)
{
    if (static_cast<int>(body.size()) >= MIN_UPD_GET_REPLY_SIZE)
        return true;
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid UpdGetReply packet is received, size: %i, socket: %s",
                static_cast<int>(body.size()), socket.GetLogName().c_str());
    return Refuse(socket);
}

// The body holds a 20-byte hash of our challenge, a 16-byte value, a second value up to the end of
// the fixed part, then the serialized fields and padding. Decryption happens inside the caller's
// body, so the same body must not be passed in twice.
bool CKyrSecurityPackets::ReadAuthLoginReply(IKyrSocketContextForPackets& socket, std::vector<char>& body,
                                             const CKyrCrProv& provider, CKyrCrKey& key,
                                             const std::vector<char>& challenge, SLoginReply& reply)
{
    if (!CheckAuthLoginReply(socket, body))
        return false;
    const int size = static_cast<int>(body.size());
    // A key without a handle means that no encryption was set up, as after WriteAuthLogin with an
    // empty secret; the body is then read as it is.
    if (key.GetHandle() != nullptr && !key.Decrypt(body.data(), size)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Failed to decrypt AuthLoginReply, size: %i, socket: %s", size,
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }

    SLoginReply read;
    read.m_value1.assign(body.begin() + 20, body.begin() + 36);
    read.m_value2.assign(body.begin() + 36, body.begin() + AUTH_LOGIN_REPLY_FIXED_SIZE);
    CBoundedReader reader(body.data() + AUTH_LOGIN_REPLY_FIXED_SIZE, size - AUTH_LOGIN_REPLY_FIXED_SIZE);
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr, true);
    // The order of these calls is the order of the fields in the packet; changing it breaks
    // reading.
    if (!serializer.Serialize(read.m_sessionId) || !serializer.Serialize(read.m_usPort) ||
        !serializer.Serialize(read.m_usHost) || !serializer.Serialize(read.m_bytes) ||
        !KyrSerializeListRecords(read.m_list, serializer)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid AuthLoginReply is received, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    if (read.m_usPort < 1 || read.m_usPort > 65535) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid AuthLoginReply is received, port: %i, socket: %s",
                    read.m_usPort, socket.GetLogName().c_str());
        return Refuse(socket);
    }
    // Padding to 16 bytes leaves 0 to 15 bytes unread. Content ending 4 bytes into a block leaves
    // 12, which passes; 28 would mean an extra block that no field accounts for.
    if (reader.Left() >= 16) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid AuthLoginReply is received, padding size: %i, socket: %s",
                    reader.Left(), socket.GetLogName().c_str());
        return Refuse(socket);
    }
    if ((int)challenge.size() != CKyrRawPacket::AUTH_RANDOM_CHALLENGE_SIZE) {
        KyrAssert((int)challenge.size() == CKyrRawPacket::AUTH_RANDOM_CHALLENGE_SIZE);
        return Refuse(socket);
    }
    std::vector<char> expected;
    if (!CKyrCrHash::Calculate(provider, challenge.data(), static_cast<int>(challenge.size()), expected))
        return Refuse(socket);
    // The size is tested first so that memcmp cannot run past a shorter hash. A match ties the
    // reply to the challenge given here, so a reply made for another challenge is refused.
    if (expected.size() != 20 || memcmp(expected.data(), body.data(), 20) != 0) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_ROUTER, "Invalid hash is received in AuthLoginReply, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    reply = std::move(read);
    return true;
}

// Splits the body into the MAC block and the payload, and returns the payload only if the hash
// matches. The key applies to the MAC block alone; the payload is not encrypted. Working on copies
// keeps the caller's body intact.
bool CKyrSecurityPackets::ReadMacBody(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                      const CKyrCrProv& provider, CKyrCrKey* key, const std::vector<char>& macSecret,
                                      std::vector<char>& payload)
{
    if (!CheckMac(socket, body))
        return false;
    std::vector<char> mac(body.begin(), body.begin() + MAC_BLOCK_SIZE);
    std::vector<char> data(body.begin() + MAC_BLOCK_SIZE, body.end());
    if (key != nullptr && key->GetHandle() != nullptr && !key->Decrypt(mac.data(), MAC_BLOCK_SIZE))
        return Refuse(socket);
    CKyrCrHash hash;
    std::vector<char> expected;
    // The secret is hashed before the data, and the sender must use the same order or the values
    // differ. An empty secret is skipped, leaving a hash of the data alone.
    if (!hash.Create(provider) || (!macSecret.empty() && !hash.HashData(macSecret.data(), static_cast<int>(macSecret.size()))) ||
        !hash.HashData(data.data(), static_cast<int>(data.size())) || !hash.GetValue(expected))
        return Refuse(socket);
    // Only the first 20 bytes of the block are the hash; the rest of it is not compared.
    if (expected.size() != 20 || memcmp(expected.data(), mac.data(), 20) != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid hash is received in MAC packet, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    payload = std::move(data);
    return true;
}

// Reads port, host and bytes, in that order, from a payload whose hash has already matched. The
// three outputs are set together, after the last check.
bool CKyrSecurityPackets::ReadAuthErrorUs(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                          const CKyrCrProv& provider, CKyrCrKey* key,
                                          const std::vector<char>& macSecret, std::string& host, int& port,
                                          std::vector<char>& bytes)
{
    std::vector<char> payload;
    if (!ReadMacBody(socket, body, provider, key, macSecret, payload))
        return false;
    CBoundedReader reader(payload.data(), static_cast<int>(payload.size()));
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr, true);
    int readPort = 0;
    std::string readHost;
    std::vector<char> readBytes;
    if (!serializer.Serialize(readPort) || !serializer.Serialize(readHost) || !serializer.Serialize(readBytes)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid ErrorUs packet is received, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    // The payload carries no padding, unlike the login reply, so a single leftover byte is
    // refused.
    if (reader.Left() != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid ErrorUs packet is received, unparsed size: %i, socket: %s",
                    reader.Left(), socket.GetLogName().c_str());
        return Refuse(socket);
    }
    if (readPort < 1 || readPort > 65535) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid ErrorUs packet is received, port: %i, socket: %s",
                    readPort, socket.GetLogName().c_str());
        return Refuse(socket);
    }
    host = std::move(readHost);
    port = readPort;
    bytes = std::move(readBytes);
    return true;
}

bool CKyrSecurityPackets::ReadAuthErrorBanned(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                              const CKyrCrProv& provider, CKyrCrKey* key,
                                              const std::vector<char>& macSecret,
                                              std::vector<SKyrSecurityListRecord>& list)
{
    std::vector<char> payload;
    if (!ReadMacBody(socket, body, provider, key, macSecret, payload))
        return false;
    CBoundedReader reader(payload.data(), static_cast<int>(payload.size()));
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr, true);
    std::vector<SKyrSecurityListRecord> read;
    // The result is kept instead of returning at once, so one log line serves both a failed parse
    // and leftover bytes.
    const bool parsed = KyrSerializeListRecords(read, serializer);
    if (!parsed || reader.Left() != 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER,
                    "Invalid ErrorBanned packet is received, unparsed size: %i, socket: %s", reader.Left(),
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    list = std::move(read);
    return true;
}

// The body is a signature followed by the signed part, which holds the uncompressed size and the
// zipped list. Both are covered by the signature, so neither can be changed without failing the
// check.
bool CKyrSecurityPackets::ReadUpdGetReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                          const CKyrCrProv& provider, const std::vector<char>& publicKey,
                                          TUpdateList& items)
{
    if (!CheckUpdGetReply(socket, body))
        return false;
    const int size = static_cast<int>(body.size());
    CBoundedReader reader(body.data(), size);
    CSerializerUpdItem serializer(&reader, nullptr, true);
    std::vector<char> signature;
    if (!serializer.Serialize(signature))
        return Refuse(socket);
    // Must be taken right after the signature is read, before the next Serialize moves the reader.
    // With a 1000-byte body and 740 bytes left, the signed part starts at offset 260 and is 740
    // bytes long.
    const int signedOffset = size - reader.Left();
    const int signedSize = reader.Left();
    if (signature.empty() || signedSize == 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid packet is received");
        return Refuse(socket);
    }
    int unzippedSize = 0;
    std::vector<char> zipped;
    if (!serializer.Serialize(unzippedSize) || !serializer.Serialize(zipped))
        return Refuse(socket);
    if (zipped.empty()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid packet is received");
        return Refuse(socket);
    }

    // Only a signature that verifies lets the list through; a key that cannot be imported or a hash
    // that cannot be made refuses it as well.
    CKyrCrKey key;
    CKyrCrHash hash;
    if (publicKey.empty() || !key.Import(provider, publicKey) || !hash.Create(provider) ||
        !hash.HashData(body.data() + signedOffset, signedSize)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Cannot check the signature of UpdGetReply, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    if (!hash.VerifySignature(signature, key)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid signature is received in UpdGetReply, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    // Called last, so the decompressor sees only data whose signature has verified.
    return InflateUpdateList(socket, zipped.data(), static_cast<int>(zipped.size()), unzippedSize, items);
}

// Inflates the zipped list and parses it as a count followed by that many items. A successful call
// replaces the caller's list as a whole; a failed one leaves it alone.
bool CKyrSecurityPackets::InflateUpdateList(IKyrSocketContextForPackets& socket, const void* zipData, int zipSize,
                                            int _unzippedSize, TUpdateList& items)
{
    if (zipSize <= 0 || _unzippedSize <= 0) {
        KyrAssert(zipSize > 0);
        KyrAssert(_unzippedSize > 0);
        return Refuse(socket);
    }
    std::vector<char> unzipped;
    // The announced size is also the cap on the output, so the data cannot inflate beyond what the
    // header declared.
    const int res = KyrUncompressBounded(zipData, zipSize, _unzippedSize, unzipped);
    if (res != 0) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_ROUTER, "Failed to decompress data, res: %i, comprSize: %i, uncomprSize: %i",
                    res, zipSize, _unzippedSize);
        return Refuse(socket);
    }
    // Catches output shorter than announced, which the cap alone would let through.
    if (static_cast<int>(unzipped.size()) != _unzippedSize) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Unexpected size of decompressed data, inHeader: %i, fromDecompr: %i",
                    _unzippedSize, static_cast<int>(unzipped.size()));
        return Refuse(socket);
    }
    CBoundedReader reader(unzipped.data(), static_cast<int>(unzipped.size()));
    CSerializerUpdItem serializer(&reader, nullptr, true);
    TUpdateList read;
    int count = 0;
    bool parsed = serializer.Serialize(count);
    // The count is checked before the loop, so a negative or huge number creates no items. Zero is
    // accepted and gives an empty list.
    if (parsed && (count < 0 || count > CSerializerUpdItem::MAX_ITEMS_DERIVED)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_STORAGE,
                    "Number of items in %s exceeded the limit, items: %i, limit: %i, type: %s", "list", count,
                    CSerializerUpdItem::MAX_ITEMS_DERIVED, "CKyrSecurityPackets::CUpdateItem");
        parsed = false;
    }
    // The loop stops at the first item that fails to parse. That item is still added, but only to
    // the local list, which is then dropped.
    for (int i = 0; parsed && i < count; ++i) {
        CKyrSmartPtr<CUpdateItem> item = CUpdateItem::Create();
        parsed = item->Serialize(serializer);
        read.push_back(item);
    }
    if (!parsed) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Invalid update list is received, socket: %s",
                    socket.GetLogName().c_str());
        return Refuse(socket);
    }
    items = std::move(read);
    return true;
}
