#pragma once
// CKyrCrProv: owner of one crypto provider context (a temporary one: no key container, nothing
// persisted). Hashes and keys are made from it and must not outlive it. Created by value or through
// CKyrSmartPtr; not copyable. No lock: a provider used only for random bytes may be shared by
// threads, otherwise one thread at a time.

#include "Platform/KyrCryptApi.h"
#include "Utils/CKyrRefTarget.h"

class CKyrCrProv : public CKyrRefTarget
{
public:
    CKyrCrProv() = default;
    // Releases the context; a failure is a warning.
    ~CKyrCrProv() override;
    CKyrCrProv(const CKyrCrProv&) = delete;
    CKyrCrProv& operator=(const CKyrCrProv&) = delete;

    // Acquires a context; aes selects the provider type that makes AES keys. False (logged) when a
    // context is already held or the system refuses.
    [[nodiscard]] bool Acquire(bool aes);
    HCRYPTPROV GetHandle() const { return m_cryptProv; }

private:
    HCRYPTPROV m_cryptProv = nullptr;
};
