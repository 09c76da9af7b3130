#pragma once
// CKyrWebBrowser: one browser process driven over its debugging pipe (its file descriptors 3 and 4):
// JSON messages separated by NUL bytes. It starts the process in a process group of its own, reads
// its messages on a thread of its own and hands each one to the message handler there; commands may
// be sent from any thread, and a caller may wait (bounded) for the answer to one of them.
// The browser exits when the pipe closes, so it never outlives the process that started it; the
// destructor also ends its process group.
//
// Owned by the web core. Send, Call and IsRunning may be called from any thread; the handler runs on
// the reader thread and must not wait for answers.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

class CKyrWebBrowser
{
public:
    typedef std::function<void(CKyrWebBrowser& from, nlohmann::json& message)> THandler;

    // handler gets every message but the answers that a Call waits for (and may take it: the
    // message is not used afterwards); onExit runs once on the reader thread when the pipe closed
    // (the browser exited or was ended).
    CKyrWebBrowser(THandler handler, std::function<void()> onExit);
    ~CKyrWebBrowser();
    CKyrWebBrowser(const CKyrWebBrowser&) = delete;
    CKyrWebBrowser& operator=(const CKyrWebBrowser&) = delete;

    // Starts the program with the arguments (argv[0] included) and returns without waiting for it:
    // its owner asks its first question (the browser answers once it is up). False, logged, when it
    // cannot be started.
    bool Start(const std::vector<std::string>& argv);
    typedef std::function<void(const nlohmann::json& answer)> TAnswer;

    // Sends a command (on a page session when sessionId is not empty); returns its id, 0 when the
    // browser is gone. The answer goes to onAnswer (on the reader thread) when one is given, else
    // nowhere.
    int Send(const std::string& method, const nlohmann::json& params, const std::string& sessionId = std::string(), TAnswer onAnswer = TAnswer());
    // Sends a command and waits up to the seconds for its answer; false on a time-out (noAnswer set
    // when given), an error answer or a browser that went away (logged).
    bool Call(const std::string& method, const nlohmann::json& params, nlohmann::json& result, double seconds,
              const std::string& sessionId = std::string(), bool* noAnswer = nullptr);
    bool IsRunning() const;
    int Pid() const { return m_pid; }
    // Ends the browser: closes the pipe, then terminates its process group (after up to 2 s, or at
    // once when forced: a browser that does not answer) and reaps it. Safe to call twice.
    void Stop(bool force = false);
    // How the browser's process ended, once Stop() has reaped it: "exit code N", "signal N", or
    // empty (not reaped, or stopped while it ran).
    const std::string& Ending() const { return m_ending; }

private:
    int SendMessage(const std::string& method, const nlohmann::json& params, const std::string& sessionId, bool wait, TAnswer onAnswer);
    void ReadLoop();
    void Dispatch(const std::string& text);

    // Set by Start.
    THandler m_handler;
    std::function<void()> m_onExit;
    int m_pid = -1;
    std::string m_ending;
    int m_toBrowser = -1;
    int m_fromBrowser = -1;
    std::thread m_reader;

    // Guards the writes to the pipe.
    std::mutex m_writeLock;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::condition_variable m_answered;
    int m_nextId = 1;
    bool m_running = false;
    std::map<int, nlohmann::json> m_answers;
    std::set<int> m_waiting;
    std::map<int, TAnswer> m_onAnswer;
};
