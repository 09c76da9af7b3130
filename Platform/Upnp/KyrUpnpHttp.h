#pragma once
// The control point's HTTP client: one request over a new TCP connection to a device on the home
// network (the GET of a root description, the POST of a SOAP action) and its answer, read with
// bounds: the answer's head may hold KYR_UPNP_MAX_HTTP_HEAD bytes and its body the caller's maximum;
// reading stops as soon as an answer announces or sends more (KYR_UPNP_E_TOO_LARGE), so a device
// chooses neither the memory taken nor, past the time-outs, how long the launcher waits. Bodies come
// with a Content-Length, in chunks, or up to the close. Any thread; blocking.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Upnp/KyrUpnp.h"

// The bytes of an answer's status line and headers, and of one chunk-size line.
constexpr size_t KYR_UPNP_MAX_HTTP_HEAD = 16 * 1024;
constexpr size_t KYR_UPNP_MAX_HTTP_CHUNK_LINE = 1024;
// Each wait (connect, send, receive) and the whole exchange, in milliseconds.
constexpr int KYR_UPNP_HTTP_WAIT_MS = 3000;
constexpr int KYR_UPNP_HTTP_EXCHANGE_MS = 10000;

// Reads one HTTP answer from the bytes of a connection as they arrive, within the bounds. Feed takes
// the next bytes (in any split) and answers KYR_UPNP_OK while more is wanted; once the answer is
// complete IsComplete holds; KYR_UPNP_E_TOO_LARGE or KYR_UPNP_E_BAD_ANSWER end the reading. Finish is
// called at the connection's end: a body read up to the close is complete then. One thread.
class CKyrUpnpHttpAnswerReader
{
public:
    explicit CKyrUpnpHttpAnswerReader(size_t maxBody) : m_maxBody(maxBody) {}

    int32_t Feed(const char* data, size_t size);
    int32_t Finish();
    bool IsComplete() const { return m_phase == PHASE_DONE; }
    int Status() const { return m_status; }
    const std::string& Body() const { return m_body; }

private:
    enum EPhase { PHASE_HEAD, PHASE_LENGTH, PHASE_CHUNK_SIZE, PHASE_CHUNK_DATA, PHASE_CHUNK_END, PHASE_TRAILER,
                  PHASE_TO_CLOSE, PHASE_DONE };

    int32_t ParseHead();
    // A body byte run; false when it passes the bound.
    bool AddBody(const char* data, size_t size);

    const size_t m_maxBody;
    EPhase m_phase = PHASE_HEAD;
    // The head, a chunk-size line or a trailer line being collected.
    std::string m_line;
    int m_status = 0;
    size_t m_remaining = 0;
    std::string m_body;
};

struct SKyrUpnpHttpAnswer
{
    int m_status = 0;
    std::string m_body;
};

// Sends method (GET or POST) for the http:// url with the extra header lines (each ending in CRLF)
// and the body, and reads the answer. KYR_UPNP_OK with the answer (whatever its status);
// KYR_UPNP_E_BAD_URL for an address that is not http://host[:port][/path]; KYR_UPNP_E_NO_ANSWER when
// the device cannot be reached or does not answer in time; KYR_UPNP_E_BAD_ANSWER for an answer that
// is not HTTP; KYR_UPNP_E_TOO_LARGE beyond the bounds.
int32_t KyrUpnpHttpExchange(const std::string& url, const std::string& method, const std::string& headers,
                            const std::string& body, size_t maxBody, SKyrUpnpHttpAnswer& answer);
