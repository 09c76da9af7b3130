#pragma once
// SKyrScopedFd: a descriptor closed when the scope ends, unless it was taken. For Platform's own
// code; any thread.

#include <unistd.h>

struct SKyrScopedFd
{
    int m_fd = -1;
    SKyrScopedFd() = default;
    explicit SKyrScopedFd(int fd) : m_fd(fd) {}
    ~SKyrScopedFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    SKyrScopedFd(const SKyrScopedFd&) = delete;
    SKyrScopedFd& operator=(const SKyrScopedFd&) = delete;
    int Take()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
};
