#pragma once
// CKyrTestWebServer: an HTTP/1.1 server on 127.0.0.1 (a free port) for the web tests. It serves the
// files of a folder, answers given paths with a status and body, after a delay, or never (the
// connection stays open and silent until the server stops), or by a function of the request (its
// method and body included), and records every request's method, path, headers and body. One
// thread accepts, one thread serves each connection (one request, then close).
// Configure before the browser asks; Requests and WaitForRequest may be called from any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
// The bytes of a regular file at path: false (bytes left empty) for a folder, a missing file or one
// that cannot be read, so that a request for a folder's name gets "not found" instead of ending the
// server.
bool KyrTestReadServedFile(const std::string& path, std::string& bytes);


class CKyrTestWebServer
{
public:
    struct SRequest
    {
        std::string m_method;
        std::string m_path; // with its query
        std::map<std::string, std::string> m_headers; // names in lower case
        std::string m_body; // as many bytes as Content-Length says
    };
    struct SAnswer
    {
        int m_status = 200;
        std::string m_body;
        std::string m_contentType = "text/html; charset=utf-8";
        double m_delaySeconds = 0.0;
        bool m_never = false;
        // Sent as the Location header when not empty (a redirect with a 3xx status).
        std::string m_location{};
        // Further headers, each as a line of its own (name, value).
        std::vector<std::pair<std::string, std::string>> m_headers{};
    };

    // folder: the files served for paths without an answer of their own (empty: none).
    explicit CKyrTestWebServer(const std::string& folder = std::string());
    ~CKyrTestWebServer();
    CKyrTestWebServer(const CKyrTestWebServer&) = delete;
    CKyrTestWebServer& operator=(const CKyrTestWebServer&) = delete;

    void SetAnswer(const std::string& path, const SAnswer& answer);
    void SetPage(const std::string& path, const std::string& html) { SetAnswer(path, SAnswer{200, html}); }
    // Answers the path (without its query) by calling the function on the serving thread; a fixed
    // answer of the same path goes first.
    void SetHandler(const std::string& path, std::function<SAnswer(const SRequest&)> handler);
    // The folder's file under "/<code><path>" for each language code, with every "{lang}" in it
    // replaced by the code, answered as the template says (its body aside); false when the file
    // cannot be read.
    bool SetLanguagePage(const std::vector<std::string>& codes, const std::string& path, const std::string& file,
                         const SAnswer& answer);
    bool SetLanguagePage(const std::vector<std::string>& codes, const std::string& path, const std::string& file)
    {
        return SetLanguagePage(codes, path, file, SAnswer{});
    }
    int Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path) const;
    std::vector<SRequest> Requests() const;
    // The first request of the path (query included), waiting up to the seconds for it.
    bool WaitForRequest(const std::string& path, SRequest& request, double seconds = 30.0);

private:
    void Accept();
    void Serve(int fd);

    const std::string m_folder;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, SAnswer> m_answers;
    std::map<std::string, std::function<SAnswer(const SRequest&)>> m_handlers;
    std::vector<SRequest> m_requests;
    std::vector<int> m_clients;
    std::vector<std::thread> m_workers;
};
