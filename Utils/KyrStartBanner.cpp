/*
 * Gathers facts about the program and the machine into one plain structure, then prints them to a
 * log line by line. KyrInstallStartBanner only registers BannerWriter; when the log calls it,
 * collection runs first and writing second. The writer takes its run-time facts from the structure
 * alone, and a fact that could not be read keeps its default and shows as an empty, zero or "?"
 * entry.
 */
#include "Utils/KyrStartBanner.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Platform/KyrClock.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrProcess.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrLog.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWinSecurity.h"
#include "Utils/KyrBuilderInfo.h"


namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kNtHeadersSize = 248;
// The Unix epoch as a Windows file time, which counts 100-nanosecond steps from 1601.
constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;

std::string Narrow(const std::wstring& text) { return CKyrStrConversion::WideToStr(text); }

// Each line carries the fixed source name "KyrLog" with the line number in this file. Variable
// text must go in as a "%s" argument: a percent sign in a path or command line would otherwise be
// read as a conversion.
#define KYR_BANNER_LINE(log, ...) (log).Write(KYR_LOG_LINE, "KyrLog", __LINE__, __VA_ARGS__)

std::string FormatTime(const SKyrCalendarTime& time)
{
    char text[128];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
             time.minute, time.second);
    return text;
}

// The machine in the system's numbers, from the kernel's name of it.
int ProcessorArchitecture(const std::string& machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return 9;
    // Covers the i386 to i686 family: in "i686" the two characters from index 2 are "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return 0;
    if (machine == "ia64")
        return 6;
    if (machine == "aarch64" || machine == "arm64")
        return 12;
    // This prefix test must come after the exact "arm64" test, or 64-bit ARM would be reported as
    // 5. It catches names such as "armv7l"; compare clips its range, so a shorter name just fails
    // to match.
    if (machine.compare(0, 3, "arm") == 0)
        return 5;
    // A machine name that matches nothing gets this value, which the banner prints as the number
    // 65535.
    return 0xFFFF;
}

void BannerWriter(CKyrLog& log) { KyrWriteStartBanner(log, KyrCollectBannerFacts()); }

} // namespace

