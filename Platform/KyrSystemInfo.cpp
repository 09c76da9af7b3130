/*
 * Answers questions about the machine by reading text files and links of the kernel and the
 * distribution anew on each call; nothing is cached. File contents, folder listings and link
 * targets come through helpers that first pass the path to KyrSystemPath, so one root setting
 * redirects them together, while disk space and kernel names are asked of the running system
 * directly. The root string is the only shared state and has its own lock.
 */
#include "Platform/KyrSystemInfo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

std::mutex g_rootLock;
std::string g_root; // guarded by g_rootLock

std::string Trim(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// Empty text gives one empty line. For "a\nb" (size 3) the cuts are at 1 and 3, then start becomes
// 4 and the loop ends.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A folder that cannot be opened gives the same empty list as an empty one. The order is by bytes:
// "10" comes before "9".
std::vector<std::string> ListDir(const std::string& absolute)
{
    std::vector<std::string> names;
    DIR* dir = opendir(KyrSystemPath(absolute).c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The blocks of /proc/cpuinfo that describe a logical processor, in order: "key" -> trimmed value.
std::vector<std::map<std::string, std::string>> CpuInfoBlocks()
{
    std::vector<std::map<std::string, std::string>> blocks;
    std::string cpuinfo;
    if (!KyrReadSystemFile("/proc/cpuinfo", cpuinfo))
        return blocks;
    // One block per logical processor, separated by blank lines.
    std::map<std::string, std::string> block;
    // A block without a "processor" key, such as a trailing one about the whole board, is dropped
    // instead of being counted as a processor.
    auto flush = [&] {
        if (block.count("processor") != 0)
            blocks.push_back(block);
        block.clear();
    };
    for (const auto& line : SplitLines(cpuinfo)) {
        size_t colon = line.find(':');
        if (Trim(line).empty()) {
            flush();
        } else if (colon != std::string::npos) {
            block[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
        }
    }
    // KyrReadSystemFile strips trailing line feeds, so no blank line closes the last block;
    // without this call the last processor would be lost.
    flush();
    return blocks;
}

std::string ReadLink(const std::string& absolute)
{
    char buffer[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t length = readlink(KyrSystemPath(absolute).c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(length));
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Base 16 accepts an optional "0x", so "0x1002" from /sys and "1002" from the id list both give
// 4098. Text that is no number gives 0.
uint16_t HexId(const std::string& text) { return static_cast<uint16_t>(strtoul(text.c_str(), nullptr, 16)); }

// Vendor and device names from a PCI id list ("vvvv  Vendor" lines, "\tdddd  Device" below them).
void LookUpPciNames(SKyrDisplayAdapter& adapter)
{
    std::string list;
    // KyrReadSystemFile reports success even when it stops at its limit, so a list beyond the
    // default 1 MiB would lose its end unnoticed; this allows 64 MiB.
    if (!KyrReadSystemFile("/usr/share/misc/pci.ids", list, 64 << 20) &&
        !KyrReadSystemFile("/usr/share/hwdata/pci.ids", list, 64 << 20))
        return;
    bool inVendor = false;
    for (const auto& line : SplitLines(list)) {
        if (line.size() < 7 || line[0] == '#')
            continue;
        if (line[0] != '\t') {
            if (inVendor)
                return;
            if (HexId(line.substr(0, 4)) == adapter.vendorId && line[4] == ' ') {
                inVendor = true;
                adapter.vendorName = Trim(line.substr(4));
            }
        } else if (inVendor && line[1] != '\t' && HexId(line.substr(1, 4)) == adapter.deviceId) {
            // In "\t1234  Name" the id is at 1 to 4 and the name follows. Lines with two tabs
            // describe subsystems, whose ids must not be taken for a device's.
            adapter.deviceName = Trim(line.substr(5));
            return;
        }
    }
}

} // namespace

void KyrSetSystemRoot(const std::string& root)
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_root = root == "/" ? std::string() : root;
}

std::string KyrSystemPath(const std::string& absolute)
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_root + absolute;
}

bool KyrReadSystemFile(const std::string& absolute, std::string& out, size_t maxBytes)
{
    out.clear();
    int fd = open(KyrSystemPath(absolute).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[8192];
    bool ok = true;
    // Files in /proc report no useful size, so the loop reads to the end or the limit. A cut text
    // counts as success; a read error returns false but leaves the part already read in out.
    while (out.size() < maxBytes) {
        ssize_t got = read(fd, buffer, std::min(sizeof(buffer), maxBytes - out.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return ok;
}

std::vector<SKyrProcessEntry> KyrEnumProcesses()
{
    std::vector<SKyrProcessEntry> processes;
    for (const auto& name : ListDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        SKyrProcessEntry entry;
        entry.pid = static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
        entry.executablePath = ReadLink("/proc/" + name + "/exe");
        // The kernel adds this suffix once the program file has been removed. sizeof counts the
        // terminator, hence the - 1: "/opt/app (deleted)" loses 10 of its 18 characters.
        const char deleted[] = " (deleted)";
        if (entry.executablePath.size() > sizeof(deleted) - 1 &&
            entry.executablePath.compare(entry.executablePath.size() - (sizeof(deleted) - 1), std::string::npos,
                                         deleted) == 0)
            entry.executablePath.resize(entry.executablePath.size() - (sizeof(deleted) - 1));
        // The exe link is unreadable for other users' processes and kernel threads; those keep an
        // empty path and take their name from comm.
        if (!entry.executablePath.empty())
            entry.name = BaseName(entry.executablePath);
        else if (!KyrReadSystemFile("/proc/" + name + "/comm", entry.name, 256))
            continue; // gone meanwhile
        processes.push_back(entry);
    }
    // Needed because ListDir sorted the process ids as text.
    std::sort(processes.begin(), processes.end(),
              [](const SKyrProcessEntry& a, const SKyrProcessEntry& b) { return a.pid < b.pid; });
    return processes;
}

std::vector<std::string> KyrLogicalProcessorNames()
{
    std::vector<std::string> names;
    // operator[] yields an empty string for a missing model name, so the list keeps one entry per
    // processor.
    for (auto& block : CpuInfoBlocks())
        names.push_back(block["model name"]);
    return names;
}

// Groups the logical processors by "physical id". Eight blocks with id 0 and core ids 0 to 3, each
// seen twice, give one package with 8 logical processors and 4 cores.
std::vector<SKyrCpuPackage> KyrCpuPackages()
{
    struct SPackage
    {
        std::string modelName;
        int logical = 0;
        std::set<std::string> coreIds;
        int firstCpu = -1;
        double mhz = 0;
    };
    std::map<int, SPackage> packages;
    for (auto& block : CpuInfoBlocks()) {
        // Without a "physical id" the processors all fall into package 0.
        int id = block.count("physical id") != 0 ? atoi(block["physical id"].c_str()) : 0;
        SPackage& package = packages[id];
        ++package.logical;
        if (block.count("core id") != 0)
            package.coreIds.insert(block["core id"]);
        if (package.firstCpu < 0) {
            package.firstCpu = atoi(block["processor"].c_str());
            package.modelName = block["model name"];
            package.mhz = atof(block["cpu MHz"].c_str());
        }
    }
    std::vector<SKyrCpuPackage> result;
    for (auto& [id, package] : packages) {
        SKyrCpuPackage out;
        out.modelName = package.modelName;
        out.logicalProcessors = package.logical;
        out.cores = package.coreIds.empty() ? package.logical : static_cast<int>(package.coreIds.size());
        std::string khz;
        // cpufreq gives the maximum in kHz (3600000 becomes 3600). Without it "cpu MHz" stands in,
        // which may be the momentary clock; if that is missing too, the result is 0.
        if (KyrReadSystemFile("/sys/devices/system/cpu/cpu" + std::to_string(package.firstCpu) +
                                  "/cpufreq/cpuinfo_max_freq",
                              khz) &&
            atol(khz.c_str()) > 0)
            out.maxClockMhz = static_cast<int>(atol(khz.c_str()) / 1000);
        else
            out.maxClockMhz = static_cast<int>(std::lround(package.mhz));
        result.push_back(out);
    }
    return result;
}

bool KyrMemoryStatus(uint64_t& totalBytes, uint64_t& availableBytes)
{
    std::string meminfo;
    if (!KyrReadSystemFile("/proc/meminfo", meminfo))
        return false;
    std::map<std::string, uint64_t> kib;
    for (const auto& line : SplitLines(meminfo)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            kib[line.substr(0, colon)] = strtoull(line.c_str() + colon + 1, nullptr, 10);
    }
    if (kib.count("MemTotal") == 0)
        return false;
    totalBytes = kib["MemTotal"] * 1024;
    // MemFree is the fallback where MemAvailable is missing; it leaves out reclaimable cache and
    // so reads lower. Values are in KiB: 1000 becomes 1024000 bytes.
    availableBytes = (kib.count("MemAvailable") != 0 ? kib["MemAvailable"] : kib["MemFree"]) * 1024;
    return true;
}

std::string KyrOsReleaseValue(const std::string& key)
{
    std::string text;
    // The second file is read only when the first cannot be, not when the first lacks the key.
    if (!KyrReadSystemFile("/etc/os-release", text) && !KyrReadSystemFile("/usr/lib/os-release", text))
        return std::string();
    for (const auto& line : SplitLines(text)) {
        // The "=" belongs to the comparison, so "VERSION" does not match a "VERSION_ID=" line.
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = Trim(line.substr(key.size() + 1));
        // Quotes go only as a matching pair; the size check keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

// The path is used as given, without the root of KyrSetSystemRoot.
bool KyrDiskSpace(const std::string& path, uint64_t& availableBytes, uint64_t& totalBytes)
{
    std::string systemPath = path;
    std::replace(systemPath.begin(), systemPath.end(), '\\', '/');
    struct statvfs st;
    if (statvfs(systemPath.c_str(), &st) != 0)
        return false;
    // f_bavail leaves out blocks reserved for root. The cast makes the product 64 bits wide.
    availableBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    return true;
}

SKyrKernelInfo KyrKernelInfo()
{
    utsname names;
    if (uname(&names) != 0)
        return SKyrKernelInfo{};
    return SKyrKernelInfo{names.machine, names.release};
}

std::vector<SKyrDisplayAdapter> KyrDisplayAdapters()
{
    std::vector<SKyrDisplayAdapter> adapters;
    for (const auto& device : ListDir("/sys/bus/pci/devices")) {
        std::string base = "/sys/bus/pci/devices/" + device;
        std::string pciClass;
        // The class file holds a number such as 0x030000, whose leading byte 03 means a display
        // controller.
        if (!KyrReadSystemFile(base + "/class", pciClass) || pciClass.compare(0, 4, "0x03") != 0)
            continue;
        SKyrDisplayAdapter adapter;
        std::string id;
        adapter.vendorId = KyrReadSystemFile(base + "/vendor", id) ? HexId(id) : 0;
        adapter.deviceId = KyrReadSystemFile(base + "/device", id) ? HexId(id) : 0;
        // The entry is a link whose target ends in the driver's name; with no driver bound the
        // name stays empty.
        adapter.driver = BaseName(ReadLink(base + "/driver"));
        LookUpPciNames(adapter);
        adapters.push_back(adapter);
    }
    return adapters;
}

bool KyrVideoMemoryBytes(uint64_t& bytes)
{
    // The cards in the order of their numbers ("card0", "card1"; "card0-DP-1" are connectors).
    int first = -1;
    for (const auto& name : ListDir("/sys/class/drm")) {
        if (name.compare(0, 4, "card") != 0 || name.size() == 4 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        // Compared as numbers because ListDir's text order puts card10 before card2.
        const int number = atoi(name.c_str() + 4);
        if (first < 0 || number < first)
            first = number;
    }
    std::string text;
    // Only the lowest-numbered card is asked; when it lacks the file the call fails even if
    // another card has it.
    if (first < 0 ||
        !KyrReadSystemFile("/sys/class/drm/card" + std::to_string(first) + "/device/mem_info_vram_total", text, 64))
        return false;
    char* end = nullptr;
    // strtoull never clears errno, so an older error would otherwise be taken for an overflow
    // here.
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str())
        return false;
    bytes = value;
    return true;
}

std::vector<SKyrServiceEntry> KyrInstalledServices()
{
    static const char* const kUnitFolders[] = {"/etc/systemd/system", "/run/systemd/system",
                                               "/usr/local/lib/systemd/system", "/lib/systemd/system",
                                               "/usr/lib/systemd/system"};
    const std::string suffix = ".service";
    std::map<std::string, SKyrServiceEntry> services; // the first folder that has a unit wins
    std::set<std::string> masked;                     // a unit linked to /dev/null hides the others
    for (const char* folder : kUnitFolders) {
        for (const auto& file : ListDir(folder)) {
            // The <= also refuses a file named just ".service", which would give an empty name.
            if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0 ||
                file.find('@') != std::string::npos)
                continue;
            std::string name = file.substr(0, file.size() - suffix.size());
            // Also drops the repeats that appear where /lib is a link to /usr/lib.
            if (services.count(name) != 0 || masked.count(name) != 0)
                continue;
            std::string path = std::string(folder) + "/" + file;
            if (ReadLink(path) == "/dev/null") {
                masked.insert(name);
                continue;
            }
            std::string unit;
            // An unreadable unit is not recorded, so a later folder can still supply the name.
            if (!KyrReadSystemFile(path, unit, 1 << 20))
                continue;
            SKyrServiceEntry entry{name, std::string()};
            for (const auto& line : SplitLines(unit)) {
                if (line.compare(0, 12, "Description=") == 0) {
                    entry.description = Trim(line.substr(12));
                    break;
                }
            }
            services[name] = entry;
        }
    }
    std::vector<SKyrServiceEntry> result;
    for (auto& [name, entry] : services)
        result.push_back(entry);
    return result;
}
