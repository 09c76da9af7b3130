/*
 * Encrypts data with AES-256-GCM under a random key kept in a file of the current user, and opens
 * such blobs again. A blob is the magic, the user id, a random nonce, the ciphertext and a tag;
 * the first two are authenticated though not encrypted. Protecting creates the key file on first
 * use, while opening needs the existing one. Failures return false with the last error set.
 */
#include "Platform/KyrProtectData.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrCryptApi.h"
#include "Platform/Registry/KyrUserHome.h"
#include "Platform/KyrLastError.h"

namespace {

constexpr char kMagic[4] = {'K', 'D', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// This is 4 + 4 + 12 = 20 bytes before the ciphertext, so 5 bytes of data make a blob of 20 + 5 +
// 16 = 41.
constexpr size_t kHeaderSize = sizeof(kMagic) + 4 + kNonceSize;

std::string KeyFolder()
{
    if (const char* dir = getenv("KYR_DPAPI_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* config = getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
        return std::string(config) + "/kyr";
    const std::string home = KyrUserHome();
    return home.empty() ? std::string() : home + "/.config/kyr";
}

bool Fail(DWORD code)
{
    KyrSetLastError(code);
    return false;
}

// Creates each missing folder of the path with mode 0700.
bool MakeFolders(const std::string& path)
{
    // The search starts at 1 to step over the leading slash: "/home/u/.config" tries "/home",
    // "/home/u", then the whole path when find returns npos. Folders that exist keep their mode.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// Reads the key file; it must be a regular file of this user that nobody else can read.
bool ReadKey(const std::string& path, uint8_t* key, bool& missing)
{
    missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return Fail(missing ? NTE_BAD_KEY_STATE : KyrWin32FromErrno(errno));
    }
    struct stat info;
    // The checks use fstat on the open descriptor, so they hold for the very file that is read.
    // Mode 0600 passes; 0640 shares a bit with 077 and is refused.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
              (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(kKeySize);
    if (!ok) {
        close(fd);
        return Fail(ERROR_ACCESS_DENIED);
    }
    size_t done = 0;
    while (done < kKeySize) {
        ssize_t n = read(fd, key + done, kKeySize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return Fail(n < 0 ? KyrWin32FromErrno(errno) : NTE_BAD_KEY_STATE);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

// Writes a new key to a private temporary file and links it into place, so a concurrent first use
// in another process keeps whichever key was linked first.
bool CreateKey(const std::string& path)
{
    std::string folder = path.substr(0, path.rfind('/'));
    if (!MakeFolders(folder))
        return false;
    uint8_t key[kKeySize];
    if (RAND_bytes(key, kKeySize) != 1)
        return Fail(NTE_FAIL);
    // The temporary file sits beside the key because a hard link cannot cross file systems. link
    // fails on an existing name where rename would replace it, so EEXIST counts as success and the
    // caller reads the winner's key.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        OPENSSL_cleanse(key, sizeof(key));
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && write(fd, key, kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
    int err = errno;
    OPENSSL_cleanse(key, sizeof(key));
    close(fd);
    if (ok && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    unlink(temporary.c_str());
    if (!ok) {
        KyrSetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

} // namespace

std::string KyrProtectDataKeyPath()
{
    // No folder, no key: the path stays empty rather than name a file at the top of the tree.
    const std::string folder = KeyFolder();
    return folder.empty() ? std::string() : folder + "/dpapi.key";
}

bool KyrProtectData(const void* data, size_t size, std::vector<uint8_t>& blob)
{
    if (data == nullptr && size != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // Keeps the whole blob within INT32_MAX, as the EVP calls take int lengths and
    // KyrUnprotectData refuses more.
    if (size > static_cast<size_t>(INT32_MAX) - kHeaderSize - kTagSize)
        return Fail(NTE_BAD_LEN);
    std::string path = KyrProtectDataKeyPath();
    uint8_t key[kKeySize];
    bool missing = false;
    // Only a missing file leads to a new key; one that fails the checks is left alone, since
    // replacing it would make existing blobs impossible to open. The second read picks up
    // whichever key was linked.
    if (!ReadKey(path, key, missing)) {
        if (!missing || !CreateKey(path) || !ReadKey(path, key, missing))
            return false;
    }
    blob.assign(kHeaderSize + size + kTagSize, 0);
    memcpy(blob.data(), kMagic, sizeof(kMagic));
    uint32_t uid = geteuid();
    // Low byte first: user id 1000 (0x3E8) is stored as E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        blob[4 + i] = static_cast<uint8_t>(uid >> (8 * i));
    uint8_t* nonce = blob.data() + 8;
    // GCM must not reuse a nonce under one key, so each call draws a new one.
    bool ok = RAND_bytes(nonce, kNonceSize) == 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The call with a null output feeds in the first 8 bytes, magic and user id, as data that is
    // authenticated only. The tag can be fetched only after the final step.
    ok = ok && ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &length, blob.data(), 8) == 1 &&
         (size == 0 || EVP_EncryptUpdate(ctx, blob.data() + kHeaderSize, &length, static_cast<const uint8_t*>(data),
                                         static_cast<int>(size)) == 1) &&
         EVP_EncryptFinal_ex(ctx, blob.data() + kHeaderSize + size, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, blob.data() + kHeaderSize + size) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        blob.clear();
        return Fail(NTE_FAIL);
    }
    return true;
}

bool KyrUnprotectData(const void* blob, size_t size, std::vector<uint8_t>& data)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(blob);
    if (bytes == nullptr || size < kHeaderSize + kTagSize || memcmp(bytes, kMagic, sizeof(kMagic)) != 0 ||
        size > static_cast<size_t>(INT32_MAX))
        return Fail(NTE_BAD_DATA);
    uint32_t uid = bytes[4] | (uint32_t(bytes[5]) << 8) | (uint32_t(bytes[6]) << 16) | (uint32_t(bytes[7]) << 24);
    if (uid != geteuid())
        return Fail(NTE_BAD_KEY_STATE);
    uint8_t key[kKeySize];
    bool missing = false;
    // No key is created here: a new one could not open an old blob.
    if (!ReadKey(KyrProtectDataKeyPath(), key, missing))
        return false;
    const size_t plainSize = size - kHeaderSize - kTagSize;
    std::vector<uint8_t> plain(plainSize);
    uint8_t tag[kTagSize];
    memcpy(tag, bytes + kHeaderSize + plainSize, kTagSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The same 8 bytes must be fed in as when protecting, and the tag must be set before the final
    // step, which is where a changed blob or a wrong key shows.
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, bytes + 8) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &length, bytes, 8) == 1 &&
              (plainSize == 0 || EVP_DecryptUpdate(ctx, plain.data(), &length, bytes + kHeaderSize,
                                                   static_cast<int>(plainSize)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + plainSize, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        // Decrypted bytes are unverified until the tag matches, so they are wiped and data keeps
        // its former content.
        OPENSSL_cleanse(plain.data(), plain.size());
        return Fail(NTE_BAD_DATA);
    }
    data.swap(plain);
    return true;
}
