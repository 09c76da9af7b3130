/*
 * Writes a plain-text dump of the current process: header, registers, backtrace, threads and
 * memory map, closed by an "end" line. KyrCrashWriteDumpFile converts the paths, opens the folder
 * and creates the file, then hands one CDumpOut through the section writers in order. CDumpOut
 * collects output in a fixed buffer and remembers any failed write, so the sections do not check
 * for errors and Finish gives the verdict. A section that cannot get its data stays short or
 * empty, and the dump goes on.
 */
#include "Platform/KyrCrashDumpWriter.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

// Everything below runs in a damaged process, possibly in a signal handler: fixed buffers on the
// stack, raw system calls, no allocation, no locks, no locale.

namespace {

constexpr size_t kPathBytes = 4096;

// Stands in for strlen, so that the text helpers here depend on no library call.
size_t TextLength(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

// Wide path to UTF-8 with '\' turned into '/'; false when it does not fit.
bool WideToUtf8Path(const wchar_t* path, char* out, size_t capacity)
{
    size_t used = 0;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c == L'\\')
            c = '/';
        // Surrogates and values above 0x10FFFF have no UTF-8 form; '?' takes their place so that
        // the path can still be used.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = '?';
        char bytes[4];
        size_t count = 0;
        // The value picks a length of 1 to 4 bytes. U+00E9 is below 0x800 and gives 0xC0 | 3 and
        // 0x80 | 0x29, the bytes C3 A9.
        if (c < 0x80) {
            bytes[count++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[count++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[count++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[count++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // The extra 1 keeps room for the terminator. A character that does not fit fails the whole
        // path, since a cut path would name a different file.
        if (used + count + 1 > capacity)
            return false;
        for (size_t i = 0; i < count; ++i)
            out[used++] = bytes[i];
    }
    if (used + 1 > capacity)
        return false;
    out[used] = '\0';
    return true;
}

// UTF-8 to wide; an invalid sequence becomes U+FFFD. False when it does not fit.
bool Utf8ToWide(const char* text, size_t length, wchar_t* out, size_t capacity)
{
    size_t used = 0;
    size_t i = 0;
    while (i < length) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        size_t extra = 0;
        if (lead < 0x80) {
            // The lead byte's top bits tell how many continuation bytes follow, and its low bits
            // start the value. For C3 A9, c starts as 3 with extra 1, and the loop makes it (3 <<
            // 6) | 0x29 = 0xE9.
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            extra = 3;
        }
        size_t next = i + 1;
        for (size_t k = 0; k < extra; ++k, ++next) {
            // next stays on the byte that broke the sequence, so that byte is decoded again as the
            // start of the next character and is not swallowed.
            if (next >= length || (static_cast<unsigned char>(text[next]) & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(text[next]) & 0x3F);
        }
        if (lead >= 0x80 && extra == 0)
            c = 0xFFFD;
        i = next;
        if (used + 1 >= capacity)
            return false;
        out[used++] = static_cast<wchar_t>(c);
    }
    // Matters when capacity is 0 and the text is empty: the loop never ran, and there is no room
    // even for the terminator.
    if (used >= capacity)
        return false;
    out[used] = L'\0';
    return true;
}

// A buffered writer to one file descriptor that remembers whether every write succeeded.
class CDumpOut
{
public:
    explicit CDumpOut(int fd) : m_fd(fd) {}

    void Write(const char* data, size_t size)
    {
        while (size > 0) {
            // Flushing happens when the next byte finds the buffer full, so the last bytes stay in
            // memory until Finish is called.
            if (m_used == sizeof(m_buffer))
                Flush();
            size_t chunk = sizeof(m_buffer) - m_used;
            if (chunk > size)
                chunk = size;
            // A plain loop in place of memcpy, in keeping with the file's avoidance of library
            // calls.
            for (size_t i = 0; i < chunk; ++i)
                m_buffer[m_used + i] = data[i];
            m_used += chunk;
            data += chunk;
            size -= chunk;
        }
    }
    void Text(const char* text) { Write(text, TextLength(text)); }
    void Decimal(int64_t value)
    {
        char digits[24];
        size_t count = 0;
        // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
        // value does not fit the signed type.
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        // The digits come out lowest first and are written from the end backwards. The do loop
        // runs at least once, so 0 prints as "0".
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            Write("-", 1);
        while (count > 0)
            Write(&digits[--count], 1);
    }
    // Zeros fill up to width, so Padded(7, 2) gives "07". A longer number is written in full, and
    // a negative one counts as 0.
    void Padded(int value, int width)
    {
        char digits[12];
        int count = 0;
        unsigned magnitude = value < 0 ? 0u : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        for (int i = count; i < width; ++i)
            Write("0", 1);
        while (count > 0)
            Write(&digits[--count], 1);
    }
    void Hex(uint64_t value)
    {
        static const char kDigits[] = "0123456789abcdef";
        char text[18] = {'0', 'x'};
        // Takes four bits at a time from the top: a shift of 60 for the first digit and 0 for the
        // last. All 16 digits are written, so addresses line up. The array has no terminator,
        // hence Write with its size.
        for (int i = 0; i < 16; ++i)
            text[2 + i] = kDigits[(value >> (60 - 4 * i)) & 0xF];
        Write(text, sizeof(text));
    }
    // Must be called after the last Write and before the descriptor is closed, or the buffered
    // rest is lost.
    bool Finish()
    {
        Flush();
        return m_ok;
    }

private:
    void Flush()
    {
        size_t done = 0;
        while (done < m_used) {
            ssize_t written = write(m_fd, m_buffer + done, m_used - done);
            // A signal arrived before anything was written; the same bytes are tried again.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_ok = false;
                break;
            }
            done += static_cast<size_t>(written);
        }
        // Emptied after a failure too. Otherwise the buffer would stay full and the loop in Write
        // would never make progress. m_ok stays false for good, even if later writes succeed.
        m_used = 0;
    }

    int m_fd;
    char m_buffer[4096];
    size_t m_used = 0;
    bool m_ok = true;
};

// Reads words of this process's memory without faulting: the kernel copies them through a pipe and
// refuses addresses that are not mapped (EFAULT).
class CMemoryProbe
{
public:
    // O_NONBLOCK keeps a read or write on the pipe from ever hanging the dump. If the pipe cannot
    // be made, ReadWord fails each time and the backtrace ends early.
    CMemoryProbe() { m_ok = syscall(SYS_pipe2, m_fds, O_CLOEXEC | O_NONBLOCK) == 0; }
    ~CMemoryProbe()
    {
        if (m_ok) {
            close(m_fds[0]);
            close(m_fds[1]);
        }
    }
    // The kernel reads the word at address during the write, so a bad address gives an error and
    // no fault. Each full write is followed by a read of the same size, which leaves the pipe
    // empty for the next call.
    bool ReadWord(uintptr_t address, uintptr_t& value)
    {
        if (!m_ok)
            return false;
        if (syscall(SYS_write, m_fds[1], address, sizeof(value)) != static_cast<long>(sizeof(value)))
            return false;
        return syscall(SYS_read, m_fds[0], &value, sizeof(value)) == static_cast<long>(sizeof(value));
    }

private:
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// Reads a small file whole into buffer (zero-terminated); the number of bytes read.
size_t ReadSmallFile(const char* path, char* buffer, size_t capacity)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t used = 0;
    // One byte is always kept back for the terminator, so a longer file is cut to capacity - 1
    // bytes.
    while (used + 1 < capacity) {
        ssize_t count = read(fd, buffer + used, capacity - 1 - used);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        used += static_cast<size_t>(count);
    }
    close(fd);
    buffer[used] = '\0';
    return used;
}

// Appends text to a zero-terminated buffer, cutting at its capacity.
void Append(char* buffer, size_t capacity, const char* text)
{
    size_t used = TextLength(buffer);
    while (*text != '\0' && used + 1 < capacity)
        buffer[used++] = *text++;
    buffer[used] = '\0';
}

// The "thread" field is the thread that writes the dump; the exception line names the thread
// recorded in the exception, which need not be the same one.
void WriteHeader(CDumpOut& out, const char* comment, const SKyrExceptionInfo* exception)
{
    out.Text("KYRDUMP 1\n");
    if (comment != nullptr) {
        // One line: line breaks inside the comment would end the field.
        out.Text("comment: ");
        for (const char* p = comment; *p != '\0'; ++p)
            out.Write((*p == '\n' || *p == '\r') ? " " : p, 1);
        out.Text("\n");
    }
    char program[kPathBytes];
    // readlink adds no terminator, so one byte is kept back for it. On failure the length is -1
    // and the program field stays empty.
    ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    program[length > 0 ? length : 0] = '\0';
    out.Text("program: ");
    out.Text(program);
    out.Text("\nprocess: ");
    out.Decimal(getpid());
    out.Text("\nthread: ");
    out.Decimal(syscall(SYS_gettid));
    SKyrCalendarTime utc{};
    // The time line is left out altogether when the clock cannot be read.
    if (KyrCrashGetUtcTime(utc)) {
        out.Text("\ntime: ");
        out.Padded(utc.year, 4);
        out.Text("-");
        out.Padded(utc.month, 2);
        out.Text("-");
        out.Padded(utc.day, 2);
        out.Text(" ");
        out.Padded(utc.hour, 2);
        out.Text(":");
        out.Padded(utc.minute, 2);
        out.Text(":");
        out.Padded(utc.second, 2);
        out.Text(" UTC");
    }
    out.Text("\nexception: ");
    if (exception == nullptr) {
        out.Text("none\n");
    } else if (exception->kind == KYR_EXCEPTION_SIGNAL) {
        out.Text("signal ");
        out.Decimal(exception->signal);
        out.Text(" (");
        out.Text(SignalName(exception->signal));
        out.Text("), code ");
        out.Decimal(exception->code);
        out.Text(", address ");
        out.Hex(reinterpret_cast<uintptr_t>(exception->address));
        out.Text(", thread ");
        out.Decimal(exception->threadId);
        out.Text("\n");
    } else {
        out.Text("C++ exception not handled (terminate), thread ");
        out.Decimal(exception->threadId);
        out.Text("\n");
    }
}

// The values come from the context saved when the signal arrived, not from the registers now,
// which belong to the dump code. Without a context, or on another processor type, the section says
// "none".
void WriteRegisters(CDumpOut& out, const SKyrExceptionInfo* exception)
{
    out.Text("registers:");
#if defined(__x86_64__)
    if (exception != nullptr && exception->context != nullptr) {
        static const struct
        {
            const char* name;
            int index;
        } kRegisters[] = {
            {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
            {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
            {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
            {"r15", REG_R15}, {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
            {"cr2", REG_CR2},
        };
        const ucontext_t* context = static_cast<const ucontext_t*>(exception->context);
        for (const auto& reg : kRegisters) {
            out.Text("\n  ");
            out.Text(reg.name);
            out.Text(" ");
            out.Hex(static_cast<uint64_t>(context->uc_mcontext.gregs[reg.index]));
        }
        out.Text("\n");
        return;
    }
#endif
    out.Text(" none\n");
}

// Frame-pointer walk: exact for code built with frame pointers, shorter where they were omitted.
void WriteBacktrace(CDumpOut& out, const SKyrExceptionInfo* exception)
{
    uintptr_t pc = 0;
    // Without a saved context the walk starts at this function's own frame, so the first entries
    // are the dump code and its callers.
    uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#if defined(__x86_64__)
    if (exception != nullptr && exception->context != nullptr) {
        const ucontext_t* context = static_cast<const ucontext_t*>(exception->context);
        pc = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
        fp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
    }
#endif
    out.Text("backtrace:\n");
    int frame = 0;
    // Frame #0 is the interrupted instruction itself, which no return address on the stack would
    // show.
    if (pc != 0) {
        out.Text("  #0 ");
        out.Hex(pc);
        out.Text("\n");
        ++frame;
    }
    CMemoryProbe probe;
    // The frame limit ends the walk even if damaged memory happens to look like an endless chain.
    for (; frame < 64; ++frame) {
        // A saved frame pointer is aligned to a word; any other value means the register was used
        // for something else or the stack is damaged.
        if (fp == 0 || (fp & (sizeof(uintptr_t) - 1)) != 0)
            break;
        uintptr_t callerFp = 0;
        uintptr_t returnAddress = 0;
        // The word at fp is the caller's frame pointer and the one above it the return address.
        // Both go through the probe, because a direct read of a bad pointer would fault inside the
        // crash handler.
        if (!probe.ReadWord(fp, callerFp) || !probe.ReadWord(fp + sizeof(uintptr_t), returnAddress))
            break;
        if (returnAddress == 0)
            break;
        out.Text("  #");
        out.Decimal(frame);
        out.Text(" ");
        out.Hex(returnAddress);
        out.Text("\n");
        // Callers' frames lie above; anything else is not a frame chain.
        if (callerFp <= fp || callerFp - fp > 64 * 1024 * 1024)
            break;
        fp = callerFp;
    }
}

void WriteThread(CDumpOut& out, const char* tid)
{
    char path[64] = "/proc/self/task/";
    Append(path, sizeof(path), tid);
    // Remembers where "/proc/self/task/<tid>" ends, so the same buffer can be cut back there and
    // serve for the second file.
    size_t base = TextLength(path);
    char name[64];
    Append(path, sizeof(path), "/comm");
    size_t nameLength = ReadSmallFile(path, name, sizeof(name));
    // The kernel ends the name with a line break, which would split the thread's line in the dump.
    while (nameLength > 0 && (name[nameLength - 1] == '\n'))
        name[--nameLength] = '\0';
    path[base] = '\0';
    Append(path, sizeof(path), "/stat");
    char stat[512];
    size_t statLength = ReadSmallFile(path, stat, sizeof(stat));
    char state = '?';
    // The line reads "tid (name) state ...", and the name may itself hold ')' or blanks, so the
    // last ')' is searched from the end. In "12 (a) b) S 1" it is at index 8, i is 9, and the
    // state is stat[10], 'S'. Without a match the state stays '?'.
    for (size_t i = statLength; i > 0; --i) {
        if (stat[i - 1] == ')') {
            if (i + 1 < statLength)
                state = stat[i + 1];
            break;
        }
    }
    out.Text("  ");
    out.Text(tid);
    out.Text(" ");
    out.Write(&state, 1);
    out.Text(" ");
    out.Text(name);
    out.Text("\n");
}

void WriteThreads(CDumpOut& out)
{
    out.Text("threads:\n");
    // Lists the folder with raw system calls, because opendir allocates memory.
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buffer[4096];
    for (;;) {
        long count = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
        if (count <= 0)
            break;
        for (long offset = 0; offset < count;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            const char* entry = buffer + offset;
            // Puts the two bytes of the record length together, low byte first: 0x20 and 0x00 give
            // 32.
            unsigned short length = static_cast<unsigned short>(static_cast<unsigned char>(entry[16]) |
                                                                (static_cast<unsigned char>(entry[17]) << 8));
            const char* name = entry + 19;
            // Thread folders are named by their number; this leaves out "." and "..".
            if (name[0] >= '0' && name[0] <= '9')
                WriteThread(out, name);
            // A length of 0 would keep offset in place and loop for ever.
            if (length == 0)
                break;
            offset += length;
        }
    }
    close(dir);
}

void WriteMemoryMap(CDumpOut& out)
{
    out.Text("memory map:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // Copied piece by piece as it is read, so the map may be of any size.
        out.Write(buffer, static_cast<size_t>(count));
    }
    close(fd);
}

} // namespace

// False when the path cannot be read, fills the whole local buffer, which may mean that it was
// cut, or does not fit the caller's buffer.
bool KyrCrashGetProgramPath(wchar_t* buffer, size_t capacity)
{
    char path[kPathBytes];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path))
        return false;
    return Utf8ToWide(path, static_cast<size_t>(length), buffer, capacity);
}

// Computes the date by arithmetic alone, since the C library's calendar functions may take locks
// or load time zone data.
bool KyrCrashGetUtcTime(SKyrCalendarTime& out)
{
    struct timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    int64_t seconds = now.tv_sec;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so a time before 1970 needs a step back: -1 second gives day 0
    // and rest -1, corrected to day -1 and 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar, days since 1970-01-01).
    int64_t z = days + 719468;
    // Years are counted from 1 March here, which puts the leap day at the end of a year; an era is
    // 400 years or 146097 days. For 1970-01-01, z is 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, giving day 1 and month 1.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they get 1 added: 369 + 1600
    // + 1 = 1970.
    out.year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    out.month = static_cast<int>(month);
    out.day = static_cast<int>(day);
    out.hour = static_cast<int>(rest / 3600);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.second = static_cast<int>(rest % 60);
    return true;
}

namespace {

bool IsLinkAt(int folder, const char* name)
{
    struct stat st;
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (or makes) the folder `name` beneath `folder` without following a link; a link in its place
// is removed first. -1 on failure.
int OpenSubfolder(int folder, const char* name)
{
    // The second round comes after a link was removed and makes a real folder in its place. A link
    // that turns up again by then makes the call fail.
    for (int attempt = 0; attempt < 2; ++attempt) {
        (void)mkdirat(folder, name, 0700);
        int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        // Only a link is removed. An ordinary file at the name, or any other error, makes the call
        // fail and is left alone.
        if ((errno != ELOOP && errno != ENOTDIR) || !IsLinkAt(folder, name) || unlinkat(folder, name, 0) != 0)
            return -1;
    }
    return -1;
}

// Creates the regular file `name` beneath `folder` anew, for its owner alone: whatever stands at the
// name (a link, or a file another user put there and may hold open) is removed first, never
// followed or written into. -1 on failure.
int CreateFileBeneath(int folder, const char* name)
{
    // O_EXCL makes the open fail if anything stands at the name, so the old entry is unlinked and
    // the open tried again. The number of tries is limited in case something keeps putting the
    // name back.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
                return fd;
            close(fd);
            return -1;
        }
        if (errno != EEXIST || unlinkat(folder, name, 0) != 0)
            return -1;
    }
    return -1;
}

} // namespace

// The path buffers and the writer's buffer take 16 KiB of stack, and the section writers need more
// on top, so a signal handler that calls this needs a stack to match. An existing file of the same
// name is replaced. False may still leave an incomplete file behind.
bool KyrCrashWriteDumpFile(const wchar_t* folder, const wchar_t* subfolder, const wchar_t* name, const char* comment,
                           const SKyrExceptionInfo* exception)
{
    char narrowFolder[kPathBytes];
    char narrowSubfolder[kPathBytes];
    char narrowName[kPathBytes];
    if (!WideToUtf8Path(folder, narrowFolder, sizeof(narrowFolder)) ||
        !WideToUtf8Path(subfolder, narrowSubfolder, sizeof(narrowSubfolder)) ||
        !WideToUtf8Path(name, narrowName, sizeof(narrowName)))
        return false;
    const int root = open(narrowFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return false;
    // From here on the file is reached through open descriptors, so renaming or swapping a folder
    // on the path no longer changes where the dump goes.
    const int dumps = OpenSubfolder(root, narrowSubfolder);
    close(root);
    if (dumps < 0)
        return false;
    const int fd = CreateFileBeneath(dumps, narrowName);
    close(dumps);
    if (fd < 0)
        return false;
    CDumpOut out(fd);
    WriteHeader(out, comment, exception);
    WriteRegisters(out, exception);
    WriteBacktrace(out, exception);
    WriteThreads(out);
    WriteMemoryMap(out);
    // A dump that broke off, for example through a second crash while writing, lacks this line.
    out.Text("end\n");
    // Finish has to come before fsync, which can only push out what has already left the buffer.
    bool written = out.Finish();
    bool flushed = fsync(fd) == 0;
    close(fd);
    return written && flushed;
}
