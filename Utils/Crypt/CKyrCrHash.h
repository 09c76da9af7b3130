#pragma once
// CKyrCrHash: owner of one SHA-1 hash object. HashData adds data (successive calls hash the
// concatenation); GetValue finishes it and gives the 20-byte value; VerifySignature checks an RSA
// signature of the value. Created by value or through CKyrSmartPtr; not copyable; must not outlive
// its provider. One thread at a time (its state changes with every call).

#include <vector>

#include "Platform/KyrCryptApi.h"
#include "Utils/CKyrRefTarget.h"

class CKyrCrProv;
class CKyrCrKey;

class CKyrCrHash : public CKyrRefTarget
{
public:
    static const int HASH_SIZE = 20;

    CKyrCrHash() = default;
    // Destroys the hash; a failure is a warning.
    ~CKyrCrHash() override;
    CKyrCrHash(const CKyrCrHash&) = delete;
    CKyrCrHash& operator=(const CKyrCrHash&) = delete;

    [[nodiscard]] bool Create(const CKyrCrProv& provider);
    [[nodiscard]] bool HashData(const void* _data, int _dataSize);
    // The hash value; afterwards HashData fails.
    [[nodiscard]] bool GetValue(std::vector<char>& value);
    // Checks a signature of the bare hash value (PKCS#1 v1.5 without the algorithm identifier), its
    // bytes least significant first; a wrong signature is logged with the system's code and gives false.
    [[nodiscard]] bool VerifySignature(const std::vector<char>& signature, const CKyrCrKey& publicKey);

    // SHA-1 of one buffer through a temporary hash.
    [[nodiscard]] static bool Calculate(const CKyrCrProv& provider, const void* _data, int _dataSize,
                                        std::vector<char>& value);

    HCRYPTHASH GetHandle() const { return m_hash; }

private:
    HCRYPTHASH m_hash = nullptr;
};
