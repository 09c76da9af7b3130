#pragma once
// CKyrSecurityPackets: builds and checks the protected bodies of the login exchange and the old-client
// update: AuthLogin (client -> server), AuthLoginReply, the MAC-protected bodies of AuthErrorUs and
// AuthErrorBanned, and the signed, compressed update list of UpdGetReply.
//
//   AuthLogin       IV (16) | AES-128-CBC(SHA-1(challenge) + 12 random bytes) (32) = 48 bytes; plain
//                   when the secret is empty.
//   AuthLoginReply  decrypted with the login key, whose CBC chain goes on from the AuthLogin body:
//                   SHA-1(challenge) (20) | value 1 (16) | value 2 (16) | session id, port, host,
//                   bytes, record list | fewer than 16 bytes of padding.
//   MAC body        MAC block (32; the first 20 are SHA-1(MAC secret + payload), decrypted first when
//                   a session key is given) | payload.
//   UpdGetReply     signature | uncompressed size | compressed list, the signature (RSA, PKCS#1 v1.5
//                   over the bare SHA-1, least significant byte first) covering everything after it.
//
// Static functions only, no state; they run on the thread that received the packet, or on the
// caller's for AuthLogin. Every refusal logs one line (event source ROUTER, the socket's log name) and
// marks the socket's protocol corrupted. Key material is never logged.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/SKyrSecurityListRecord.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/Crypt/CKyrCrKey.h"
#include "Utils/Crypt/CKyrCrProv.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

class CKyrSecurityPackets
{
public:
    static const int AUTH_LOGIN_SIZE = 48;
    static const int IV_SIZE = 16;
    static const int MAC_BLOCK_SIZE = 32;
    // Hash and the two 16-byte values in front of the reply's fields.
    static const int AUTH_LOGIN_REPLY_FIXED_SIZE = 52;
    static const int MIN_UPD_GET_REPLY_SIZE = 17;

    // One entry of the update list: a name and its bytes. Held through CKyrSmartPtr.
    class CUpdateItem : public CKyrRefTarget
    {
    public:
        static CKyrSmartPtr<CUpdateItem> Create() { return new CUpdateItem(); }
        bool Serialize(CKyrSerializer& serializer) { return serializer.Serialize(m_name) && serializer.Serialize(m_data); }

        std::string m_name;
        std::vector<char> m_data;
    };
    typedef std::list<CKyrSmartPtr<CUpdateItem>> TUpdateList;

    // The serializer of the update exchange: both integer widths in the full packed form, up to
    // 0x1E00000 elements per string or byte vector and 256 records per list.
    class CSerializerUpdItem : public CKyrSerializerPacked
    {
    public:
        static const int MAX_ITEMS_FUNDAMENTAL = 0x1E00000;
        static const int MAX_ITEMS_DERIVED = 256;
        CSerializerUpdItem(ISource* source, IDestination* destination, bool warn = false);
    };

    // What a good AuthLoginReply yields.
    struct SLoginReply
    {
        int64_t m_sessionId = 0;
        std::string m_usHost;
        int m_usPort = 0;
        std::vector<char> m_value1; // bytes 20-35 of the reply
        std::vector<char> m_value2; // bytes 36-51
        std::vector<char> m_bytes;  // the serialized byte vector
        std::vector<SKyrSecurityListRecord> m_list;
    };

    // The 20-byte login challenge from the provider's random source.
    static bool FillChallenge(const CKyrCrProv& provider, std::vector<char>& challenge);

    // Builds the AuthLogin body from the login secret (empty: the body stays plain), the server's
    // 20-byte challenge and an AES provider; derives the session key into key, which then decrypts
    // the reply.
    static bool WriteAuthLogin(const std::vector<char>& secret, const CKyrCrProv& provider, CKyrCrKey& key,
                               const std::vector<char>& challenge, std::vector<char>& body);

    // Shape checks the control-packet reader runs before the login step sees a body.
    static bool CheckAuthLogin(IKyrSocketContextForPackets& socket, const std::vector<char>& body);
    static bool CheckAuthLoginReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body);
    static bool CheckMac(IKyrSocketContextForPackets& socket, const std::vector<char>& body);
    static bool CheckUpdGetReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body);

    // Decrypts body in place with the login key (a key object without a key leaves it as it is, as
    // AuthLogin was sent plain then) and reads the reply; the challenge is the one sent in AuthHello.
    static bool ReadAuthLoginReply(IKyrSocketContextForPackets& socket, std::vector<char>& body,
                                   const CKyrCrProv& provider, CKyrCrKey& key, const std::vector<char>& challenge,
                                   SLoginReply& reply);

    // Checks a MAC-protected body and copies its payload out. key may be null or hold no key: the MAC
    // block is then taken as it stands.
    static bool ReadMacBody(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                            const CKyrCrProv& provider, CKyrCrKey* key, const std::vector<char>& macSecret,
                            std::vector<char>& payload);
    // AuthErrorUs: MAC body whose payload is port, host, bytes.
    static bool ReadAuthErrorUs(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                const CKyrCrProv& provider, CKyrCrKey* key, const std::vector<char>& macSecret,
                                std::string& host, int& port, std::vector<char>& bytes);
    // AuthErrorBanned: MAC body whose payload is a record list.
    static bool ReadAuthErrorBanned(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                    const CKyrCrProv& provider, CKyrCrKey* key, const std::vector<char>& macSecret,
                                    std::vector<SKyrSecurityListRecord>& list);

    // Verifies the update list against the update server's public key blob, inflates and reads it.
    static bool ReadUpdGetReply(IKyrSocketContextForPackets& socket, const std::vector<char>& body,
                                const CKyrCrProv& provider, const std::vector<char>& publicKey, TUpdateList& items);
    // The part after the signature check: inflates zipSize bytes to exactly unzippedSize and reads
    // the list.
    static bool InflateUpdateList(IKyrSocketContextForPackets& socket, const void* zipData, int zipSize,
                                  int unzippedSize, TUpdateList& items);

    // Extends a buffer to the next multiple of 16 with bytes from the environment's random source.
    static bool PadToBlock(std::vector<char>& buffer);

private:
    static bool Refuse(IKyrSocketContextForPackets& socket);
};
