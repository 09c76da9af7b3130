#include "Platform/KyrRuntimeDir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"

std::string KyrRuntimeDir()
{
    std::string dir;
    if (const char* own = getenv("KYR_RUNTIME_DIR"); own != nullptr && *own != '\0')
        dir = own;
    else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        dir = std::string(xdg) + "/kyr";
    else
        dir = "/tmp/kyr-" + std::to_string(getuid());

    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        KyrSetLastErrorFromErrno(errno);
        return std::string();
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return std::string();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        KyrSetLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return dir;
}

std::string KyrRuntimeFileName(const std::string& objectName, const char* suffix)
{
    std::string out;
    out.reserve(objectName.size() + 8);
    for (char c : objectName) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '\\' || u < 0x20) ? '_' : c;
    }
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    out += suffix;
    return out;
}
