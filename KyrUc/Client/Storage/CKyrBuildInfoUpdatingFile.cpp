/*
 * Reads and writes one file entry of a build, whose hash table carries no length of its own. The
 * block size in the build information, reached through the serializer's context object, turns the
 * file size into a block count and so into the table's length. The block size must therefore be
 * read or set before a file entry is handled.
 */
#include "KyrUc/Client/Storage/CKyrBuildInfoUpdatingFile.h"

#include <climits>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrBuildInfoSerializer.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

CKyrBuildInfoUpdatingFile::CKyrBuildInfoUpdatingFile(const std::wstring& path, int64_t size, std::vector<char> hashes)
    : m_path(path), m_size(size), m_hashes(std::move(hashes))
{
}

bool CKyrBuildInfoUpdatingFile::Serialize(CKyrBuildInfoSerializer& serializer)
{
    CKyrBuildInfo* buildInfo = static_cast<CKyrBuildInfo*>(serializer.GetContextObject("CKyrBuildInfo"));
    if (buildInfo == nullptr) {
        KyrAssert(false);
        return false;
    }
    if (serializer.IsReading()) {
        std::string path;
        if (!serializer.Serialize(path))
            return false;
        // Separators are unified before the check, so the check and later users of the path see
        // the same text.
        m_path = CKyrStrConversion::SlashesToBackslashes(CKyrStrConversion::Utf8ToWide(path));
        if (!CKyrBuildInfo::IsValidPath(m_path)) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Invalid file path. path: %ls",
                        KyrLogText(m_path, KYR_LOG_PATH_BYTES).c_str());
            return false;
        }
        if (!serializer.Serialize(m_size))
            return false;
        int numBlocks = buildInfo->CalcBlockCount(m_size);
        // A count of -1 covers a negative size as well as too many blocks. The second test keeps
        // the product below within an int: 2147483647 / 20 allows 107374182 blocks.
        if (numBlocks < 0 || numBlocks > INT_MAX / CKyrBuildInfo::HASH_SIZE_BYTES) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Invalid file size. path: %ls, size: %lld",
                        KyrLogText(m_path, KYR_LOG_PATH_BYTES).c_str(),
                        static_cast<long long>(m_size));
            return false;
        }
        int hashBytes = numBlocks * CKyrBuildInfo::HASH_SIZE_BYTES;
        m_hashes.clear();
        if (hashBytes == 0)
            return true;
        // The block count comes from the input: nothing is allocated for hashes the bytes left
        // cannot hold.
        if (hashBytes > serializer.GetSourceAvailableSize()) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT,
                        "Block hashes exceed the data left. path: %ls, hash bytes: %i, available: %i", KyrLogText(m_path, KYR_LOG_PATH_BYTES).c_str(),
                        hashBytes, serializer.GetSourceAvailableSize());
            return false;
        }
        m_hashes.resize(static_cast<size_t>(hashBytes));
        return serializer.SerializeBytes(m_hashes.data(), hashBytes);
    }

    std::string path = CKyrStrConversion::WideToUtf8(m_path);
    if (!serializer.Serialize(path) || !serializer.Serialize(m_size))
        return false;
    int numBlocks = buildInfo->CalcBlockCount(m_size);
    // A table of the wrong length would shift everything that a reader takes after it. With
    // 1048576-byte blocks a file of 2500000 bytes has 3 blocks and needs 60 hash bytes. Path and
    // size are already written when this fails, so the output is incomplete and has to be dropped.
    if (numBlocks < 0 || static_cast<int64_t>(m_hashes.size()) != int64_t(numBlocks) * CKyrBuildInfo::HASH_SIZE_BYTES) {
        KyrAssert(numBlocks >= 0 && (int64_t)m_hashes.size() == int64_t(numBlocks) * CKyrBuildInfo::HASH_SIZE_BYTES);
        return false;
    }
    if (m_hashes.empty())
        return true;
    return serializer.SerializeBytes(m_hashes.data(), static_cast<int>(m_hashes.size()));
}
