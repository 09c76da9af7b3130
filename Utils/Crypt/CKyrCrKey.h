#pragma once
// CKyrCrKey: owner of one key: an AES-128 session key derived from a secret (no salt, zero IV,
// never exported), or an imported RSA public key for signature checks. Encrypt and Decrypt work in
// place on whole 16-byte blocks without padding; the CBC chain carries over between calls until
// SetIV restarts it. Created by value or through CKyrSmartPtr; not copyable; must not outlive its
// provider. One thread at a time.

#include <vector>

#include "Platform/KyrCryptApi.h"
#include "Utils/CKyrRefTarget.h"

class CKyrCrProv;

class CKyrCrKey : public CKyrRefTarget
{
public:
    CKyrCrKey() = default;
    // Destroys the key; a failure is a warning.
    ~CKyrCrKey() override;
    CKyrCrKey(const CKyrCrKey&) = delete;
    CKyrCrKey& operator=(const CKyrCrKey&) = delete;

    // An AES-128 key from the SHA-1 of the secret; the provider must have been acquired for AES.
    [[nodiscard]] bool Derive(const CKyrCrProv& provider, const void* _secret, int _secretSize);
    // A key blob (an RSA PUBLICKEYBLOB) given by the caller.
    [[nodiscard]] bool Import(const CKyrCrProv& provider, const std::vector<char>& _exportedKey);
    [[nodiscard]] bool Encrypt(void* _data, int _dataSize);
    [[nodiscard]] bool Decrypt(void* _data, int _dataSize);
    // A 16-byte initialisation vector; restarts the chain.
    [[nodiscard]] bool SetIV(const void* _iv);

    HCRYPTKEY GetHandle() const { return m_key; }

private:
    HCRYPTKEY m_key = nullptr;
};
