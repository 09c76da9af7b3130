#include "Platform/KyrFileSystem.h"

#include <atomic>

#include "Platform/CKyrPosixFileSystem.h"
#include "Platform/KyrUnicode.h"

namespace {
std::atomic<IKyrFileSystem*> g_fileSystem{nullptr};
}

std::string KyrNativePath(const std::wstring& path)
{
    std::string native = KyrWideToUtf8(path);
    for (char& c : native) {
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