// Opens the file for shared reading, stores its size, then looks at the first 64 bytes to choose
// where the time stamp comes from. Either output pointer may be null; the result still tells
// whether a stamp was found.
bool KyrGetExeInfo(const wchar_t* path, int64_t* size, uint32_t* linkTimeStamp)
{
    std::wstring file = path != nullptr ? path : L"";
    if (file.empty()) {
        std::string self;
        if (!KyrGetModuleFileName(self))
            return false;
        file = CKyrStrConversion::Utf8ToWide(self);
    }
    IKyrFileSystem& fileSystem = KyrFileSystem();
    HANDLE handle = fileSystem.OpenFile(file, GENERIC_READ, false, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    int64_t fileSize = 0;
    if (!fileSystem.GetFileSize(handle, fileSize)) {
        fileSystem.CloseFile(handle);
        return false;
    }
    // Stored before the headers are examined, so the caller has the size even when the function
    // goes on to return false.
    if (size != nullptr)
        *size = fileSize;
    bool stamped = false;
    unsigned char dos[kDosHeaderSize];
    DWORD done = 0;
    if (fileSize > kDosHeaderSize && fileSystem.ReadFile(handle, dos, kDosHeaderSize, done) && done == kDosHeaderSize) {
        if (memcmp(dos, "\x7f" "ELF", 4) == 0) {
            // An ELF program records no link time: its file's modification time stands in.
            WIN32_FIND_DATAW entry;
            HANDLE search = fileSystem.FindFirst(file, entry);
            if (search != INVALID_HANDLE_VALUE) {
                fileSystem.FindClose(search);
                int64_t fileTime = (static_cast<int64_t>(entry.ftLastWriteTime.dwHighDateTime) << 32) |
                                   entry.ftLastWriteTime.dwLowDateTime;
                // From 100-nanosecond steps to seconds: a file time of 116444736010000000 lies
                // 10000000 steps past the epoch and gives 1.
                if (linkTimeStamp != nullptr)
                    *linkTimeStamp = static_cast<uint32_t>((fileTime - kFileTimeOf1970) / 10000000);
                stamped = true;
            }
        } else {
            // The last four bytes of the DOS header hold the file offset of the NT headers, lowest
            // byte first: 80 00 00 00 in hex means offset 128.
            uint32_t offset = dos[60] | (dos[61] << 8) | (dos[62] << 16) | (static_cast<uint32_t>(dos[63]) << 24);
            unsigned char nt[kNtHeadersSize];
            int64_t position = 0;
            // The sum is made in 64 bits, so an offset near 4 GiB cannot wrap round and pass the
            // size check.
            if (static_cast<int64_t>(offset) + kNtHeadersSize <= fileSize &&
                fileSystem.SetFilePointer(handle, offset, FILE_BEGIN, position) &&
                fileSystem.ReadFile(handle, nt, kNtHeadersSize, done) && done == kNtHeadersSize) {
                // The stamp follows the 4-byte signature, the 2-byte machine and the 2-byte
                // section count, hence index 8.
                if (linkTimeStamp != nullptr)
                    *linkTimeStamp = nt[8] | (nt[9] << 8) | (nt[10] << 16) | (static_cast<uint32_t>(nt[11]) << 24);
                stamped = true;
            }
        }
    }
    fileSystem.CloseFile(handle);
    return stamped;
}

std::wstring KyrGetCommandLine()
{
    std::wstring commandLine;
    KyrGetCommandLineW(commandLine);
    return commandLine;
}

void KyrFindTorrentProcesses(CKyrLog& log, const std::vector<SKyrBannerFacts::SProcess>& processes)
{
    for (const auto& process : processes) {
        // Lowering the name first makes "MyTorrent" match as well as "mytorrent".
        if (CKyrStrConversion::ToLower(process.exeName).find("torrent") == std::string::npos)
            continue;
        KYR_BANNER_LINE(log, "Torrent process is detected, exeName: %s, ver: %s", process.exeName.c_str(),
                        process.version.c_str());
    }
}

SKyrBannerFacts KyrCollectBannerFacts()
{
    SKyrBannerFacts facts;
    std::string self;
    if (KyrGetModuleFileName(self))
        facts.programPath = CKyrStrConversion::Utf8ToWide(self);
    // If the path is still empty, KyrGetExeInfo tries to find the program file itself.
    facts.exeInfoRead = KyrGetExeInfo(facts.programPath.c_str(), &facts.exeSize, &facts.linkTimeStamp);
    facts.commandLine = KyrGetCommandLine();
    if (IKyrEnv* env = KyrEnv(); env != nullptr && env->GetRootFolder() != nullptr)
        facts.rootFolder = env->GetRootFolder();
    facts.fileSecurity = CKyrWinSecurity::DescribeFileSecurity(facts.programPath);

    // The kernel stands for the system version: its release's first numbers as major, minor and
    // build, the distribution's name where the service pack would be.
    SKyrKernelInfo kernel = KyrKernelInfo();
    facts.processorArchitecture = ProcessorArchitecture(kernel.machine);
    int numbers[3] = {};
    // Two numbers are enough: "6.8.0-45-generic" gives 6, 8 and 0, while "6.8" leaves the build at
    // 0. With fewer than two the banner leaves out the version.
    facts.versionRead = sscanf(kernel.release.c_str(), "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]) >= 2;
    facts.majorVersion = numbers[0];
    facts.minorVersion = numbers[1];
    facts.buildNumber = numbers[2];
    facts.servicePack = KyrOsReleaseValue("PRETTY_NAME");
    bool uac = false;
    // Three outcomes: a failed query gives -1, which the banner shows as "?", distinct from a
    // known "off".
    facts.uac = CKyrWinSecurity::IsUacEnabled(uac) ? (uac ? 1 : 0) : -1;
    facts.tokenInfo = CKyrWinSecurity::GetTokenInfo();

    // Needs rootFolder filled in above, since the space reported is that of the disk holding it.
    KyrDiskSpace(CKyrStrConversion::WideToUtf8(facts.rootFolder), facts.diskFreeBytes, facts.diskTotalBytes);
    KyrMemoryStatus(facts.memoryTotalBytes, facts.memoryAvailableBytes);
    facts.now = KyrWallClockNow().seconds;
    // The version is left empty here, so a torrent line from the running system ends in "ver: "
    // with nothing after it.
    for (const auto& process : KyrEnumProcesses())
        facts.processes.push_back({process.name, std::string()});
    return facts;
}

void KyrWriteStartBanner(CKyrLog& log, const SKyrBannerFacts& facts)
{
    KYR_BANNER_LINE(log, "KyrBuilderInfo: version: %s, timestamp: %s", KYR_BUILDER_VERSION, KYR_BUILDER_TIMESTAMP);

    // With no separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    std::wstring name = facts.programPath.substr(facts.programPath.find_last_of(L"\\/") + 1);
    std::string linkTime;
    SKyrCalendarTime linked;
    // Without a stamp linkTime stays empty; converting the default 0 would print a date in 1970 as
    // if it were real.
    if (facts.exeInfoRead && KyrToLocalTime(facts.linkTimeStamp, linked))
        linkTime = FormatTime(linked);
    KYR_BANNER_LINE(log, "ExeInfo: name: %s, size (bytes): %" PRId64 ", linkerTimestamp: %s", Narrow(name).c_str(),
                    facts.exeSize, linkTime.c_str());
    log.SetProgramInfo(name, facts.exeSize, CKyrStrConversion::StrToWide(linkTime));

    KYR_BANNER_LINE(log, "Command line: %s", Narrow(facts.commandLine).c_str());
    KYR_BANNER_LINE(log, "Root folder: %s", Narrow(facts.rootFolder).c_str());
    KYR_BANNER_LINE(log, "%s", Narrow(facts.fileSecurity).c_str());

    std::string machine = "CPU: ";
    // Architectures without a name here appear as their number, so 64-bit ARM reads "CPU: 12".
    switch (facts.processorArchitecture) {
    case 0: machine += "x86"; break;
    case 6: machine += "IPF"; break;
    case 9: machine += "x64"; break;
    default: machine += std::to_string(facts.processorArchitecture); break;
    }
    machine += ", Windows: ";
    if (facts.versionRead) {
        // KyrCollectBannerFacts leaves the platform at 2 and the product type at 1, so a running
        // system takes the "Wrk " path; the other branches serve facts filled in by a caller.
        if (facts.platformId != 2) {
            machine += "Platform: " + std::to_string(facts.platformId);
        } else {
            switch (facts.productType) {
            case 1: machine += "Wrk "; break;
            case 2: machine += "DC "; break;
            case 3:
                machine += "Srv ";
                if (facts.majorVersion == 5 && facts.minorVersion == 2 && facts.serverR2)
                    machine += "R2 ";
                break;
            default: machine += "ProdType" + std::to_string(facts.productType) + " "; break;
            }
            // Only the low 16 bits of the build number are printed: 0x10005 would show as 5.
            machine += std::to_string(facts.majorVersion) + "." + std::to_string(facts.minorVersion) + " " +
                       facts.servicePack + " Build " + std::to_string(facts.buildNumber & 0xFFFF);
        }
    }
    machine += ", uac: ";
    machine += facts.uac == 1 ? "on" : facts.uac == 0 ? "off" : "?";
    KYR_BANNER_LINE(log, "%s", machine.c_str());

    KYR_BANNER_LINE(log, "%s", Narrow(facts.tokenInfo).c_str());

    // Shifting right by 20 divides by 1048576 and drops the remainder, so 1572864 bytes print as
    // 1.
    KYR_BANNER_LINE(log,
                    "Disk available free\\total (mb): %" PRId64 "\\%" PRId64 ", phys mem avail\\total (mb): %" PRId64
                    "\\%" PRId64,
                    static_cast<int64_t>(facts.diskFreeBytes >> 20), static_cast<int64_t>(facts.diskTotalBytes >> 20),
                    static_cast<int64_t>(facts.memoryAvailableBytes >> 20),
                    static_cast<int64_t>(facts.memoryTotalBytes >> 20));

    SKyrCalendarTime utc = {};
    SKyrCalendarTime local = {};
    // Both conversions start from the same stored second, so the two times differ only by the
    // zone's offset.
    KyrToUtcTime(facts.now, utc);
    KyrToLocalTime(facts.now, local);
    KYR_BANNER_LINE(log, "UTC: %s, local: %s", FormatTime(utc).c_str(), FormatTime(local).c_str());

    KyrFindTorrentProcesses(log, facts.processes);
}

void KyrInstallStartBanner() { CKyrLog::SetBannerWriter(&BannerWriter); }
