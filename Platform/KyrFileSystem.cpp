/*
 * Keeps the process-wide choice of file system and explains denials that no access right caused.
 * KyrFileSystem reads one atomic pointer on each call, with null standing for the POSIX default,
 * so a replacement takes effect at the next call. KyrSystemDenial resolves the path and has KeptBy
 * look at the entry, then at its folder.
 */
#include "Platform/KyrFileSystem.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/CKyrPosixFileSystem.h"
#include "Platform/KyrBeneath.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"

namespace {

std::atomic<IKyrFileSystem*> g_fileSystem{nullptr};

// The attribute by which the system keeps the entry as it is, in words; null for none (or when it
// cannot be looked at).
const char* KeptBy(int folder, const char* name, int flags)
{
    struct statx st = {};
    if (statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, 0, &st) != 0)
        return nullptr;
    // A clear attribute bit means "not set" only where the mask says the file system reports that
    // attribute, so both are tested.
    const auto carries = [&st](uint64_t attribute) {
        return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
    };
    return carries(STATX_ATTR_IMMUTABLE) ? "immutable" : carries(STATX_ATTR_APPEND) ? "append-only" : nullptr;
}

} // namespace

std::string KyrNativePath(const std::wstring& path)
{
    std::string native = KyrWideToUtf8(path);
    for (char& c : native) {
        // Working on bytes after the conversion is enough: UTF-8 encodes other characters without
        // bytes below 0x80.
        if (c == '\\')
            c = '/';
    }
    return native;
}

IKyrFileSystem& KyrDefaultFileSystem()
{
    // Never destroyed: code running at process exit (log outputs) may still touch files.
    static CKyrPosixFileSystem* instance = new CKyrPosixFileSystem();
    return *instance;
}

IKyrFileSystem& KyrFileSystem()
{
    IKyrFileSystem* installed = g_fileSystem.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : KyrDefaultFileSystem();
}

IKyrFileSystem* KyrSetFileSystem(IKyrFileSystem* fileSystem)
{
    // The result is never null, so handing it back later restores what was in use.
    IKyrFileSystem* previous = g_fileSystem.exchange(fileSystem, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &KyrDefaultFileSystem();
}

bool KyrIsProgramImage(const char* head, size_t size)
{
    if (head == nullptr)
        return false;
    if (size >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return true;
    return size >= 2 && head[0] == '#' && head[1] == '!';
}

std::string KyrSystemDenial(const std::wstring& path, DWORD code, int err)
{
    if (code != ERROR_ACCESS_DENIED || KyrIsRightsDenial(code, err))
        return std::string();
    const std::string words = KyrDescribeError(code, err);
    CKyrResolvedPath at;
    if (!at.Resolve(KyrNativePath(path)))
        return words;
    if (const char* kept = KeptBy(at.Folder(), at.Name(), 0))
        return words + ": the entry is " + kept;
    const char* kept = nullptr;
    if (at.Beneath()) {
        // With an empty name, AT_EMPTY_PATH makes statx look at the folder's descriptor itself,
        // without resolving its path again.
        kept = KeptBy(at.Folder(), "", AT_EMPTY_PATH);
    } else {
        const std::string whole = at.Name();
        const size_t slash = whole.rfind('/');
        // "/opt/a" gives "/opt", "/a" gives "/", and "a" gives ".".
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
        kept = KeptBy(AT_FDCWD, folder.c_str(), 0);
    }
    return kept != nullptr ? words + ": its folder is " + kept : words;
}
