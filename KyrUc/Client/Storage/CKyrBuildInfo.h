#pragma once
// CKyrBuildInfo: the description of one build of the installation, read from
// "KyrTools\KyrBuildInfo.dat" or from the update server's BuildInfo reply: block and transfer-unit
// sizes, the applications with their files (size and one SHA-1 per block), and the files and
// folders that the clean-up spares. Two variants share the format: plain ("KBIU") and signed
// ("KBIS", an RSA signature over everything before it).
//
// Wire and file format (integers packed, both ranges full; strings are a count and UTF-8 bytes):
//   magic (4 bytes) | reserved (4 bytes, 0) | hashed block size | transfer-unit size |
//   applications: count, each { id | files: count, each { path | size (64-bit) | hashes } } |
//   kept files: count, paths | kept folders: count, paths | [signed: signature (count, bytes)]
// A file's hashes are 20 raw bytes per block, without a count: the reader derives it from the size.
//
// Made empty, filled once by Load, LoadSigned, Unpack or UnpackSigned (or built and packed by a
// publisher), then shared read-only through CKyrSmartPtr between the storage, the handlers and the
// peer code; any thread may read a filled object. An object whose parse failed is dropped.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "KyrUc/Client/IKyrUpdClientBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrBuildInfoUpdatingApp.h"
#include "KyrUc/Client/Storage/CKyrBuildInfoUpdatingFile.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrBuildInfoSerializer;

// The number of blocks of blockSize bytes that cover size bytes (rounded up; 0 for an empty file);
// -1 when the size is negative, the block size is not positive or the count does not fit an int.
int KyrCalcBlockCount(int64_t size, int blockSize);

class CKyrBuildInfo : public IKyrUpdClientBuildInfo
{
public:
    static constexpr int HASH_SIZE_BYTES = 20;
    // A transfer unit travels in one RPC byte vector, which holds at most this much.
    static constexpr int MAX_TRANSFER_UNIT_SIZE = 1048576;
    // Transfer units per block; real builds use a few dozen. Bounds the per-block bookkeeping.
    static constexpr int MAX_UNITS_PER_BLOCK = 65536;
    // Bytes per hashed block. A block's units are held in memory until the block is complete, so
    // this bounds what each requested block may take; the publishing side makes no larger block.
    static constexpr int MAX_HASHED_BLOCK_SIZE = 4194304;
    // An RPC byte vector, and so the BuildInfo call, holds at most this much: no build information
    // that came from a server is larger, and an installed file that is, is not read.
    static constexpr int MAX_IMAGE_SIZE = 1048576;
    // Relative to the install folder.
    static const wchar_t* const FILE_PATH;
    // The install folder's lock file (KyrUpdLockFolder), relative to the install folder.
    static const wchar_t* const LOCK_FILE_PATH;

    typedef CKyrBuildInfoUpdatingApp::TFileList TFileList;
    typedef std::list<CKyrSmartPtr<CKyrBuildInfoUpdatingApp>> TAppList;

    struct SPackedInfo
    {
        // The object was filled from bytes.
        bool m_isPacked = false;
        bool m_isSigned = false;
        // The bytes exactly as loaded or received.
        std::vector<char> m_data;
        // SHA-1 of the bytes (of the signed part only, for the signed variant).
        std::vector<char> m_hash;
    };

    // Reads or writes header, applications and both path lists (everything but the signature) with
    // the magic of the variant. Reading checks the header and every path, size and count.
    static bool Serialize(CKyrBuildInfoSerializer& serializer, CKyrBuildInfo& buildInfo, bool signedVariant);

    // Parse bytes of the plain or the signed variant into this (empty) object. The signed variant's
    // signature must verify with the public-key blob (CryptoAPI PUBLICKEYBLOB of an RSA key); when it
    // fails, refusal (when given) says why in words: the bytes do not read, the key does not read,
    // or the signature does not match the key.
    bool Unpack(const std::vector<char>& _buildInfo);
    bool UnpackSigned(const std::vector<char>& _buildInfo, const std::vector<char>& publicKeyBlob,
                      std::string* refusal = nullptr);
    // The hash of the parsed bytes (what the update server is asked about); false unless filled from
    // bytes.
    bool GetHash(std::vector<char>& hash) override;

    // The file under the environment's root folder: write (folder created, open retried while the
    // file is locked), read whole, read and parse.
    static bool Save(const std::vector<char>& _buildInfo);
    static bool LoadFile(std::vector<char>& _buildInfo);
    bool Load() override;
    bool LoadSigned(const std::vector<char>& publicKeyBlob) override;

    // The refusal of a block size above MAX_HASHED_BLOCK_SIZE in the words that the reader logs and
    // a publisher reports; empty for an allowed size.
    static std::string BlockSizeRefusal(int blockSize);

    // Lookups; paths compare without regard to letter case, '/' read as '\'.
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> FindApp(int appId) const;
    // The files of the applications in the given order, each path once (exact comparison); an id
    // without an application fails with a KyrAssert.
    bool GetFilesOfApps(const std::vector<int>& appIds, TFileList& files) const;
    bool FindFile(const std::wstring& path) const;
    // The build-information file itself, the install folder's lock file or an entry of the kept-file
    // list.
    bool IsKeptFile(const std::wstring& path) const;
    bool IsKeptFolder(const std::wstring& path) const;

    // Blocks of a file of this build's block size; -1 as KyrCalcBlockCount.
    int CalcBlockCount(int64_t size) const { return KyrCalcBlockCount(size, m_hashedBlockSize); }

    // Publishing side. Pack writes the format above without a signature; a signed build is packed
    // with signedVariant, signed over all its bytes (PKCS#1 v1.5 of the bare SHA-1, little-endian)
    // and completed with AppendSignature.
    bool Pack(bool signedVariant, std::vector<char>& out);
    static bool AppendSignature(std::vector<char>& packed, const std::vector<char>& signature);
    // The application with the id, added at the end when absent.
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> AddApp(int appId);
    // The block hashes of content of this build's block size.
    bool HashBlocks(const void* data, int64_t size, std::vector<char>& hashes) const;

    // A relative path that stays inside the install folder: not empty; no leading separator (so no
    // root or UNC prefix), no ':' (so no drive or stream), no control character; no empty component
    // and none made only of dots and blanks ("." and ".." and what Windows reads as them).
    static bool IsValidPath(const std::wstring& path);

    // Set while reading or building; read-only afterwards.
    int m_hashedBlockSize = 0;
    int m_transferUnitSize = 0;
    SPackedInfo m_packedInfo;
    TAppList m_apps;
    std::list<std::wstring> m_keptFiles;
    std::list<std::wstring> m_keptFolders;

private:
    bool SerializeHeader(CKyrBuildInfoSerializer& serializer, bool signedVariant);
    static bool SerializePathList(CKyrBuildInfoSerializer& serializer, std::list<std::wstring>& paths);
    static std::wstring GetFullPath();
    void Clear();
};
