#pragma once
// The cryptographic service of the platform, shaped like the handle API the crypto wrappers expect:
// providers, SHA-1 hash objects, AES-128 keys derived from a hash (the documented derivation, zero IV,
// CBC chaining carried across calls, no padding), RSA public keys imported from a PUBLICKEYBLOB
// (little-endian modulus) for checks of little-endian PKCS#1 v1.5 signatures, and random bytes.
// Implemented over OpenSSL 3.
//
// Every call returns false on failure and sets the thread's last error (KyrGetLastError) to the
// code the failure has on Windows. Handles stay valid until destroyed; a stale or foreign handle is
// refused with ERROR_INVALID_HANDLE. A hash or key is used by one thread at a time; a provider may
// give random bytes to several threads at once.

#include <cstdint>

#include "Platform/KyrWinTypes.h"

// Opaque handles; null is "no handle".
struct KyrCryptHandle;
typedef KyrCryptHandle* HCRYPTPROV;
typedef KyrCryptHandle* HCRYPTHASH;
typedef KyrCryptHandle* HCRYPTKEY;
typedef unsigned int ALG_ID;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_AES_128 = 0x660E;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;
constexpr DWORD KP_IV = 1;
constexpr DWORD CRYPT_NOHASHOID = 1;
constexpr uint8_t PUBLICKEYBLOB = 6;
constexpr uint8_t CUR_BLOB_VERSION = 2;
constexpr uint32_t KYR_RSA1_MAGIC = 0x31415352; // "RSA1": an RSA public key

// CryptoAPI error codes.
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006u;
constexpr DWORD NTE_BAD_VER = 0x80090007u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
constexpr DWORD NTE_NO_MEMORY = 0x8009000Eu;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
constexpr DWORD NTE_FAIL = 0x80090020u;

// Only temporary contexts exist (container null, CRYPT_VERIFYCONTEXT); provType PROV_RSA_FULL or
// PROV_RSA_AES (the AES algorithms need the latter).
bool KyrCryptAcquireContext(HCRYPTPROV* prov, const char* container, const char* provider, DWORD provType, DWORD flags);
bool KyrCryptReleaseContext(HCRYPTPROV prov, DWORD flags);

// CALG_SHA1 only, without a key.
bool KyrCryptCreateHash(HCRYPTPROV prov, ALG_ID algId, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// Adds data; refused once the value has been taken.
bool KyrCryptHashData(HCRYPTHASH hash, const uint8_t* data, DWORD length, DWORD flags);
// HP_HASHVAL finishes the hash; with data null only *length is set. HP_HASHSIZE and HP_ALGID give a DWORD.
bool KyrCryptGetHashParam(HCRYPTHASH hash, DWORD param, uint8_t* data, DWORD* length, DWORD flags);
bool KyrCryptDestroyHash(HCRYPTHASH hash);

// An AES-128 key from a finished SHA-1 hash (finishing it when needed); flags may hold the key length
// 128 in their upper 16 bits. The key has a zero IV and cannot be exported.
bool KyrCryptDeriveKey(HCRYPTPROV prov, ALG_ID algId, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
// A PUBLICKEYBLOB of an RSA key (BLOBHEADER, RSAPUBKEY, little-endian modulus); importKey must be 0.
bool KyrCryptImportKey(HCRYPTPROV prov, const uint8_t* blob, DWORD blobLength, HCRYPTKEY importKey, DWORD flags,
                       HCRYPTKEY* key);
// CBC in place on whole blocks; the chain carries over to the next call until KP_IV is set again.
// final must be false (no padding is ever added).
bool KyrCryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, DWORD flags, uint8_t* data, DWORD* length,
                     DWORD bufferLength);
bool KyrCryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, DWORD flags, uint8_t* data, DWORD* length);
// KP_IV only: 16 bytes that restart the chain.
bool KyrCryptSetKeyParam(HCRYPTKEY key, DWORD param, const uint8_t* data, DWORD flags);
bool KyrCryptDestroyKey(HCRYPTKEY key);

// Checks a little-endian PKCS#1 v1.5 signature of the hash's value. With CRYPT_NOHASHOID the signed
// block is the bare digest, else the digest behind its algorithm identifier.
bool KyrCryptVerifySignature(HCRYPTHASH hash, const uint8_t* signature, DWORD signatureLength, HCRYPTKEY publicKey,
                             const char* description, DWORD flags);

bool KyrCryptGenRandom(HCRYPTPROV prov, DWORD length, uint8_t* buffer);
