/*
 * Starts a browser as a child process and exchanges NUL-ended JSON messages with it over two
 * pipes. SendMessage numbers each command and writes it out; ReadLoop, on its own thread, cuts the
 * incoming bytes into messages, and Dispatch passes an answer by its id to the waiting Call or to
 * its callback, and a message without an id to the handler. m_lock guards the ids, waiters and
 * answers, m_writeLock the writes. When the pipe ends, ReadLoop clears m_running and wakes the
 * waiters. Stop joins that thread, so it must not be called on it.
 */
#include "Platform/Web/CKyrWebBrowser.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"

extern char** environ;

CKyrWebBrowser::CKyrWebBrowser(THandler handler, std::function<void()> onExit) : m_handler(std::move(handler)), m_onExit(std::move(onExit)) {}

// Handlers may still run until Stop has joined the reader, so whatever they use must outlive this
// object.
CKyrWebBrowser::~CKyrWebBrowser() { Stop(); }

// Needs at least argv[0], a path, as posix_spawn does not search PATH. It may run again only after
// Stop, because assigning to a joinable std::thread terminates the program.
bool CKyrWebBrowser::Start(const std::vector<std::string>& argv)
{
    int toBrowser[2];
    int fromBrowser[2];
    // Close-on-exec keeps this side's pipe ends out of the child. If the child held the write end
    // of its own input, it would never see that pipe close.
    if (pipe2(toBrowser, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
        close(toBrowser[0]);
        close(toBrowser[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser reads commands on 3 and writes messages on 4.
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The browser's own diagnostics go to the terminal only when asked for.
    if (getenv("KYR_WEB_BROWSER_LOG") == nullptr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that ending the browser ends its helpers too.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Ignored signals stay ignored across an exec, so these are set back to their defaults for the
    // browser.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGIO); // ignored by a launcher that asked whether a file has writers
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal mask is inherited as well; the browser starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The group, defaults and mask set above take effect only through these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copies of these ends. Kept open here, the write end would stop
    // ReadLoop from ever seeing the end of the pipe.
    close(toBrowser[0]);
    close(fromBrowser[1]);
    if (error != 0) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Cannot start the web browser %s, error %d", argv[0].c_str(), error);
        close(toBrowser[1]);
        close(fromBrowser[0]);
        return false;
    }
    m_pid = pid;
    m_toBrowser = toBrowser[1];
    m_fromBrowser = fromBrowser[0];
    {
        // Set before the reader starts: a browser that ends at once makes ReadLoop clear the flag,
        // and setting it later would undo that.
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = true;
    }
    m_reader = std::thread([this] { ReadLoop(); });
    return true;
}

int CKyrWebBrowser::Send(const std::string& method, const nlohmann::json& params, const std::string& sessionId, TAnswer onAnswer)
{
    return SendMessage(method, params, sessionId, false, std::move(onAnswer));
}

int CKyrWebBrowser::SendMessage(const std::string& method, const nlohmann::json& params, const std::string& sessionId, bool wait, TAnswer onAnswer)
{
    int id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Ids count up from 1, so 0 is free to mean that the browser is gone.
        if (!m_running)
            return 0;
        id = m_nextId++;
        // Registered before the command goes out, so that the answer cannot slip past the waiter.
        if (wait)
            m_waiting.insert(id);
        if (onAnswer)
            m_onAnswer[id] = std::move(onAnswer);
    }
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!sessionId.empty())
        message["sessionId"] = sessionId;
    // Non-ASCII text goes escaped, so that no byte of the message can be taken for the separator.
    std::string text = message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (getenv("KYR_WEB_TRACE") != nullptr)
        fprintf(stderr, "web> %.300s\n", text.c_str());
    text.push_back('\0');
    // Held for the whole message, so that commands from two threads do not mix when a write is
    // partial. m_lock is already released: the reader needs it to go on emptying the other pipe
    // while this write blocks.
    std::lock_guard<std::mutex> guard(m_writeLock);
    size_t written = 0;
    while (written < text.size() && m_toBrowser >= 0) {
        const ssize_t n = write(m_toBrowser, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // The id is returned even when the write fails, so it does not prove that the command
        // arrived.
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    return id;
}

bool CKyrWebBrowser::Call(const std::string& method, const nlohmann::json& params, nlohmann::json& result, double seconds, const std::string& sessionId,
                          bool* noAnswer)
{
    if (noAnswer != nullptr)
        *noAnswer = false;
    const int id = SendMessage(method, params, sessionId, true, TAnswer());
    if (id == 0)
        return false;
    std::unique_lock<std::mutex> lock(m_lock);
    // Every answer wakes all callers, and each looks for its own id. The result is true for an
    // answer or a browser that went away, and false only on a time-out.
    const bool answered = m_answered.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_answers.count(id) != 0 || !m_running; });
    // From here on a late answer finds no waiter, and Dispatch drops it instead of storing it for
    // nobody.
    m_waiting.erase(id);
    if (m_answers.count(id) == 0) {
        if (noAnswer != nullptr)
            *noAnswer = !answered;
        lock.unlock();
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser command %s got no answer%s", method.c_str(), answered ? " (browser gone)" : "");
        return false;
    }
    nlohmann::json answer = std::move(m_answers[id]);
    m_answers.erase(id);
    lock.unlock();
    if (answer.contains("error")) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser command %s failed: %s",
                         method.c_str(), KyrLogText(answer["error"].dump(), KYR_LOG_MESSAGE_BYTES).c_str());
        return false;
    }
    result = answer.value("result", nlohmann::json::object());
    return true;
}

