// A stand-in for the game client: it takes the launcher's session message on
// "\\.\pipe\KyrCryEnginePipeUc" and then its network information on "\\.\pipe\KyrPipeNetInfo",
// answering each with one byte, as the game does. It checks each message byte by byte (size,
// lengths within their fields, zero bytes after every text, the Steam flag 0 or 1, the TJC port 0)
// and writes what it found, with the game history it saw at its start, to the report file:
// "key=value" lines, then "result=ok" or the first violation.
//
//   KyrFakeGameClient --report FILE [--exit-before-read] [--no-answer] [--first-pipe-only]
//                     [--lose-session-answer] [--withhold-answers] [--stall-after-session]
//                     [--write-history PROBLEM,OBJECT,GAME,TRANSPORT,LOGIC,REASON]
//
// It waits for each pipe and its message as long as the launcher's bounds for that pipe
// (KyrUcGamePipes.h); a wait that ends unanswered is reported with its pipe and seconds ("no server
// on <pipe> within 60 s").
// --exit-before-read leaves at once; --no-answer reads the session message and leaves without an
// answer; --first-pipe-only leaves after the session message's answer; --lose-session-answer sends no
// answer to the session message but goes on to the network information, as if its answer was lost;
// --withhold-answers answers neither message; --stall-after-session reads the session message and
// then neither answers nor goes on. The last two then wait for the launcher to close the pipe it
// still holds, up to twice the launcher's bounds of both pipes together, and report how that wait
// ended ("end=..."). --write-history writes these game-history values before it leaves, as the game
// does when a session ends. The history and the report are written before the last answer, so a
// launcher that got it finds both; the report goes in place whole (written beside it, then renamed).
// Exit code 0, 2 for a message that breaks its layout or a launcher that kept a pipe beyond the
// bounds, 3 for a pipe that cannot be reached or read, 4 for bad arguments. Unknown arguments (the
// game's own, such as "-launcher") are ignored.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KyrUc/Env/KyrUcGameHistory.h"
#include "KyrUc/Game/KyrUcGamePipes.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrNamedPipe.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrToolEnv.h"

namespace {

struct SReport
{
    std::vector<std::pair<std::string, std::string>> m_lines;
    std::string m_violation;

    void Add(const std::string& key, const std::string& value) { m_lines.emplace_back(key, value); }
    void Fail(const std::string& what)
    {
        if (m_violation.empty())
            m_violation = what;
    }
    bool Write(const std::string& path) const
    {
        const std::string temporary = path + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            for (const auto& [key, value] : m_lines)
                out << key << '=' << value << '\n';
            out << "result=" << (m_violation.empty() ? "ok" : m_violation) << '\n';
            if (!out.flush())
                return false;
        }
        return rename(temporary.c_str(), path.c_str()) == 0;
    }
};

uint64_t GetLe(const unsigned char* bytes, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}
int32_t GetInt32(const unsigned char* bytes) { return static_cast<int32_t>(GetLe(bytes, 4)); }

