#pragma once
// CKyrSocketIOContextImpl: one overlapped I/O item of a socket context: the OVERLAPPED record whose
// address the completion port hands back, one WSABUF, and the byte buffer the WSABUF points into.
// Owned by its socket context (the receive item) or by one send record; touched only under the socket
// context's lock, and its buffer stays untouched while its operation is in flight.

#include <vector>

#include "Platform/KyrCompletionPort.h"
#include "Utils/CKyrRefTarget.h"

class CKyrSocketIOContextImpl : public CKyrRefTarget
{
public:
    CKyrSocketIOContextImpl() : m_overlapped{}, m_wsaBuf{0, nullptr} {}

    // Resizes the buffer to n bytes (the receive buffer) and binds the WSABUF to it.
    void ResizeBuffer(size_t n);
    // Swaps a prepared byte vector into the buffer (the send buffer) and binds the WSABUF to it.
    void SwapBuffer(std::vector<char>& bytes);

    OVERLAPPED* GetOverlapped() { return &m_overlapped; }
    const WSABUF* GetWsaBuf() const { return &m_wsaBuf; }
    std::vector<char>& GetBuffer() { return m_buffer; }

private:
    void Bind();

    OVERLAPPED m_overlapped;
    WSABUF m_wsaBuf;
    std::vector<char> m_buffer;
};
