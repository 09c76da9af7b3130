/*
 * Answers a login form posted over HTTP by carrying out a real login against a router server in
 * the same process. Start loads the accounts into the router server before the web server and its
 * routes come up. Each posted form then gets fresh session data, which is stored in the router's
 * account, fetched back through a router client and encoded as the reply text. One mutex covers
 * the whole login as well as the lists of sessions and replies that tests read.
 */
#include "tests/Support/CKyrTestLoginServer.h"


#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "tests/Support/CKyrTestRouterClient.h"
#include "tests/Support/CKyrTestRouterServer.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/CKyrTestWebServer.h"

namespace {

std::string Hex(const std::vector<char>& bytes)
{
    return CKyrStrConversion::BinToHex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Encodes the characters of a text as bytes, so "1&" becomes "3126".
std::string HexText(const std::string& text) { return Hex(std::vector<char>(text.begin(), text.end())); }

// One field of an application/x-www-form-urlencoded body ('+' is a space, %XX a byte); false when
// the field is missing.
bool FormField(const std::string& form, const std::string& name, std::string& value)
{
    size_t at = 0;
    // The last field sets at to one past the size, which ends the loop; an empty form is still
    // looked at once.
    while (at <= form.size()) {
        size_t end = form.find('&', at);
        if (end == std::string::npos)
            end = form.size();
        const std::string pair = form.substr(at, end - at);
        const size_t equals = pair.find('=');
        // A pair without '=' is compared whole by substr but does not count as the field, while
        // "user=" is found with an empty value.
        if (pair.substr(0, equals) == name && equals != std::string::npos) {
            value.clear();
            // "a%20b+c" gives "a b c". A '%' without two hexadecimal digits after it is kept as it
            // stands.
            for (size_t i = equals + 1; i < pair.size(); ++i) {
                if (pair[i] == '+') {
                    value += ' ';
                } else if (pair[i] == '%' && i + 2 < pair.size() && isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                           isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
                    value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += pair[i];
                }
            }
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A file that cannot be read comes back as an empty string, which Start treats as a failure.
std::string ReadFile(const std::string& path)
{
    std::string bytes;
    return KyrTestReadServedFile(path, bytes) ? bytes : std::string();
}

} // namespace

CKyrTestLoginServer::CKyrTestLoginServer(const std::string& pagesFolder)
    : m_pagesFolder(pagesFolder.empty() ? std::string(KYR_TEST_PAGES_DIR) : pagesFolder)
{
}

CKyrTestLoginServer::~CKyrTestLoginServer()
{
    // The web server first: its threads may be in a login.
    m_web.reset();
    if (m_router)
        m_router->CloseConnection();
}

void CKyrTestLoginServer::AddAccount(const SAccount& account) { m_accounts.push_back(account); }

bool CKyrTestLoginServer::Start(const std::string& user, const std::string& password, CKyrTestUpdateServer& updateServer,
                                const std::string& usHost)
{
    SAccount account;
    account.m_user = user;
    account.m_password = password;
    account.m_usHost = usHost;
    account.m_usPort = updateServer.GetPort();
    account.m_usPublicKey = updateServer.GetPublicKey();
    account.m_updateServer = &updateServer;
    // Set before the servers start, so no login can be answered while the update server still
    // admits other sessions.
    updateServer.AdmitOnlyIssuedSessions();
    AddAccount(account);
    return Start();
}

bool CKyrTestLoginServer::Start()
{
    const std::string loginPage = ReadFile(m_pagesFolder + "/login.html");
    if (loginPage.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "Test login server: cannot read %s/login.html", m_pagesFolder.c_str());
        return false;
    }
    m_router = new CKyrTestRouterServer();
    // These entries carry no session or keys yet; Login sets the account again with both before it
    // connects.
    for (const SAccount& account : m_accounts) {
        CKyrTestRouterServer::SAccount routerAccount;
        routerAccount.m_password = CKyrStrConversion::Utf8ToWide(account.m_password);
        routerAccount.m_usHost = account.m_usHost;
        routerAccount.m_usPort = account.m_usPort;
        routerAccount.m_bytes = account.m_usPublicKey;
        routerAccount.m_otherUs = account.m_servedElsewhere;
        m_router->SetAccount(CKyrStrConversion::Utf8ToWide(account.m_user), routerAccount);
    }
    SKyrNetContainerCfg cfg;
    cfg.m_shortRpcClassIds = true;
    if (!m_router->Start(cfg))
        return false;
    m_web.reset(new CKyrTestWebServer(m_pagesFolder));
    if (m_web->Port() == 0)
        return false;
    // The login page is already in memory here, so these two addresses serve the text read at the
    // start of this method.
    for (const char* path : {"/en/", "/de/"})
        m_web->SetPage(path, loginPage);
    // The launcher's other pages at their default addresses (pages the folder lacks are not found).
    const std::vector<std::string> languages{"en", "de"};
    for (const auto& [path, file] : std::vector<std::pair<const char*, const char*>>{
             {"/home/news", "news.html"}, {"/rn", "notes.html"}, {"/home/sysspec", "system.html"}, {"/home/youtube", "video.html"}})
        m_web->SetLanguagePage(languages, path, file);
    m_web->SetAnswer("/login-ready", CKyrTestWebServer::SAnswer{200, std::string(), "text/plain; charset=utf-8"});
    m_web->SetHandler("/login", [this](const CKyrTestWebServer::SRequest& request) {
        CKyrTestWebServer::SAnswer answer;
        answer.m_contentType = "text/plain; charset=utf-8";
        if (request.m_method != "POST") {
            answer.m_status = 404;
            return answer;
        }
        const SRouteAnswer login = Login(request.m_body);
        answer.m_status = login.m_status;
        // Login has released the mutex by now, so it can be taken again for the list. The reply is
        // stored before the counter goes up: a test that sees n requests counted finds at least n
        // replies. Requests other than POST enter neither.
        answer.m_body = login.m_body;
        {
            std::lock_guard<std::mutex> guard(m_loginMutex);
            m_replies.push_back(login.m_body);
        }
        ++m_loginRequests;
        return answer;
    });
    return true;
}

// The password is not compared here: the router server decides, and its status picks the reply.
// The mutex stays locked during the router round trip, so IssuedSessions and RepliesSent may wait
// until a running login ends.
CKyrTestLoginServer::SRouteAnswer CKyrTestLoginServer::Login(const std::string& form)
{
    std::string user, password;
    if (!FormField(form, "user", user) || !FormField(form, "password", password))
        return {400, std::string()};
    std::lock_guard<std::mutex> guard(m_loginMutex);
    const SAccount* account = nullptr;
    // There is no break, so of several accounts with the same user name the last one added is
    // used.
    for (const SAccount& candidate : m_accounts)
        if (candidate.m_user == user)
            account = &candidate;

    // A new session and game-master keys for this login, given to the router server's account.
    const int64_t session = m_nextSession++;
    std::vector<char> iv(16), key(16);
    for (size_t i = 0; i < iv.size(); ++i) {
        // Each byte is the low byte of the shifted session number plus its index, so the values
        // differ between logins yet can be worked out again. For session 0x5e550001, iv[2] is 0x55
        // + 2 = 0x57, and key[2] is 0x57 ^ 0x5a = 0x0d.
        iv[i] = static_cast<char>((session >> (8 * (i % 8))) + i);
        key[i] = static_cast<char>(iv[i] ^ 0x5a);
    }
    // This must happen before the client connects, since the router server answers from the stored
    // account. An unknown user is not stored but still goes through the login below, so that the
    // refusal comes from the router server.
    if (account != nullptr) {
        CKyrTestRouterServer::SAccount routerAccount;
        routerAccount.m_password = CKyrStrConversion::Utf8ToWide(account->m_password);
        routerAccount.m_sessionId = session;
        routerAccount.m_value1 = iv;
        routerAccount.m_value2 = key;
        routerAccount.m_usHost = account->m_usHost;
        routerAccount.m_usPort = account->m_usPort;
        routerAccount.m_bytes = account->m_usPublicKey;
        routerAccount.m_otherUs = account->m_servedElsewhere;
        m_router->SetAccount(CKyrStrConversion::Utf8ToWide(user), routerAccount);
    }

    SKyrNetContainerCfg cfg;
    cfg.m_shortRpcClassIds = true;
    cfg.m_fConnectionPause = 0.01f;
    cfg.m_iLoginType = 1;
    cfg.m_strUserName = CKyrStrConversion::Utf8ToWide(user);
    cfg.m_strPassword = CKyrStrConversion::Utf8ToWide(password);
    CKyrSmartPtr<CKyrTestRouterClient> client(new CKyrTestRouterClient());
    CKyrTestRouterClient::SLoginResult result;
    // The wait of up to 30 seconds is skipped when the client cannot start; the connection is
    // closed in either case.
    const bool answered = client->Start(m_router->GetPort(), cfg) && client->WaitForLogin(result, 30.0);
    client->CloseConnection();
    if (!answered) {
        KYR_LOG(KYR_LOG_WARNING, "Test login server: no login answer");
        return {503, std::string()};
    }
    if (result.m_succeeded) {
        // Recorded and admitted before the reply is returned, so the update server knows the
        // session by the time the launcher can use it.
        m_issued.push_back(result.m_sessionId);
        if (account != nullptr && account->m_updateServer != nullptr)
            account->m_updateServer->AdmitSession(result.m_sessionId);
        return {200, LoggedInReply(result.m_sessionId, result.m_usHost, result.m_usPort, result.m_bytes, result.m_value1,
                                   result.m_value2)};
    }
    switch (result.m_status) {
    // Both cases give the same reply, so the launcher cannot tell an unknown user from a wrong
    // password.
    case CKyrTestRouterServer::STATUS_UNKNOWN_USER:
    case CKyrTestRouterServer::STATUS_WRONG_PASSWORD:
        return {200, RefusedReply()};
    case CKyrTestRouterServer::STATUS_OTHER_US:
        return {200, ServedElsewhereReply(result.m_usHost, result.m_usPort, result.m_bytes)};
    default:
        KYR_LOG(KYR_LOG_WARNING, "Test login server: login refused with status %d", result.m_status);
        return {503, std::string()};
    }
}

// Empty until Start has created the web server.
std::string CKyrTestLoginServer::Domain() const { return m_web ? m_web->Url("") : std::string(); }

std::string CKyrTestLoginServer::Url(const std::string& path) const { return Domain() + path; }

// Counted afresh from the web server's recorded requests on each call, and 0 before Start.
int CKyrTestLoginServer::PageLoads() const
{
    int loads = 0;
    if (m_web)
        for (const CKyrTestWebServer::SRequest& request : m_web->Requests())
            loads += request.m_path == "/login-ready" ? 1 : 0;
    return loads;
}

std::vector<int64_t> CKyrTestLoginServer::IssuedSessions() const
{
    std::lock_guard<std::mutex> guard(m_loginMutex);
    return m_issued;
}

std::vector<std::string> CKyrTestLoginServer::RepliesSent() const
{
    std::lock_guard<std::mutex> guard(m_loginMutex);
    return m_replies;
}

// Byte fields are encoded twice, first on their own and then with the whole text: a key byte 0x01
// is "01" inside the text and "3031" in the reply.
std::string CKyrTestLoginServer::LoggedInReply(int64_t sessionId, const std::string& host, int port,
                                               const std::vector<char>& publicKey, const std::vector<char>& iv,
                                               const std::vector<char>& key)
{
    return HexText("0&" + std::to_string(sessionId) + "&" + host + "&" + std::to_string(port) + "&" + Hex(publicKey) +
                   "&" + Hex(iv) + "&" + Hex(key) + "&");
}

// Keeps the field order of the logged-in reply, with 0 as the session and the last two fields
// empty, so host, port and public key stay in the same places.
std::string CKyrTestLoginServer::ServedElsewhereReply(const std::string& host, int port, const std::vector<char>& publicKey)
{
    return HexText("5&0&" + host + "&" + std::to_string(port) + "&" + Hex(publicKey) + "&&&");
}

std::string CKyrTestLoginServer::RefusedReply() { return HexText("1&"); }
