#include "KyrSetup/KyrSetupTag.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kTrailerSize = 72;
constexpr unsigned char kMarker = 0x4B;
constexpr size_t kTagOffset = 8;

} // namespace

bool KyrSetupReadTag(const std::string& path, std::string& hexTag)
{
    // Non-blocking, so that a FIFO or device named by the caller cannot stall the installer; only a
    // regular file is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kTrailerSize)) {
        close(fd);
        return false;
    }
    unsigned char trailer[kTrailerSize];
    off_t offset = st.st_size - static_cast<off_t>(kTrailerSize);
    size_t got = 0;
    while (got < kTrailerSize) {
        ssize_t now = pread(fd, trailer + got, kTrailerSize - got, offset + static_cast<off_t>(got));
        if (now < 0 && errno == EINTR)
            continue;
        if (now <= 0) // a failed read, or a file that shrank meanwhile
            break;
        got += static_cast<size_t>(now);
    }
    close(fd);
    if (got < kTrailerSize || trailer[0] != kMarker)
        return false;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve((kTrailerSize - kTagOffset) * 2);
    for (size_t i = kTagOffset; i < kTrailerSize; ++i) {
        text += kDigits[trailer[i] >> 4];
        text += kDigits[trailer[i] & 0x0F];
    }
    hexTag = std::move(text);
    return true;
}
