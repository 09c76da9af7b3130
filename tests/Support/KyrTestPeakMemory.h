#pragma once
// A process's peak resident size (the test process's own, or a child's), for tests that bound what an
// operation may take: the kernel's high-water mark is reset, the operation runs, and the growth of
// the mark over the size resident before is what it took at its peak. Linux /proc; any thread (the
// mark is the process's).

#include <cstdint>
#include <fstream>
#include <string>

class CKyrTestPeakMemory
{
public:
    // pid: the process watched (0: this one).
    explicit CKyrTestPeakMemory(int pid = 0) : m_proc(pid > 0 ? "/proc/" + std::to_string(pid) : "/proc/self") {}

    // Resets the high-water mark to the current resident size; false where the kernel refuses it
    // (a test then skips its bound).
    bool Start()
    {
        std::ofstream clear(m_proc + "/clear_refs");
        clear << "5";
        clear.close();
        m_base = Read("VmRSS:");
        return clear.good() && m_base >= 0 && Read("VmHWM:") <= m_base + (1 << 20);
    }
    // Bytes the peak rose above the resident size at Start.
    int64_t Growth() const { return Read("VmHWM:") - m_base; }

private:
    int64_t Read(const std::string& field) const
    {
        std::ifstream status(m_proc + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, field.size(), field) == 0)
                return std::stoll(line.substr(field.size())) * 1024;
        }
        return -1;
    }

    std::string m_proc;
    int64_t m_base = -1;
};