// A length field and its text field of fieldSize bytes: the length must stay within maxLength and
// every byte after the text must be zero.
std::string GetText(const unsigned char* msg, size_t lengthOffset, size_t fieldSize, int maxLength, const char* name,
                    SReport& report)
{
    const int32_t length = GetInt32(msg + lengthOffset);
    if (length < 0 || length > maxLength) {
        report.Fail(std::string(name) + " length " + std::to_string(length) + " out of range");
        return std::string();
    }
    const unsigned char* text = msg + lengthOffset + 4;
    for (size_t i = static_cast<size_t>(length); i < fieldSize; ++i) {
        if (text[i] != 0) {
            report.Fail(std::string(name) + " not zero at " + std::to_string(i));
            break;
        }
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

std::string Seconds(float seconds)
{
    char text[32];
    snprintf(text, sizeof(text), "%g s", static_cast<double>(seconds));
    return text;
}

// Connects to the pipe once its server exists (it may come up later), within seconds.
HANDLE Connect(const char* name, float seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<float>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (KyrWaitNamedPipe(name, 1000)) {
            HANDLE handle = KyrOpenPipeClient(name);
            if (handle != INVALID_HANDLE_VALUE)
                return handle;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return INVALID_HANDLE_VALUE;
}

// Reads one message of the handle within seconds: ERROR_SUCCESS, ERROR_SEM_TIMEOUT when none came,
// or the read's error (ERROR_BROKEN_PIPE once the launcher closed its end).
DWORD ReadWithin(HANDLE& handle, std::vector<unsigned char>& msg, float seconds)
{
    msg.assign(4096, 0);
    HANDLE event = KyrCreateEvent(true, false);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD read = 0;
    DWORD error = ERROR_SUCCESS;
    if (!KyrReadPipe(handle, msg.data(), static_cast<DWORD>(msg.size()), &read, &overlapped)) {
        error = KyrGetLastError();
        if (error == ERROR_IO_PENDING) {
            if (KyrWaitForSingleObject(event, static_cast<DWORD>(seconds * 1000.0f)) != WAIT_OBJECT_0)
                error = ERROR_SEM_TIMEOUT;
            else
                error = KyrGetOverlappedResult(handle, &overlapped, &read, false) ? ERROR_SUCCESS : KyrGetLastError();
        }
    }
    if (error == ERROR_SEM_TIMEOUT) {
        KyrCloseHandle(handle); // abandons the read before its event and buffer go
        handle = INVALID_HANDLE_VALUE;
    }
    KyrCloseHandle(event);
    msg.resize(error == ERROR_SUCCESS ? read : 0);
    return error;
}

// One message of the pipe, the pipe and the message each within seconds; false when either does not
// come. The handle stays open (but for a read that timed out) for the answer.
bool ReadMessage(const char* name, float seconds, HANDLE& handle, std::vector<unsigned char>& msg, SReport& report)
{
    handle = Connect(name, seconds);
    if (handle == INVALID_HANDLE_VALUE) {
        report.Fail(std::string("no server on ") + name + " within " + Seconds(seconds));
        return false;
    }
    const DWORD error = ReadWithin(handle, msg, seconds);
    if (error == ERROR_SUCCESS)
        return true;
    if (error == ERROR_SEM_TIMEOUT) {
        report.Fail(std::string("no message on ") + name + " within " + Seconds(seconds));
    } else {
        report.Fail(std::string("read failed on ") + name + ", error " + std::to_string(error));
        KyrCloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    return false;
}

// After an answer withheld: waits until the launcher closes the pipe, up to seconds.
void AwaitLauncherEnd(HANDLE& handle, const char* name, float seconds, SReport& report)
{
    std::vector<unsigned char> msg;
    const DWORD error = ReadWithin(handle, msg, seconds);
    if (error == ERROR_BROKEN_PIPE)
        report.Add("end", std::string("the launcher closed ") + name);
    else if (error == ERROR_SEM_TIMEOUT)
        report.Fail(std::string("the launcher kept ") + name + " open beyond " + Seconds(seconds) + " without an answer");
    else
        report.Fail(std::string("after the answer withheld on ") + name + ": error " + std::to_string(error));
}

void Answer(HANDLE handle)
{
    const unsigned char answer = 1;
    DWORD written = 0;
    (void)KyrWritePipe(handle, &answer, 1, &written, nullptr);
}

void CheckSession(const std::vector<unsigned char>& msg, SReport& report)
{
    report.Add("session.size", std::to_string(msg.size()));
    if (msg.size() != 272) {
        report.Fail("session message of " + std::to_string(msg.size()) + " bytes");
        return;
    }
    report.Add("session.value", std::to_string(GetInt32(&msg[0])));
    report.Add("session.id", std::to_string(static_cast<int64_t>(GetLe(&msg[4], 8))));
    report.Add("session.text", GetText(msg.data(), 12, 256, 256, "session text", report));
}

void CheckNetInfo(const std::vector<unsigned char>& msg, SReport& report)
{
    report.Add("netinfo.size", std::to_string(msg.size()));
    if (msg.size() != 301) {
        report.Fail("net-info message of " + std::to_string(msg.size()) + " bytes");
        return;
    }
    const unsigned char* m = msg.data();
    report.Add("netinfo.session", std::to_string(static_cast<int64_t>(GetLe(m, 8))));
    const struct
    {
        const char* name;
        size_t offset;
    } endpoints[] = {{"rc", 8}, {"ss", 80}, {"cs", 152}};
    for (const auto& endpoint : endpoints) {
        const std::string host = GetText(m, endpoint.offset + 4, 64, 63, endpoint.name, report);
        report.Add(std::string("netinfo.") + endpoint.name, host + ":" + std::to_string(GetInt32(m + endpoint.offset)));
    }
    report.Add("netinfo.loginType", std::to_string(GetInt32(m + 224)));
    report.Add("netinfo.region", GetText(m, 228, 64, 63, "region", report));
    report.Add("netinfo.steam", std::to_string(m[296]));
    if (m[296] > 1)
        report.Fail("steam flag " + std::to_string(m[296]));
    const int32_t tjc = GetInt32(m + 297);
    report.Add("netinfo.tjc", std::to_string(tjc));
    if (tjc != 0)
        report.Fail("tjc port " + std::to_string(tjc));
}

std::string HistoryText(const char* name)
{
    CKyrVariant<int> value = KyrReadGameHistoryValue(name);
    return value.IsNull() ? "null" : std::to_string(value.Get());
}

} // namespace

int main(int argc, char** argv)
{
    std::string reportPath;
    std::string history;
    const SKyrUcGamePipeWaits waits;
    bool exitBeforeRead = false, noAnswer = false, firstPipeOnly = false;
    bool loseSessionAnswer = false, withholdAnswers = false, stallAfterSession = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--report" && i + 1 < argc)
            reportPath = argv[++i];
        else if (argument == "--write-history" && i + 1 < argc)
            history = argv[++i];
        else if (argument == "--exit-before-read")
            exitBeforeRead = true;
        else if (argument == "--no-answer")
            noAnswer = true;
        else if (argument == "--first-pipe-only")
            firstPipeOnly = true;
        else if (argument == "--lose-session-answer")
            loseSessionAnswer = true;
        else if (argument == "--withhold-answers")
            withholdAnswers = true;
        else if (argument == "--stall-after-session")
            stallAfterSession = true;
    }
    if (reportPath.empty()) {
        fprintf(stderr, "usage: %s --report FILE [options]\n", argv[0]);
        return 4;
    }
    CKyrToolEnv env(".", "");
    SReport report;
    for (const char* name : {"ProblemType", "ObjectGUID", "GhGameId", "TransportDisconnectId", "LogicDisconnectId"})
        report.Add(std::string("history.") + name, HistoryText(name));
    report.Add("history.DisconnectReason", CKyrStrConversion::WideToUtf8(KyrReadDisconnectReason()));

    int exitCode = 0;
    // The session pipe while its answer is withheld, and the net-info message's answer, which goes
    // last, once the history and the report are written, so that a launcher that has its answer
    // finds both complete.
    HANDLE session = INVALID_HANDLE_VALUE;
    HANDLE lastAnswer = INVALID_HANDLE_VALUE;
    // The pipe whose end the launcher is to close while the game withholds its answer.
    HANDLE* awaited = nullptr;
    const char* awaitedName = nullptr;
    if (!exitBeforeRead) {
        std::vector<unsigned char> msg;
        if (!ReadMessage(KYR_GAME_PIPE_NAME, waits.m_session, session, msg, report)) {
            exitCode = 3;
        } else {
            CheckSession(msg, report);
            const bool withheld = loseSessionAnswer || withholdAnswers || stallAfterSession;
            if (withheld) {
                report.Add("session.answer", "withheld");
            } else {
                if (!noAnswer)
                    Answer(session);
                KyrCloseHandle(session);
                session = INVALID_HANDLE_VALUE;
            }
            if (stallAfterSession) {
                awaited = &session;
                awaitedName = KYR_GAME_PIPE_NAME;
            } else if (!noAnswer && !firstPipeOnly) {
                if (!ReadMessage(KYR_NI_PIPE_NAME, waits.m_netInfo, lastAnswer, msg, report)) {
                    exitCode = 3;
                } else {
                    CheckNetInfo(msg, report);
                    if (withholdAnswers) {
                        report.Add("netinfo.answer", "withheld");
                        awaited = &lastAnswer;
                        awaitedName = KYR_NI_PIPE_NAME;
                    }
                }
            }
        }
    }
    if (awaited != nullptr && *awaited != INVALID_HANDLE_VALUE)
        AwaitLauncherEnd(*awaited, awaitedName, 2 * (waits.m_session + waits.m_netInfo), report);
    if (!history.empty()) {
        std::vector<std::string> values;
        std::stringstream in(history);
        for (std::string value; std::getline(in, value, ',');)
            values.push_back(value);
        if (values.size() < 5)
            return 4;
        const char* names[] = {"ProblemType", "ObjectGUID", "GhGameId", "TransportDisconnectId", "LogicDisconnectId"};
        for (size_t i = 0; i < 5; ++i)
            KyrWriteGameHistoryValue(names[i], atoi(values[i].c_str()));
        KyrWriteDisconnectReason(CKyrStrConversion::Utf8ToWide(values.size() > 5 ? values[5] : std::string()));
    }
    if (exitCode == 0 && !report.m_violation.empty())
        exitCode = 2;
    const bool written = report.Write(reportPath);
    if (lastAnswer != INVALID_HANDLE_VALUE) {
        if (!withholdAnswers)
            Answer(lastAnswer);
        KyrCloseHandle(lastAnswer);
    }
    if (session != INVALID_HANDLE_VALUE)
        KyrCloseHandle(session);
    return written ? exitCode : 3;
}
