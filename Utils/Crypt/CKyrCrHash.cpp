/*
 * Wraps one system hash handle through the steps Create, HashData and then GetValue or
 * VerifySignature. The steps after Create refuse to run without a handle, and a failed system call
 * is logged and reported as false with the thread's error code kept. Calculate runs the whole
 * chain for one buffer.
 */
#include "Utils/Crypt/CKyrCrHash.h"

#include "Platform/KyrLastError.h"
#include "Utils/Crypt/CKyrCrKey.h"
#include "Utils/Crypt/CKyrCrProv.h"
#include "Utils/IKyrLog.h"

namespace {

// Logs a failed system call with the thread's error code and keeps the code for the caller.
bool LogFailure(int level, const char* format)
{
    // Read before logging, since logging may change the thread's error code, and put back
    // afterwards. The fixed false result lets callers log and return in one statement.
    DWORD error = KyrGetLastError();
    KYR_LOG(level, format, static_cast<int>(error));
    KyrSetLastError(error);
    return false;
}

} // namespace

CKyrCrHash::~CKyrCrHash()
{
    if (m_hash != NULL && !KyrCryptDestroyHash(m_hash))
        LogFailure(KYR_LOG_WARNING, "CryptDestroyHash() has failed, error: %i");
    m_hash = NULL;
}

bool CKyrCrHash::Create(const CKyrCrProv& provider)
{
    // A second Create is refused, because overwriting the handle would lose the hash it refers to.
    if (m_hash != NULL) {
        KyrAssert(m_hash == NULL);
        return false;
    }
    if (!KyrCryptCreateHash(provider.GetHandle(), CALG_SHA1, NULL, 0, &m_hash)) {
        // Keeps the destructor from destroying a handle that was never made.
        m_hash = NULL;
        return LogFailure(KYR_LOG_ERROR, "CryptCreateHash() has failed, error: %i");
    }
    return true;
}

bool CKyrCrHash::HashData(const void* _data, int _dataSize)
{
    if (m_hash == NULL) {
        KyrAssert(m_hash != NULL);
        return false;
    }
    // Empty input counts as a caller's error, so Calculate fails for it too.
    if (_data == NULL || _dataSize <= 0) {
        KyrAssert(_data != NULL && _dataSize > 0);
        return false;
    }
    if (!KyrCryptHashData(m_hash, static_cast<const uint8_t*>(_data), static_cast<DWORD>(_dataSize), 0))
        return LogFailure(KYR_LOG_ERROR, "CryptHashData() has failed, error: %i");
    return true;
}

bool CKyrCrHash::GetValue(std::vector<char>& value)
{
    if (m_hash == NULL) {
        KyrAssert(m_hash != NULL);
        return false;
    }
    DWORD hashSize = 0;
    // The first call has no buffer and asks for the size, 20 bytes for SHA-1; the second fills the
    // buffer.
    if (!KyrCryptGetHashParam(m_hash, HP_HASHVAL, nullptr, &hashSize, 0))
        return LogFailure(KYR_LOG_ERROR, "CryptGetHashParam() has failed, error: %i");
    if (hashSize == 0) {
        KyrAssert(hashSize != 0);
        return false;
    }
    value.resize(hashSize);
    if (!KyrCryptGetHashParam(m_hash, HP_HASHVAL, reinterpret_cast<uint8_t*>(value.data()), &hashSize, 0))
        return LogFailure(KYR_LOG_ERROR, "CryptGetHashParam() has failed, error: %i");
    value.resize(hashSize);
    return true;
}

bool CKyrCrHash::VerifySignature(const std::vector<char>& signature, const CKyrCrKey& publicKey)
{
    if (m_hash == NULL) {
        KyrAssert(m_hash != NULL);
        return false;
    }
    // Refused without a log line, before the system is called.
    if (signature.empty())
        return false;
    if (!KyrCryptVerifySignature(m_hash, reinterpret_cast<const uint8_t*>(signature.data()),
                                 static_cast<DWORD>(signature.size()), publicKey.GetHandle(), nullptr,
                                 CRYPT_NOHASHOID))
        return LogFailure(KYR_LOG_ERROR, "CryptVerifySignature() has failed, error: %i");
    return true;
}

bool CKyrCrHash::Calculate(const CKyrCrProv& provider, const void* _data, int _dataSize, std::vector<char>& value)
{
    CKyrCrHash hash;
    // The chain stops at the first failure; if Create or HashData fails, value is left untouched.
    return hash.Create(provider) && hash.HashData(_data, _dataSize) && hash.GetValue(value);
}
