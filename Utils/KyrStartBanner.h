#pragma once
// The start banner: the block of lines that a log writes once, before its first record reaches an
// output, describing the build, the program file, the command line, the folders, the machine, the
// user's rights and any running file-sharing client. KyrInstallStartBanner plugs it into
// CKyrLog::SetBannerWriter; the environment calls it once at start-up.
//
// The banner is built in two steps so that tests can give it the facts: KyrCollectBannerFacts reads
// them from the running system, KyrWriteStartBanner turns them into lines. Both run on the thread
// that writes the log's first record, with the log's lock held.

#include <cstdint>
#include <string>
#include <vector>

class CKyrLog;

struct SKyrBannerFacts
{
    std::wstring programPath; // empty when unknown
    // From KyrGetExeInfo on the program file.
    bool exeInfoRead = false; // the time stamp was read
    int64_t exeSize = 0;
    uint32_t linkTimeStamp = 0; // seconds since 1970
    std::wstring commandLine;
    std::wstring rootFolder;
    std::wstring fileSecurity; // the program file's description (CKyrWinSecurity)
    // The machine, in the system's terms: processor architecture 0 x86, 6 IPF, 9 x64, 5 ARM,
    // 12 ARM64; platform 2 for the NT line; product type 1 workstation, 2 domain controller,
    // 3 server.
    int processorArchitecture = 0;
    bool versionRead = false;
    int platformId = 2;
    int productType = 1;
    int majorVersion = 0;
    int minorVersion = 0;
    std::string servicePack;
    int buildNumber = 0;
    bool serverR2 = false;
    int uac = -1; // 1 on, 0 off, -1 unknown
    std::wstring tokenInfo;
    // 0 when unknown.
    uint64_t diskFreeBytes = 0;
    uint64_t diskTotalBytes = 0;
    uint64_t memoryAvailableBytes = 0;
    uint64_t memoryTotalBytes = 0;
    int64_t now = 0; // seconds since 1970, read once
    struct SProcess
    {
        std::string exeName;
        std::string version; // "a.b.c.d", or empty when the program carries none
    };
    std::vector<SProcess> processes; // every running process
};

SKyrBannerFacts KyrCollectBannerFacts();
// Writes the lines to the log (level 0, no event source, source file "KyrLog") and keeps the
// program file's name, size and link time text in it.
void KyrWriteStartBanner(CKyrLog& log, const SKyrBannerFacts& facts);
// Makes every log write the banner built from the running system.
void KyrInstallStartBanner();

// A program file's size and link time stamp (null or empty path: this program). A Windows program
// gives the time stamp of its PE header; an ELF program has none, so its file's modification time
// stands in. False when the time stamp could not be read (the size may still have been stored).
bool KyrGetExeInfo(const wchar_t* path, int64_t* size, uint32_t* linkTimeStamp);
// The process's command line, its arguments joined by the Windows quoting rules.
std::wstring KyrGetCommandLine();
// Writes one line for each running process whose program name contains "torrent" in any case.
void KyrFindTorrentProcesses(CKyrLog& log, const std::vector<SKyrBannerFacts::SProcess>& processes);
