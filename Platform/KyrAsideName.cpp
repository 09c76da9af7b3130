#include "Platform/KyrAsideName.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr size_t kDigits = 16; // 8 random bytes in hex

} // namespace

bool KyrIsAsideName(const std::string& entry, const std::string& name)
{
    return entry.size() == name.size() + 1 + kDigits && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '.' && entry.find_first_not_of("0123456789abcdef", name.size() + 1) == std::string::npos;
}

bool KyrIsAnAsideName(const std::string& entry)
{
    return entry.size() > 1 + kDigits && KyrIsAsideName(entry, entry.substr(0, entry.size() - 1 - kDigits));
}

std::string KyrAsideName(const std::string& name)
{
    unsigned char random[kDigits / 2];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        errno = errno != 0 ? errno : EIO;
        return std::string();
    }
    char suffix[kDigits + 2] = ".";
    for (size_t i = 0; i < sizeof(random); ++i)
        snprintf(suffix + 1 + 2 * i, 3, "%02x", random[i]);
    return name + suffix;
}
