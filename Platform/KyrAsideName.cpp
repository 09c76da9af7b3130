/*
 * Makes and recognises names of the form name, dot, 16 hex digits, and renames an entry to such a
 * name within its own folder. KyrMoveAside resolves the path once and then tries fresh names
 * against that same open folder. Failures travel through errno, which it turns into the last error
 * at the end.
 */
#include "Platform/KyrAsideName.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"

namespace {

constexpr size_t kAsideDigits = 16; // 8 random bytes in hex

// Fresh names drawn for one move before it gives up: another entry at a fresh name is a rare chance.
constexpr int kAsideTries = 4;

} // namespace

std::string KyrFreshAsideName(const std::string& name)
{
    unsigned char random[kAsideDigits / 2];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        errno = errno != 0 ? errno : EIO;
        return std::string();
    }
    // Room for the dot, 16 digits and the closing null. Each snprintf overwrites the null of the
    // one before; the last pair lands at 15 and 16, its null at 17.
    char suffix[kAsideDigits + 2] = ".";
    for (size_t i = 0; i < sizeof(random); ++i)
        snprintf(suffix + 1 + 2 * i, 3, "%02x", random[i]);
    return name + suffix;
}

bool KyrIsAsideName(const std::string& entry, const std::string& name)
{
    return entry.size() == name.size() + 1 + kAsideDigits && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '.' && entry.find_first_not_of("0123456789abcdef", name.size() + 1) == std::string::npos;
}

bool KyrIsAnAsideName(const std::string& entry)
{
    // At least 18 characters, so the part before the dot is never empty.
    return entry.size() > 1 + kAsideDigits && KyrIsAsideName(entry, entry.substr(0, entry.size() - 1 - kAsideDigits));
}

bool KyrMoveAside(const std::wstring& path, std::wstring& aside)
{
    aside.clear();
    CKyrResolvedPath at;
    if (!at.Resolve(KyrNativePath(path))) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    // Outside every protected folder the name is the whole path: the new one keeps its folder.
    const std::string whole = at.Name();
    // "/tmp/a/lock" splits into "/tmp/a/" and "lock"; below a protected folder the name is already
    // a single component.
    const size_t slash = at.Beneath() ? std::string::npos : whole.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : whole.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    for (int attempt = 0; attempt < kAsideTries; ++attempt) {
        const std::string fresh = KyrFreshAsideName(name);
        if (fresh.empty())
            break;
        if (renameat2(at.Folder(), whole.c_str(), at.Folder(), (folder + fresh).c_str(), RENAME_NOREPLACE) == 0) {
            const std::wstring::size_type cut = path.find_last_of(L"/\\");
            aside = (cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1)) + KyrUtf8ToWide(fresh);
            return true;
        }
        // Only a taken name is worth another draw; after the last try EEXIST is what gets
        // reported.
        if (errno != EEXIST)
            break;
    }
    KyrSetLastErrorFromErrno(errno);
    return false;
}
