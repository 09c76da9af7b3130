#include "Platform/KyrRuntimeDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/Registry/KyrUserHome.h"

namespace {

// A per-user folder: the variable of its own, the session's base folder (an XDG variable) with "kyr"
// below it, else the name below the home. A fixed name in a shared folder (/tmp) would be taken
// first by any other user.
struct SUserFolder
{
    const char* m_what; // as the words about it name it
    const char* m_own;
    const char* m_xdg;
    const char* m_belowHome;
};

constexpr SUserFolder kRuntime{"runtime folder", "KYR_RUNTIME_DIR", "XDG_RUNTIME_DIR", "/.cache/kyr/run"};
constexpr SUserFolder kState{"state folder", "KYR_STATE_DIR", "XDG_STATE_HOME", "/.local/state/kyr"};

std::string ChosenDir(const SUserFolder& folder)
{
    if (const char* own = getenv(folder.m_own); own != nullptr && *own != '\0')
        return own;
    if (const char* xdg = getenv(folder.m_xdg); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/kyr";
    const std::string home = KyrUserHome();
    return home.empty() ? std::string() : home + folder.m_belowHome;
}

// Creates the folders between the home and the runtime folder that are missing (mode 0700); what
// exists is left as it is. The runtime folder itself is checked by the caller.
void MakeParents(const std::string& dir)
{
    const std::string home = KyrUserHome();
    if (home.empty() || dir.compare(0, home.size(), home) != 0 || dir.size() <= home.size() || dir[home.size()] != '/')
        return;
    for (size_t slash = dir.find('/', home.size() + 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        (void)mkdir(dir.substr(0, slash).c_str(), 0700);
}

// Creates the folder when it is missing and checks it; the reason it cannot be used (the last
// error set), else empty.
std::string Check(const SUserFolder& folder, const std::string& dir)
{
    if (dir.empty()) {
        KyrSetLastError(ERROR_PATH_NOT_FOUND);
        return std::string("there is no ") + folder.m_what + ": neither " + folder.m_xdg + " nor a home folder of user " +
               std::to_string(geteuid()) + " is known";
    }
    const std::string name = std::string("the ") + folder.m_what + " " + dir;
    MakeParents(dir);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        KyrSetLastErrorFromErrno(errno);
        return name + " cannot be created: " + KyrDescribeLastError();
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return name + " cannot be read: " + KyrDescribeLastError();
    }
    std::string problem;
    if (!S_ISDIR(st.st_mode)) {
        problem = name + " is not a folder";
    } else if (st.st_uid != geteuid()) {
        problem = name + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                  std::to_string(geteuid()) + ")";
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = name + " is open to other users (mode " + mode + "); it must be 0700";
    }
    if (!problem.empty())
        KyrSetLastError(ERROR_ACCESS_DENIED);
    return problem;
}

} // namespace

std::string KyrRuntimeDir()
{
    const std::string dir = ChosenDir(kRuntime);
    return Check(kRuntime, dir).empty() ? dir : std::string();
}

std::string KyrRuntimeDirProblem() { return Check(kRuntime, ChosenDir(kRuntime)); }

std::string KyrStateDir()
{
    const std::string dir = ChosenDir(kState);
    return Check(kState, dir).empty() ? dir : std::string();
}

std::string KyrStateDirProblem() { return Check(kState, ChosenDir(kState)); }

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
