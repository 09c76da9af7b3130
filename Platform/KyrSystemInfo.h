#pragma once
// Facts about the machine read from the kernel's files (/proc, /sys) and /etc: processors, memory,
// running processes, hardware identifiers. The WMI facade and the log's start banner are built on
// them. Every function may be called from any thread.
//
// KyrSetSystemRoot lets tests point every read of /proc, /sys, /etc and /usr below another folder
// (a fake machine); production never calls it.

#include <cstdint>
#include <string>
#include <vector>

// Reads of absolute system paths go below root ("" or "/" for the real machine).
void KyrSetSystemRoot(const std::string& root);
// The file behind an absolute system path (with the root applied).
std::string KyrSystemPath(const std::string& absolute);
// The whole text of a system file (at most maxBytes), without a trailing line feed; false when it
// cannot be read (missing, or readable only by root).
bool KyrReadSystemFile(const std::string& absolute, std::string& out, size_t maxBytes = 1 << 20);

struct SKyrProcessEntry
{
    uint32_t pid;
    std::string name;           // the program file's name (the kernel's short name when unreadable)
    std::string executablePath; // empty when the process belongs to another user
};
std::vector<SKyrProcessEntry> KyrEnumProcesses();

struct SKyrCpuPackage
{
    std::string modelName;
    int logicalProcessors;
    int cores;
    int maxClockMhz; // 0 when unknown
};
// One entry per physical processor (package), in the order of their ids.
std::vector<SKyrCpuPackage> KyrCpuPackages();

// The model name of each logical processor of /proc/cpuinfo, in order (empty where the kernel
// gives none, as on some ARM machines).
std::vector<std::string> KyrLogicalProcessorNames();

// The video memory of the first DRM card ("mem_info_vram_total", which drivers with dedicated
// memory offer); false when there is no such card or file.
bool KyrVideoMemoryBytes(uint64_t& bytes);

// Physical memory in bytes; false when /proc/meminfo cannot be read.
bool KyrMemoryStatus(uint64_t& totalBytes, uint64_t& availableBytes);

// "KEY=value" of /etc/os-release (quotes removed), or empty.
std::string KyrOsReleaseValue(const std::string& key);

// Free bytes available to this user and total bytes of the volume holding path (a '\' or '/'
// path); false when it cannot be read.
bool KyrDiskSpace(const std::string& path, uint64_t& availableBytes, uint64_t& totalBytes);

// The kernel's name of the machine architecture ("x86_64") and release ("6.1.0-18-amd64").
struct SKyrKernelInfo
{
    std::string machine;
    std::string release;
};
SKyrKernelInfo KyrKernelInfo();

// The PCI display adapters: vendor and device ids, their names from the PCI id list when the
// system has one (else empty), and the kernel driver's name.
struct SKyrDisplayAdapter
{
    uint16_t vendorId;
    uint16_t deviceId;
    std::string vendorName;
    std::string deviceName;
    std::string driver;
};
std::vector<SKyrDisplayAdapter> KyrDisplayAdapters();

// The installed system services (systemd unit files ending in ".service", templates excluded):
// name without the suffix and the unit's Description (empty when it has none).
struct SKyrServiceEntry
{
    std::string name;
    std::string description;
};
std::vector<SKyrServiceEntry> KyrInstalledServices();
