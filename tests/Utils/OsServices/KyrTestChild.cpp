// A helper program that the process and IPC tests start as a child:
//   exit <code>                       ends with that exit code
//   args <file> <arg>...              writes its arguments to file, each followed by a zero byte
//   cwd <file>                        writes its current folder to file
//   block                             waits until it is killed
//   shm-crash <name>                  creates a shared-memory block, fills it, dies by SIGKILL
//   pipe-crash <name>                 creates a pipe server, dies by SIGKILL
//   connect-as-nobody <dir> <file> <keep-dac>
//                                     becomes user nobody (keeping the right to pass folder
//                                     permissions when keep-dac is 1), connects to the pipe socket
//                                     dir/file and reports: 10 connect refused, 11 dropped by the
//                                     server, 0 served, 12 no answer
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/KyrNamedPipe.h"
#include "Platform/KyrSharedMemory.h"

namespace {

constexpr uid_t kNobody = 65534;

int ConnectAsNobody(const char* dir, const char* file, bool keepDac)
{
    if (chdir(dir) != 0)
        return 20;
    if (keepDac && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return 21;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return 22;
    if (keepDac) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (syscall(SYS_capset, &header, data) != 0)
            return 23;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, file, sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return 10;
    timeval timeout = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET))
        return 11;
    return got > 0 ? 0 : 12;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc == 3)
        return atoi(argv[2]);
    if (mode == "args" && argc >= 3) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i)
            out << argv[i] << '\0';
        return 0;
    }
    if (mode == "cwd" && argc == 3) {
        char buffer[4096];
        if (getcwd(buffer, sizeof(buffer)) == nullptr)
            return 2;
        std::ofstream(argv[2], std::ios::binary) << buffer;
        return 0;
    }
    if (mode == "block") {
        for (;;)
            pause();
    }
    if (mode == "shm-crash" && argc == 3) {
        HANDLE mapping = KyrCreateFileMapping(argv[2], 4);
        auto* view = static_cast<uint32_t*>(KyrMapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 4));
        if (view == nullptr)
            return 2;
        *view = 0xDEADBEEF;
        raise(SIGKILL);
    }
    if (mode == "pipe-crash" && argc == 3) {
        if (KyrCreateNamedPipe(argv[2], PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1, 1024, 1024,
                               10000) == INVALID_HANDLE_VALUE)
            return 2;
        raise(SIGKILL);
    }
    if (mode == "connect-as-nobody" && argc == 5)
        return ConnectAsNobody(argv[2], argv[3], argv[4][0] == '1');
    return 100;
}
