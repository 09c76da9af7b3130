#pragma once
// CKyrTestUpnpGateway: a UPnP gateway on 127.0.0.1 for tests: it serves root descriptions built from
// device trees the test gives (or raw text) and answers SOAP actions on the services' control
// addresses, each action as the test says (success, a SOAP fault with a code, an empty or missing
// value, no answer at all, malformed XML). It records every action with its arguments in order.
// One thread serves all connections, one request per connection. Configure before the code under
// test runs; Calls and the counters may be read from any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CKyrTestUpnpGateway
{
public:
    struct SDevice
    {
        std::string m_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        std::string m_friendlyName;
        std::string m_manufacturer;
        std::string m_modelName;
        std::string m_modelDescription;
        std::string m_modelNumber;
        std::string m_serialNumber;
        std::string m_udn;
        std::string m_upc;
        // Service type URNs; each gets its own control address.
        std::vector<std::string> m_services;
        std::vector<SDevice> m_children;
    };

    enum EAnswer { kSuccess, kFault, kEmptyValue, kMissingValue, kNoAnswer, kMalformed };
    struct SAnswer
    {
        EAnswer m_kind = kSuccess;
        int m_faultCode = 0;
    };

    struct SCall
    {
        std::string m_serviceType; // from the SOAPAction header
        std::string m_controlPath;
        std::string m_action;
        std::vector<std::pair<std::string, std::string>> m_args;
    };

    CKyrTestUpnpGateway();
    ~CKyrTestUpnpGateway();
    CKyrTestUpnpGateway(const CKyrTestUpnpGateway&) = delete;
    CKyrTestUpnpGateway& operator=(const CKyrTestUpnpGateway&) = delete;

    // Adds a root description built from the tree; returns its address.
    std::string AddRoot(const SDevice& root);
    // Adds a root description served as given; returns its address.
    std::string AddRawRoot(const std::string& text);
    // Adds an address whose GET is answered with these bytes as they are (status line, headers and
    // body as the test writes them); returns the address.
    std::string AddRawAnswer(const std::string& response);
    // Description requests are accepted but never answered.
    void SetDescriptionsSilent(bool silent) { m_descriptionsSilent = silent; }
    // How the action is answered (by every service); success by default.
    void SetAnswer(const std::string& action, SAnswer answer);
    void SetExternalIp(const std::string& ip);
    // Runs on the gateway's thread for every action, before it is answered.
    void SetOnCall(std::function<void(const SCall&)> onCall);

    std::vector<SCall> Calls() const;
    std::vector<SCall> CallsOf(const std::string& action) const;
    int DescriptionRequests() const { return m_descriptionRequests; }
    int Port() const { return m_port; }

    // The description XML of a tree, with control addresses "/ctl/<n>" numbered from first.
    static std::string BuildDescription(const SDevice& root, int& nextControl);

private:
    void Serve();
    // Handles a whole request; false to leave the connection open without an answer.
    // raw: set instead of response for an answer kept raw.
    bool Answer(const std::string& request, std::string& response, std::shared_ptr<const std::string>& raw);
    std::string AnswerAction(const std::string& path, const std::string& soapAction, const std::string& body, bool& answer);

    int m_listen = -1;
    int m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_descriptionsSilent{false};
    std::atomic<int> m_descriptionRequests{0};

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    std::map<std::string, std::string> m_descriptions; // by path
    std::map<std::string, std::shared_ptr<const std::string>> m_rawAnswers; // by path
    std::map<std::string, SAnswer> m_answers;
    std::string m_externalIp = "198.51.100.7";
    std::vector<SCall> m_calls;
    std::function<void(const SCall&)> m_onCall;
    int m_nextControl = 0;
};