bool CKyrWebBrowser::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}

void CKyrWebBrowser::ReadLoop()
{
    // A page decides how long some messages are (what it hands the bridge, logs or shows): one longer
    // than the bound is skipped up to its end instead of being held.
    constexpr size_t kMaxMessage = 64u << 20;
    // Holds the start of a message that is split over several reads. While skipped is not 0, an
    // oversized message is being passed over, and skipped counts its bytes so far.
    std::string pending;
    size_t skipped = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(m_fromBrowser, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t start = 0;
        // A read of "A", NUL, "B" dispatches "A" and keeps "B" in pending until its own NUL
        // arrives.
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buffer[i] != '\0')
                continue;
            if (skipped > 0) {
                KYR_PLATFORM_LOG(KYR_LOG_WARNING, "Web browser message of %zu bytes skipped: longer than %zu", skipped + i - start, kMaxMessage);
                skipped = 0;
            } else {
                pending.append(buffer + start, i - start);
                Dispatch(pending);
            }
            pending.clear();
            start = i + 1;
        }
        const size_t rest = static_cast<size_t>(n) - start;
        if (skipped > 0) {
            skipped += rest;
        } else if (pending.size() + rest > kMaxMessage) {
            skipped = pending.size() + rest;
            // The swap gives the memory back, which clear() would keep.
            std::string().swap(pending);
        } else {
            pending.append(buffer + start, rest);
        }
    }
    {
        // Changed under the lock, so that a Call about to sleep cannot miss the wake-up. Callbacks
        // still in m_onAnswer are not run.
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        m_answered.notify_all();
    }
    if (m_onExit)
        m_onExit();
}

void CKyrWebBrowser::Dispatch(const std::string& text)
{
    if (getenv("KYR_WEB_TRACE") != nullptr)
        fprintf(stderr, "web< %.300s\n", text.c_str());
    // With exceptions off, a text that does not parse gives a discarded value instead of throwing
    // on the reader thread.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "Web browser sent a message that is not JSON (%zu bytes)", text.size());
        return;
    }
    if (message.contains("id") && message["id"].is_number_integer()) {
        const int id = message["id"].get<int>();
        TAnswer onAnswer;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A waiting Call comes first and takes the message; the caller's own thread then reads
            // it from m_answers.
            if (m_waiting.count(id) != 0) {
                m_answers[id] = std::move(message);
                m_answered.notify_all();
                return;
            }
            auto it = m_onAnswer.find(id);
            if (it != m_onAnswer.end()) {
                onAnswer = std::move(it->second);
                m_onAnswer.erase(it);
            }
        }
        // Called after m_lock is released, since the callback may send another command, which
        // takes the same lock.
        if (onAnswer)
            onAnswer(message);
        return;
    }
    if (m_handler)
        m_handler(*this, message);
}

void CKyrWebBrowser::Stop(bool force)
{
    // Closing this end comes first, as it is what asks the browser to exit by itself.
    if (m_toBrowser >= 0) {
        std::lock_guard<std::mutex> guard(m_writeLock);
        close(m_toBrowser);
        m_toBrowser = -1;
    }
    if (m_pid > 0) {
        // A closed pipe ends the browser; give it 2 s before its group is ended by force.
        int status = 0;
        bool reaped = false;
        // 200 looks 10 ms apart make the 2 s; when forced there is one look.
        for (int i = 0; i < (force ? 1 : 200) && !reaped; ++i) {
            reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!reaped)
                usleep(10000);
        }
        // The negative number addresses the whole group, whose id is the browser's pid. It is sent
        // even when the browser itself has been reaped, for helpers that are still running.
        kill(-m_pid, SIGKILL);
        if (reaped)
            m_ending = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit code " + std::to_string(WEXITSTATUS(status));
        else
            waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // With the group killed, the pipe's write end closes, read returns 0 and ReadLoop ends, so
    // this join comes after the kill. The read end is closed only afterwards, because the reader
    // uses it until then.
    if (m_reader.joinable())
        m_reader.join();
    if (m_fromBrowser >= 0) {
        close(m_fromBrowser);
        m_fromBrowser = -1;
    }
}
