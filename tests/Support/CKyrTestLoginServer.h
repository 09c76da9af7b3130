#pragma once
// CKyrTestLoginServer: the login server that the launcher's login page reaches, on 127.0.0.1, for the
// launcher's tests and the tools. It owns a loopback router server (CKyrTestRouterServer) holding the
// accounts and a web server (CKyrTestWebServer) that serves the test pages (tests/Support/Pages) with
// the login page also at "/en/" and "/de/", the launcher's login address under its "Launcher domain",
// and the news, release notes, system and video pages at the launcher's default addresses.
//
// The route POST /login takes the form fields "user" and "password" (URL-encoded), logs in with login
// kind 1 against the router server, and answers the hexadecimal text that the launcher's login
// handling decodes:
//   "0&session&host&port&public key&IV&key&"  a good login: a new session for every login, the update
//                                           server of the account, the game-master IV and key
//                                           (byte fields in hexadecimal);
//   "1&"                                    an unknown user or a wrong password;
//   "5&0&host&port&public key&&&"            the account is served by the named update server.
// Anything else (no answer from the router server, a bad form) is an HTTP error without a body for
// the launcher. The login page posts /login-ready when it has loaded (answered empty): its count in
// Web().Requests() tells a test when the page's fields take input. A good login's session is admitted by the account's update server when one was given
// (CKyrTestUpdateServer::AdmitSession).
//
// The thread that starts it destroys it; the route runs on the web server's threads, one login at a
// time. The process's environment must be set (a test's, or CKyrToolEnv in a program).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utils/CKyrSmartPtr.h"

class CKyrTestRouterServer;
class CKyrTestUpdateServer;
class CKyrTestWebServer;

class CKyrTestLoginServer
{
public:
    // Where an account's login sends the launcher.
    struct SAccount
    {
        std::string m_user;
        std::string m_password;
        std::string m_usHost = "127.0.0.1";
        int m_usPort = 0;
        // The key the launcher checks the build information with (empty: unsigned builds).
        std::vector<char> m_usPublicKey;
        // Refused with status 5 naming the update server above, instead of logged in.
        bool m_servedElsewhere = false;
        // Admits the sessions of this account's good logins (may be null).
        CKyrTestUpdateServer* m_updateServer = nullptr;
    };

    // pagesFolder: the folder served (default: the test pages of the source tree).
    explicit CKyrTestLoginServer(const std::string& pagesFolder = std::string());
    ~CKyrTestLoginServer();
    CKyrTestLoginServer(const CKyrTestLoginServer&) = delete;
    CKyrTestLoginServer& operator=(const CKyrTestLoginServer&) = delete;

    // Before Start.
    void AddAccount(const SAccount& account);
    // Starts the router server and the web server with the route; false when either does not come
    // up or the login page cannot be read.
    bool Start();
    // The usual set-up: one account whose good login names the update server (by usHost, its port
    // and public key), the update server told to admit only the sessions issued here, then Start.
    bool Start(const std::string& user, const std::string& password, CKyrTestUpdateServer& updateServer,
               const std::string& usHost = "127.0.0.1");

    // "http://127.0.0.1:<port>": the launcher's "Launcher domain".
    std::string Domain() const;
    // Domain() followed by the path.
    std::string Url(const std::string& path) const;
    // How many times the login page said it has loaded (/login-ready).
    int PageLoads() const;
    // POST /login requests answered so far.
    int LoginRequests() const { return m_loginRequests.load(); }
    // The sessions of the good logins, in order.
    std::vector<int64_t> IssuedSessions() const;
    // The bodies of the POST /login answers, in order.
    std::vector<std::string> RepliesSent() const;
    CKyrTestWebServer& Web() { return *m_web; }

    // The reply texts (hexadecimal, upper-case digits) as the route sends them.
    static std::string LoggedInReply(int64_t sessionId, const std::string& host, int port,
                                     const std::vector<char>& publicKey, const std::vector<char>& iv,
                                     const std::vector<char>& key);
    static std::string ServedElsewhereReply(const std::string& host, int port, const std::vector<char>& publicKey);
    static std::string RefusedReply();

private:
    struct SRouteAnswer
    {
        int m_status = 200;
        std::string m_body;
    };
    SRouteAnswer Login(const std::string& form);

    const std::string m_pagesFolder;
    std::unique_ptr<CKyrTestWebServer> m_web;
    CKyrSmartPtr<CKyrTestRouterServer> m_router;
    std::vector<SAccount> m_accounts;
    std::atomic<int> m_loginRequests{0};

    // One login at a time; guards what follows.
    mutable std::mutex m_loginMutex;
    int64_t m_nextSession = 0x5e550001;
    std::vector<int64_t> m_issued;
    std::vector<std::string> m_replies;
};
