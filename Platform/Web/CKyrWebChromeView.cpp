#include "Platform/Web/CKyrWebChromeView.h"

#include <algorithm>
#include <chrono>
#include <strings.h>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/KyrWebJson.h"
#include "Platform/Web/KyrWebPermissionsPolicy.h"
#include "Platform/Web/KyrWebScripts.h"
#include "Platform/Web/KyrWebUrl.h"
#include "Platform/Web/WebViewListener.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrPlatformLog.h"

namespace KyrWeb {

namespace {
// The binding through which the start-up script reports to the launcher.
const char* const kBinding = "kyrWebBridge";
// Bounds of what a page hands the bridge: the message, the arguments of one call, the nesting of a
// value (the start-up script's own bound).
constexpr size_t kMaxBridgeBytes = 1u << 20;
constexpr size_t kMaxArguments = 64;
constexpr int kMaxValueDepth = 16;
// Reports of windows a frame opens that wait for the browser's report of the window, per view, and
// the longest one kept (with its address).
constexpr size_t kMaxOpenReports = 16;
constexpr size_t kMaxReportBytes = 64u << 10;

// What the page's documents are served with (the browser runs with the policy's check on): those of
// the main document's origin let no frame of another origin in them take the focus without the
// player's activation, and one of another origin may not take it so itself, whatever the documents
// around it declare (a srcdoc or blank document of the page's origin declares nothing, which lets
// every frame in it take the focus).
const char* const kFocusFeature = "focus-without-user-activation";
const char* const kOwnAllowlist = "(self)";
const char* const kForeignAllowlist = "()";
// Scripts whose context the view keeps: per context, and in all.
constexpr size_t kMaxScriptsPerContext = 512;
constexpr size_t kMaxScripts = 16384;
// Frames whose guard context the view keeps (a page making more frames than this has the guard run
// again in the rest through a world made first).
constexpr size_t kMaxGuardContexts = 4096;

// A JSValue as a protocol value.
nlohmann::json ToJson(const JSValue& value)
{
    switch (value.getType()) {
    case JSValue::TYPE_BOOLEAN:
        return value.toBoolean();
    case JSValue::TYPE_INTEGER:
        return value.toInteger64();
    case JSValue::TYPE_DOUBLE:
        return value.toDouble();
    case JSValue::TYPE_STRING:
        return KyrWideToUtf8(value.toString());
    case JSValue::TYPE_OBJECT: {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [name, member] : value.getObject())
            object[KyrWideToUtf8(name)] = ToJson(member);
        return object;
    }
    case JSValue::TYPE_NULL:
        break;
    }
    return nullptr;
}

// A value a page made, as the page's script would hand it over: objects nested deeper than the
// script's bound, arrays and anything else cross as null; integers beyond 64 bits as doubles.
JSValue FromJson(const nlohmann::json& value, int depth)
{
    if (value.is_boolean())
        return JSValue(value.get<bool>());
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return JSValue(static_cast<double>(value.get<uint64_t>()));
    if (value.is_number_integer())
        return JSValue(value.get<int64_t>());
    if (value.is_number())
        return JSValue(value.get<double>());
    if (value.is_string())
        return JSValue(value.get<std::string>());
    if (value.is_object() && depth < kMaxValueDepth) {
        JSValue::Object object;
        for (const auto& [name, member] : value.items())
            object[KyrUtf8ToWide(name)] = FromJson(member, depth + 1);
        return JSValue(object);
    }
    return JSValue();
}

// A rule's pattern ('*' for any text) as an anchored regular expression for the page's script.
std::string UrlPatternRegex(const std::wstring& rule)
{
    std::string regex = "^";
    for (char c : KyrWideToUtf8(rule)) {
        if (c == '*')
            regex += ".*";
        else if (std::string("\\^$.|?+()[]{}/").find(c) != std::string::npos)
            regex += std::string("\\") + c;
        else
            regex += c;
    }
    return regex + "$";
}

// Fetch patterns treat '?' as a wildcard and '\' as an escape; the rules know only '*'.
std::string FetchPattern(const std::string& rule)
{
    std::string pattern;
    for (char c : rule) {
        if (c == '?' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    return pattern;
}
} // namespace

bool SKyrWebViewShared::KeepOpenReport(const nlohmann::json& bindingCalled)
{
    // Only the start-up script's own shape is looked at closer; anything else is a bridge message.
    static const std::string kPrefix = "{\"t\":\"open\",\"u\":";
    const auto payload = bindingCalled.find("payload");
    if (KyrJsonText(bindingCalled, "name") != kBinding || payload == bindingCalled.end() || !payload->is_string() ||
        payload->get_ref<const std::string&>().compare(0, kPrefix.size(), kPrefix) != 0 || payload->get_ref<const std::string&>().size() > kMaxReportBytes)
        return false;
    const nlohmann::json report = nlohmann::json::parse(payload->get_ref<const std::string&>(), nullptr, false);
    const auto context = bindingCalled.find("executionContextId");
    std::string url;
    if (!report.is_object() || report.size() != 2 || !KyrJsonReadText(report, "u", url) || context == bindingCalled.end() || !context->is_number_integer())
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_openReports.size() >= kMaxOpenReports)
        m_openReports.pop_front();
    m_openReports.emplace_back(std::move(url), context->get<int>());
    return true;
}

int SKyrWebViewShared::TakeOpenReport(const std::string& url)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto report = m_openReports.rbegin(); report != m_openReports.rend(); ++report) {
        if (report->first != url)
            continue;
        const int context = report->second;
        m_openReports.erase(std::next(report).base());
        return context;
    }
    return 0;
}

nlohmann::json SKyrWebViewShared::ContinueParams(const nlohmann::json& paused)
{
    const nlohmann::json request = paused.value("request", nlohmann::json::object());
    const std::string url = KyrJsonText(request, "url");
    std::map<std::string, std::string> headers;
    const nlohmann::json original = request.value("headers", nlohmann::json::object());
    for (const auto& [name, value] : original.items())
        headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [pattern, name] : m_rules) {
            if (!KyrWebUrlMatches(pattern, url))
                continue;
            auto definition = m_definitions.find(name);
            if (definition == m_definitions.end())
                continue;
            for (const auto& [header, value] : definition->second) {
                // Replaces a header of the same name in any case.
                for (auto existing = headers.begin(); existing != headers.end();)
                    existing = strcasecmp(existing->first.c_str(), header.c_str()) == 0 ? headers.erase(existing) : std::next(existing);
                headers[header] = value;
            }
        }
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, value] : headers)
        list.push_back({{"name", name}, {"value", value}});
    return {{"requestId", KyrJsonText(paused, "requestId")}, {"headers", list}};
}

nlohmann::json SKyrWebViewShared::ResponseParams(const nlohmann::json& paused, std::string& dropped)
{
    nlohmann::json params = {{"requestId", KyrJsonText(paused, "requestId")}};
    bool own;
    bool policy;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A frame's document is of the main document's origin as its answer's address has it (the
        // browser keeps that origin for the document); the main frame's is the page's own.
        own = KyrJsonText(paused, "frameId") == m_targetId ||
              (!m_mainOrigin.empty() && KyrWebDocumentOrigin(KyrJsonText(paused.value("request", nlohmann::json::object()), "url")) == m_mainOrigin);
        policy = m_focusPolicy;
    }
    // Every answer that may become a document gets the policy, whatever its status: a redirect the
    // browser follows passes it on to nothing (the next answer gets its own), and one it shows (a 3xx
    // without a Location, or of a status it does not follow) is a document like any other, which the
    // view could otherwise only load again (sending a form's request twice).
    const auto status = paused.find("responseStatusCode");
    if (!policy || KyrJsonText(paused, "resourceType") != "Document" || status == paused.end() || !status->is_number_integer())
        return params;
    // The browser reads every header of the policy's name as one list; the site's entries stay
    // where that list parses, the view's entry last (a later entry of a name wins), and the view's
    // entry stands alone where it does not (the browser would drop the whole list).
    nlohmann::json headers = nlohmann::json::array();
    std::vector<std::string> sitePolicy;
    const auto original = paused.find("responseHeaders");
    if (original != paused.end() && original->is_array()) {
        for (const nlohmann::json& header : *original) {
            std::string name, value;
            if (!header.is_object() || !KyrJsonReadText(header, "name", name) || !KyrJsonReadText(header, "value", value))
                continue;
            if (strcasecmp(name.c_str(), "Permissions-Policy") == 0)
                sitePolicy.push_back(std::move(value));
            else
                headers.push_back({{"name", name}, {"value", value}});
        }
    }
    SKyrWebPolicyHeader imposed = KyrWebImposePolicy(sitePolicy, kFocusFeature, own ? kOwnAllowlist : kForeignAllowlist);
    dropped = std::move(imposed.m_dropped);
    if (imposed.m_value.empty()) {
        for (std::string& value : sitePolicy)
            headers.push_back({{"name", "Permissions-Policy"}, {"value", std::move(value)}});
    } else {
        headers.push_back({{"name", "Permissions-Policy"}, {"value", imposed.m_value}});
    }
    params["responseCode"] = status->get<int>();
    const std::string phrase = KyrJsonText(paused, "responseStatusText");
    if (!phrase.empty())
        params["responsePhrase"] = phrase;
    params["responseHeaders"] = std::move(headers);
    return params;
}

void SKyrWebViewShared::NoteScript(const nlohmann::json& scriptParsed)
{
    std::string id;
    const auto context = scriptParsed.find("executionContextId");
    if (!KyrJsonReadText(scriptParsed, "scriptId", id) || id.empty() || id.size() > 64 || context == scriptParsed.end() || !context->is_number_integer())
        return;
    const int contextId = context->get<int>();
    std::lock_guard<std::mutex> guard(m_lock);
    const auto origin = m_contextOrigins.find(contextId);
    if (origin == m_contextOrigins.end())
        return;
    const bool mainOrigin = origin->second == m_mainOrigin;
    std::deque<std::string>& scripts = m_contextScripts[contextId];
    const auto forgetOldest = [&](std::deque<std::string>& list) {
        m_scriptContexts.erase(list.front());
        list.pop_front();
    };
    // A context that compiles scripts without end forgets its oldest; when all contexts together
    // hold the most, a new one of another origin than the main document's is not kept, and the main
    // document's origin takes the place of another's.
    if (scripts.size() >= kMaxScriptsPerContext) {
        forgetOldest(scripts);
    } else if (m_scriptContexts.size() >= kMaxScripts) {
        auto other = std::find_if(m_contextScripts.begin(), m_contextScripts.end(), [&](const auto& entry) {
            const auto known = m_contextOrigins.find(entry.first);
            return !entry.second.empty() && (known == m_contextOrigins.end() || known->second != m_mainOrigin);
        });
        if (!mainOrigin || other == m_contextScripts.end()) {
            if (scripts.empty())
                m_contextScripts.erase(contextId);
            return;
        }
        forgetOldest(other->second);
    }
    m_scriptContexts[id] = contextId;
    scripts.push_back(std::move(id));
}

void SKyrWebViewShared::ForgetScripts(int context)
{
    if (context == 0) {
        m_scriptContexts.clear();
        m_contextScripts.clear();
        return;
    }
    auto scripts = m_contextScripts.find(context);
    if (scripts == m_contextScripts.end())
        return;
    for (const std::string& id : scripts->second)
        m_scriptContexts.erase(id);
    m_contextScripts.erase(scripts);
}

void SKyrWebViewShared::NoteGuardContext(const std::string& frameId, int context)
{
    const auto known = m_guardContexts.find(frameId);
    if (known != m_guardContexts.end()) {
        m_guardFrames.erase(known->second);
        m_guardContexts.erase(known);
    }
    if (m_guardFrames.size() >= kMaxGuardContexts)
        return;
    m_guardContexts[frameId] = context;
    m_guardFrames[context] = frameId;
}

void SKyrWebViewShared::ForgetGuardContext(int context)
{
    if (context == 0) {
        m_guardContexts.clear();
        m_guardFrames.clear();
        return;
    }
    const auto frame = m_guardFrames.find(context);
    if (frame == m_guardFrames.end())
        return;
    m_guardContexts.erase(frame->second);
    m_guardFrames.erase(frame);
}

std::string SKyrWebViewShared::ScriptOrigin(const std::string& scriptId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto script = m_scriptContexts.find(scriptId);
    if (script == m_scriptContexts.end())
        return std::string();
    const auto origin = m_contextOrigins.find(script->second);
    return origin != m_contextOrigins.end() ? origin->second : std::string();
}

CKyrWebChromeView::CKyrWebChromeView(CKyrWebChromeCore& core, std::shared_ptr<SKyrWebViewShared> shared, bool transparent)
    : m_core(core), m_shared(std::move(shared)), m_sessionId(m_shared->m_sessionId), m_targetId(m_shared->m_targetId), m_transparent(transparent)
{
}

CKyrWebChromeView::~CKyrWebChromeView() = default;

int CKyrWebChromeView::Send(const std::string& method, const nlohmann::json& params)
{
    CKyrWebBrowser* browser = m_core.Browser();
    if (m_dead || browser == nullptr)
        return 0;
    return browser->Send(method, params, m_sessionId);
}

bool CKyrWebChromeView::Open(double seconds)
{
    CKyrWebBrowser* browser = m_core.Browser();
    if (browser == nullptr)
        return false;
    // Real seconds, as the waits for the browser's answers are.
    const double deadline = KyrMonotonicSeconds() + seconds;
    nlohmann::json window;
    // The page's window, through which unfocus() hides the page from the browser.
    if (browser->Call("Browser.getWindowForTarget", {{"targetId", m_targetId}}, window, seconds) && window.value("windowId", 0) > 0)
        m_windowId = window.value("windowId", 0);
    Send("Page.enable", nlohmann::json::object());
    Send("Page.setLifecycleEventsEnabled", {{"enabled", true}});
    Send("Runtime.enable", nlohmann::json::object());
    Send("Network.enable", nlohmann::json::object());
    Send("Inspector.enable", nlohmann::json::object());
    // The page's documents come from the network, never from a service worker of the site: a
    // document a worker hands over would not pass the response stage below (no focus policy).
    Send("Network.setBypassServiceWorker", {{"bypass", true}});
    // Nor from the browser's own loads ahead of a navigation (speculation rules' prefetch and
    // prerender): those never pass the response stage either (their requests pause at no stage).
    // The browser runs with every such load held back (the core's switch) and prerenders nothing;
    // should a document loaded ahead come all the same, the guard's question at each new document
    // finds it, and it is loaded again.
    Send("Page.setPrerenderingAllowed", {{"isAllowed", false}});
    // The debugger names the script context of every script the page compiles, so that the script
    // that starts a navigation names its document; it never pauses the page.
    Send("Debugger.enable", {{"maxScriptsCacheSize", 1 << 20}});
    Send("Debugger.setSkipAllPauses", {{"skip", true}});
    Send("Runtime.addBinding", {{"name", kBinding}});
    Send("Runtime.addBinding", {{"name", SKyrWebViewShared::GUARD_BINDING}, {"executionContextName", SKyrWebViewShared::GUARD_WORLD}});
    // Test seams: each of the two walls that keep a frame of another origin from the player's keys
    // switched off alone, to show that the other holds by itself; and documents that never get the
    // policy while the view relies on it ("response"), as a document the browser loaded ahead.
    const std::string wallOff = m_core.WallOff();
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        m_shared->m_focusPolicy = wallOff != "policy" && wallOff != "response";
    }
    m_policyWall = wallOff != "policy";
    if (wallOff == "guard")
        m_keyCheck = false;
    const std::string guardScript = GuardScript();
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        m_shared->m_guardScript = guardScript;
    }
    Send("Page.addScriptToEvaluateOnNewDocument", {{"source", guardScript}, {"worldName", SKyrWebViewShared::GUARD_WORLD}});
    UpdateFetch();
    Send("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
    Send("Emulation.setDeviceMetricsOverride", {{"width", m_shared->m_width}, {"height", m_shared->m_height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    setTransparent(m_transparent);
    FlushScript();
    nlohmann::json result;
    m_screencasting = true;
    // The last set-up command's answer means every earlier one was taken.
    return browser->Call("Page.startScreencast", ScreencastParams(), result, std::max(0.1, deadline - KyrMonotonicSeconds()), m_sessionId);
}

nlohmann::json CKyrWebChromeView::ScreencastParams() const
{
    return {{"format", "png"}, {"everyNthFrame", 1}, {"maxWidth", m_shared->m_width}, {"maxHeight", m_shared->m_height}};
}

std::string CKyrWebChromeView::BuildScript(const std::string* document) const
{
    nlohmann::json objects = nlohmann::json::array();
    for (const auto& [name, object] : m_objects) {
        nlohmann::json properties = nlohmann::json::array();
        for (const auto& [key, value] : object.m_properties)
            properties.push_back({KyrWideToUtf8(key), ToJson(value)});
        nlohmann::json callbacks = nlohmann::json::array();
        for (const std::wstring& callback : object.m_callbacks)
            callbacks.push_back(KyrWideToUtf8(callback));
        nlohmann::json guarded = nlohmann::json::array();
        for (const auto& [pattern, key, value] : object.m_guardedProperties) {
            if (document != nullptr && (document->empty() || !KyrWebUrlMatches(KyrWideToUtf8(pattern), *document)))
                continue;
            guarded.push_back({UrlPatternRegex(pattern), KyrWideToUtf8(key), ToJson(value)});
        }
        objects.push_back({KyrWideToUtf8(name), {{"p", properties}, {"c", callbacks}, {"g", guarded}}});
    }
    nlohmann::json removed = nlohmann::json::array();
    for (const std::wstring& name : m_removedObjects)
        removed.push_back(KyrWideToUtf8(name));
    // Escaped to ASCII: the values cannot end the script or break a line of it.
    return KyrWebFillScript(kKyrWebStartScript, {{"REMOVED", removed.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)},
                                                 {"OBJECTS", objects.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)}});
}

void CKyrWebChromeView::FlushScript()
{
    if (!m_scriptChanged || m_dead)
        return;
    m_scriptChanged = false;
    CKyrWebBrowser* browser = m_core.Browser();
    if (browser == nullptr)
        return;
    const std::string script = BuildScript(nullptr);
    int generation;
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        generation = ++m_shared->m_scriptGeneration;
    }
    // The newest registration replaces the one before it once the browser named it.
    std::weak_ptr<SKyrWebViewShared> weak = m_shared;
    const std::string session = m_sessionId;
    browser->Send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, m_sessionId,
                  [weak, generation, session, browser](const nlohmann::json& answer) {
                      std::shared_ptr<SKyrWebViewShared> shared = weak.lock();
                      const std::string identifier = KyrJsonText(answer.value("result", nlohmann::json::object()), "identifier");
                      if (!shared || identifier.empty())
                          return;
                      std::string superseded;
                      std::string heldMethod;
                      nlohmann::json heldParams;
                      {
                          std::lock_guard<std::mutex> guard(shared->m_lock);
                          if (generation < shared->m_registeredGeneration) {
                              superseded = identifier;
                          } else {
                              superseded = shared->m_scriptIdentifier;
                              shared->m_scriptIdentifier = identifier;
                              shared->m_registeredGeneration = generation;
                          }
                          if (shared->m_registeredGeneration == shared->m_scriptGeneration && !shared->m_heldMethod.empty()) {
                              heldMethod.swap(shared->m_heldMethod);
                              heldParams = std::move(shared->m_heldParams);
                          }
                      }
                      if (!superseded.empty())
                          browser->Send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", superseded}}, session);
                      if (!heldMethod.empty())
                          browser->Send(heldMethod, heldParams, session);
                  });
    // The document already shown gets the objects too. Its own scripts run by now and can watch
    // what this script does, so it gets a guarded value only when its address, as the engine
    // reported it, matches; the evaluation is bound to that document's context, and fails harmlessly
    // when the document went away meanwhile.
    std::string document;
    const int context = MainDocument(document);
    nlohmann::json evaluate = {{"expression", BuildScript(&document)}};
    if (context != 0)
        evaluate["contextId"] = context;
    Send("Runtime.evaluate", evaluate);
    m_removedObjects.clear();
}

std::string CKyrWebChromeView::GuardScript() const
{
    return KyrWebFillScript(kKyrWebInputGuard, {{"TAKE_BACK", m_core.WallOff() == "guard" ? "false" : "true"}});
}

void CKyrWebChromeView::destroy()
{
    m_listener = nullptr;
    m_inputs.clear();
    m_core.RetireView(this);
}

void CKyrWebChromeView::Navigate(const std::string& method, const nlohmann::json& params)
{
    FlushScript();
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        if (m_shared->m_registeredGeneration != m_shared->m_scriptGeneration) {
            // A later navigation replaces one still held.
            m_shared->m_heldMethod = method;
            m_shared->m_heldParams = params;
            return;
        }
        m_shared->m_heldMethod.clear();
    }
    Send(method, params);
}

void CKyrWebChromeView::loadURL(const std::wstring& url)
{
    m_document.m_failed = false;
    Navigate("Page.navigate", {{"url", KyrWideToUtf8(url)}});
}

void CKyrWebChromeView::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        m_shared->m_heldMethod.clear();
    }
    Send("Page.stopLoading", nlohmann::json::object());
}

void CKyrWebChromeView::reload() { Navigate("Page.reload", nlohmann::json::object()); }

void CKyrWebChromeView::executeJavascript(const std::wstring& script) { Send("Runtime.evaluate", {{"expression", KyrWideToUtf8(script)}}); }

void CKyrWebChromeView::callJavascriptFunction(const std::wstring& object, const std::wstring& function, const JSArguments& args)
{
    // Bound to the context of the document the view knows to be shown: should that document have
    // gone meanwhile, the call fails in the browser rather than reaching its successor.
    std::string document;
    const int context = MainDocument(document);
    if (context == 0) {
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "Web view has no page to call %ls on", function.c_str());
        return;
    }
    if (m_listener != nullptr && !m_listener->isOwnDocument(this, document)) {
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped the call of %ls: the page shown is of %s, not one of the launcher's own", function.c_str(),
                     KyrLogText(KyrWebUrlOrigin(document), KYR_LOG_ADDRESS_BYTES).c_str());
        return;
    }
    // The names and arguments travel as values; the declaration is fixed text.
    nlohmann::json arguments = nlohmann::json::array({{{"value", KyrWideToUtf8(object)}}, {{"value", KyrWideToUtf8(function)}}});
    for (const JSValue& arg : args)
        arguments.push_back({{"value", ToJson(arg)}});
    Send("Runtime.callFunctionOn",
         {{"functionDeclaration", "function (o, f, ...a) { const t = o ? globalThis[o] : globalThis; return t[f].apply(t, a); }"},
          {"executionContextId", context},
          {"arguments", arguments}});
}

void CKyrWebChromeView::createObject(const std::wstring& objectName)
{
    for (const auto& entry : m_objects) {
        if (entry.first == objectName)
            return;
    }
    m_objects.emplace_back(objectName, SObject());
    m_removedObjects.erase(std::remove(m_removedObjects.begin(), m_removedObjects.end(), objectName), m_removedObjects.end());
    m_scriptChanged = true;
}

void CKyrWebChromeView::destroyObject(const std::wstring& objectName)
{
    auto it = std::find_if(m_objects.begin(), m_objects.end(), [&](const auto& entry) { return entry.first == objectName; });
    if (it == m_objects.end())
        return;
    m_objects.erase(it);
    m_removedObjects.push_back(objectName);
    m_scriptChanged = true;
}

void CKyrWebChromeView::setObjectProperty(const std::wstring& objectName, const std::wstring& propName, const JSValue& value)
{
    for (auto& [name, object] : m_objects) {
        if (name != objectName)
            continue;
        auto property = std::find_if(object.m_properties.begin(), object.m_properties.end(), [&](const auto& entry) { return entry.first == propName; });
        if (property != object.m_properties.end())
            property->second = value;
        else
            object.m_properties.emplace_back(propName, value);
        m_scriptChanged = true;
        return;
    }
}

void CKyrWebChromeView::setObjectCallback(const std::wstring& objectName, const std::wstring& callbackName)
{
    for (auto& [name, object] : m_objects) {
        if (name != objectName)
            continue;
        if (std::find(object.m_callbacks.begin(), object.m_callbacks.end(), callbackName) == object.m_callbacks.end())
            object.m_callbacks.push_back(callbackName);
        m_scriptChanged = true;
        return;
    }
}

void CKyrWebChromeView::setObjectPropertyFor(const std::wstring& urlPattern, const std::wstring& objectName,
                                             const std::wstring& propName, const JSValue& value)
{
    for (auto& [name, object] : m_objects) {
        if (name != objectName)
            continue;
        auto& guarded = object.m_guardedProperties;
        auto property = std::find_if(guarded.begin(), guarded.end(), [&](const auto& entry) {
            return std::get<0>(entry) == urlPattern && std::get<1>(entry) == propName;
        });
        if (property != guarded.end())
            std::get<2>(*property) = value;
        else
            guarded.emplace_back(urlPattern, propName, value);
        m_scriptChanged = true;
        return;
    }
}

bool CKyrWebChromeView::isDirty()
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    return m_shared->m_dirty;
}

Rect CKyrWebChromeView::getDirtyBounds()
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    return m_shared->m_dirty ? m_shared->m_dirtyBounds : Rect();
}

const RenderBuffer* CKyrWebChromeView::render()
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    m_shared->m_dirty = false;
    m_shared->m_dirtyBounds = Rect();
    if (!m_shared->m_frame)
        return nullptr;
    m_rendered = m_shared->m_frame;
    m_renderBuffer = RenderBuffer(m_rendered->data(), m_shared->m_frameWidth, m_shared->m_frameHeight, m_shared->m_frameWidth * 4);
    return &m_renderBuffer;
}

bool CKyrWebChromeView::InsideFrame(const std::string& frameId, const std::string& ancestor) const
{
    std::string id = frameId;
    for (int depth = 0; depth < 64; ++depth) {
        auto frame = m_frames.find(id);
        if (frame == m_frames.end() || frame->second.m_parent.empty())
            return false;
        if (frame->second.m_parent == ancestor)
            return true;
        id = frame->second.m_parent;
    }
    return false;
}

std::unordered_map<std::string, std::string> CKyrWebChromeView::DocumentOrigins() const
{
    // The origin of each frame's document is its default context's, which the browser gives as the
    // document has it (a blank or srcdoc frame inherits its parent's; a sandboxed or data: frame has
    // none, "://"), unlike the frame's own report of its origin.
    std::unordered_map<std::string, std::string> origins;
    for (const auto& [id, context] : m_contexts)
        origins[context.m_frameId] = context.m_origin;
    return origins;
}

bool CKyrWebChromeView::ForeignFrameInPage() const
{
    const std::unordered_map<std::string, std::string> origins = DocumentOrigins();
    const auto main = origins.find(m_targetId);
    for (const auto& [id, frame] : m_frames) {
        if (id == m_targetId)
            continue;
        // A frame whose document the view has not heard of yet counts too.
        const auto document = origins.find(id);
        if (main == origins.end() || document == origins.end() || document->second != main->second)
            return true;
    }
    return false;
}

std::vector<std::string> CKyrWebChromeView::FrameOrigins(const std::string& frameId) const
{
    std::vector<std::string> origins;
    std::string id = frameId;
    for (int depth = 0; depth < 64 && !id.empty(); ++depth) {
        auto frame = m_frames.find(id);
        if (frame == m_frames.end())
            break;
        origins.push_back(frame->second.m_origin);
        id = frame->second.m_parent;
    }
    return origins;
}

// A view that is not shown sends no frames, and its page is hidden from the browser: a page animating
// in the background would otherwise keep the browser drawing (and, with frames, encoding) and the
// launcher decoding pictures nobody sees. Focus emulation would keep the page visible to the browser,
// so it is off while the page is hidden. The last picture stays; a view shown again sends its current
// picture at once.
void CKyrWebChromeView::focus()
{
    if (m_screencasting)
        return;
    if (m_hidden) {
        m_hidden = false;
        SetWindowState("normal");
        Send("Emulation.setFocusEmulationEnabled", {{"enabled", true}});
    }
    m_screencasting = true;
    Send("Page.startScreencast", ScreencastParams());
}

// The browser sends a frame when the page's picture changes, but a new document's first pictures can
// pass without one (its compositor's output is captured anew only once the browser has moved the
// capture to it): a page that changes no more after them would stay hidden behind the previous
// one's picture, its fields taking keys unseen. Once the main document has painted, and once it has
// loaded, the capture starts again, which sends the current picture at once.
void CKyrWebChromeView::RefreshPicture()
{
    if (!m_screencasting)
        return;
    Send("Page.stopScreencast", nlohmann::json::object());
    Send("Page.startScreencast", ScreencastParams());
}

void CKyrWebChromeView::unfocus()
{
    if (m_hidden)
        return;
    if (m_screencasting)
        Send("Page.stopScreencast", nlohmann::json::object());
    m_screencasting = false;
    m_hidden = true;
    Send("Emulation.setFocusEmulationEnabled", {{"enabled", false}});
    SetWindowState("minimized");
}

void CKyrWebChromeView::SetWindowState(const char* state)
{
    CKyrWebBrowser* browser = m_core.Browser();
    if (m_dead || browser == nullptr || m_windowId == 0)
        return;
    browser->Send("Browser.setWindowBounds", {{"windowId", m_windowId}, {"bounds", {{"windowState", state}}}});
}

void CKyrWebChromeView::setTransparent(bool isTransparent)
{
    m_transparent = isTransparent;
    if (isTransparent)
        Send("Emulation.setDefaultBackgroundColorOverride", {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
    else
        Send("Emulation.setDefaultBackgroundColorOverride", nlohmann::json::object());
}

void CKyrWebChromeView::UpdateFetch()
{
    nlohmann::json patterns = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        for (const auto& rule : m_shared->m_rules)
            patterns.push_back({{"urlPattern", FetchPattern(rule.first)}, {"requestStage", "Request"}});
        // Navigation control holds the main frame's document requests (the core lets those of other
        // frames go on at once).
        if (m_shared->m_navigationControl)
            patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    }
    // Every document's response, for the main frame's permissions policy (the core lets the others
    // go on at once). Only requests that a rule selects are paused.
    patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
    Send("Fetch.enable", {{"patterns", patterns}});
}

void CKyrWebChromeView::setNavigationControl(bool isOn)
{
    if (isOn == m_navigationControl)
        return;
    m_navigationControl = isOn;
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        m_shared->m_navigationControl = isOn;
    }
    UpdateFetch();
}

void CKyrWebChromeView::setHeaderDefinition(const std::string& name, const HeaderDefinition& definition)
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    m_shared->m_definitions[name] = definition;
}

void CKyrWebChromeView::addHeaderRewriteRule(const std::wstring& rule, const std::string& name)
{
    const std::string pattern = KyrWideToUtf8(rule);
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        auto it = std::find_if(m_shared->m_rules.begin(), m_shared->m_rules.end(), [&](const auto& entry) { return entry.first == pattern; });
        if (it != m_shared->m_rules.end())
            it->second = name;
        else
            m_shared->m_rules.emplace_back(pattern, name);
    }
    UpdateFetch();
}

void CKyrWebChromeView::removeHeaderRewriteRule(const std::wstring& rule)
{
    const std::string pattern = KyrWideToUtf8(rule);
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        auto& rules = m_shared->m_rules;
        rules.erase(std::remove_if(rules.begin(), rules.end(), [&](const auto& entry) { return entry.first == pattern; }), rules.end());
    }
    UpdateFetch();
}

void CKyrWebChromeView::setListener(WebViewListener* listener) { m_listener = listener; }

void CKyrWebChromeView::MarkCrashed()
{
    DropAllInputs("the browser went away");
    m_dead = true;
    if (m_listener != nullptr)
        m_listener->onWebViewCrashed(this);
}

void CKyrWebChromeView::TrackFrames(const std::string& method, const nlohmann::json& params)
{
    if (method == "Page.frameNavigated") {
        const nlohmann::json frame = params.value("frame", nlohmann::json::object());
        const std::string id = KyrJsonText(frame, "id");
        if (id.empty())
            return;
        // The frames of the document the frame held went with it; the browser reports no detachment
        // for them.
        std::vector<std::string> gone;
        for (const auto& [other, known] : m_frames) {
            if (InsideFrame(other, id))
                gone.push_back(other);
        }
        for (const std::string& other : gone)
            m_frames.erase(other);
        // A frame being emptied holds a new document: the blank one, or another that came first (the
        // documents it held went before, with their script contexts); should a document in it take
        // the focus again, the frame is emptied again.
        m_emptied.erase(id);
        m_frames[id] = SFrame{KyrJsonText(frame, "url") + KyrJsonText(frame, "urlFragment"), KyrJsonText(frame, "securityOrigin"), KyrJsonText(frame, "parentId")};
    } else if (method == "Page.navigatedWithinDocument") {
        auto frame = m_frames.find(KyrJsonText(params, "frameId"));
        if (frame != m_frames.end())
            frame->second.m_url = KyrJsonText(params, "url");
    } else if (method == "Page.frameAttached") {
        // A frame counts from its attachment, before its document is known (its origin then is).
        const std::string id = KyrJsonText(params, "frameId");
        if (!id.empty())
            m_frames.emplace(id, SFrame{std::string(), std::string(), KyrJsonText(params, "parentFrameId")});
    } else if (method == "Page.frameDetached") {
        m_frames.erase(KyrJsonText(params, "frameId"));
    } else if (method == "Runtime.executionContextCreated") {
        // A frame's default context: the page's own scripts run there; and the guard's, whose word
        // on its document names the frame so.
        const nlohmann::json context = params.value("context", nlohmann::json::object());
        const nlohmann::json aux = context.value("auxData", nlohmann::json::object());
        const auto id = context.find("id");
        if (id == context.end() || !id->is_number_integer())
            return;
        if (aux.value("isDefault", false))
            m_contexts[id->get<int>()] = SContext{KyrJsonText(aux, "frameId"), KyrJsonText(context, "origin")};
        else if (KyrJsonText(context, "name") == SKyrWebViewShared::GUARD_WORLD && m_guardContextFrames.size() < kMaxGuardContexts)
            m_guardContextFrames[id->get<int>()] = KyrJsonText(aux, "frameId");
    } else if (method == "Runtime.executionContextDestroyed") {
        const auto id = params.find("executionContextId");
        if (id != params.end() && id->is_number_integer()) {
            m_contexts.erase(id->get<int>());
            m_guardContextFrames.erase(id->get<int>());
            m_focusTakers.erase(id->get<int>());
        }
    } else if (method == "Runtime.executionContextsCleared") {
        m_contexts.clear();
        m_guardContextFrames.clear();
        m_focusTakers.clear();
        m_unplacedTaker = false;
    }
    // A frame emptied that went is forgotten.
    if (method == "Page.frameNavigated" || method == "Page.frameDetached") {
        for (auto emptied = m_emptied.begin(); emptied != m_emptied.end();)
            emptied = m_frames.count(emptied->first) == 0 ? m_emptied.erase(emptied) : std::next(emptied);
    }
}

FrameInfo CKyrWebChromeView::CallerFrame(const nlohmann::json& params) const
{
    FrameInfo info;
    const auto id = params.find("executionContextId");
    if (id == params.end() || !id->is_number_integer())
        return info;
    auto context = m_contexts.find(id->get<int>());
    if (context == m_contexts.end())
        return info;
    info.id = context->second.m_frameId;
    info.isMain = info.id == m_targetId;
    // The frame's address is the caller's only while the frame holds a document of the context's
    // origin: a context of a document the frame has left cannot borrow the next one's address.
    auto frame = m_frames.find(info.id);
    if (frame != m_frames.end() && !frame->second.m_origin.empty() && frame->second.m_origin == context->second.m_origin)
        info.url = frame->second.m_url;
    return info;
}

void CKyrWebChromeView::NoteInitiator(const nlohmann::json& requestWillBeSent)
{
    SInitiator noted;
    noted.m_request = KyrJsonText(requestWillBeSent, "requestId");
    // A redirect's hop keeps what its load began with.
    if (requestWillBeSent.contains("redirectResponse")) {
        for (const SInitiator& known : m_initiators) {
            if (known.m_request == noted.m_request)
                return;
        }
    }
    const nlohmann::json initiator = requestWillBeSent.value("initiator", nlohmann::json::object());
    const std::string type = initiator.is_object() ? KyrJsonText(initiator, "type") : std::string();
    if (type == "script") {
        // The script on top of the stack started it: the browser names it by its id, whose
        // context it reported when it compiled the script (the address a script gives itself is
        // its own choice).
        const nlohmann::json stack = initiator.value("stack", nlohmann::json::object());
        const nlohmann::json frames = stack.is_object() ? stack.value("callFrames", nlohmann::json::array()) : nlohmann::json::array();
        if (frames.is_array() && !frames.empty() && frames[0].is_object())
            noted.m_scriptId = KyrJsonText(frames[0], "scriptId");
    } else if (type == "parser") {
        noted.m_parserUrl = KyrJsonText(initiator, "url");
    } else if (type == "other") {
        bool gesture = false;
        noted.m_gesture = KyrJsonReadBool(requestWillBeSent, "hasUserGesture", gesture) && gesture;
    }
    if (m_initiators.size() >= 16)
        m_initiators.pop_front();
    m_initiators.push_back(std::move(noted));
}

std::string CKyrWebChromeView::NavigationInitiator(const nlohmann::json& paused) const
{
    const std::string request = KyrJsonText(paused, "networkId");
    for (auto known = m_initiators.rbegin(); !request.empty() && known != m_initiators.rend(); ++known) {
        if (known->m_request != request)
            continue;
        if (!known->m_scriptId.empty())
            return m_shared->ScriptOrigin(known->m_scriptId);
        if (!known->m_parserUrl.empty())
            return KyrWebDocumentOrigin(known->m_parserUrl);
        // No script started it: the player's click or key did, in the document it went to.
        return known->m_gesture ? m_inputOrigin : std::string();
    }
    return std::string();
}

int CKyrWebChromeView::MainDocument(std::string& url) const
{
    url.clear();
    auto frame = m_frames.find(m_targetId);
    if (frame == m_frames.end() || frame->second.m_origin.empty())
        return 0;
    for (const auto& [id, context] : m_contexts) {
        if (context.m_frameId == m_targetId && context.m_origin == frame->second.m_origin) {
            url = frame->second.m_url;
            return id;
        }
    }
    return 0;
}

bool CKyrWebChromeView::Registered(const std::wstring& objectName, const std::wstring& callbackName) const
{
    for (const auto& [name, object] : m_objects) {
        if (name == objectName)
            return std::find(object.m_callbacks.begin(), object.m_callbacks.end(), callbackName) != object.m_callbacks.end();
    }
    return false;
}

// A message a page handed the bridge: every member is read by its type, and a message that does not
// have the shape of its kind is dropped with a log line that names the page's origin.
void CKyrWebChromeView::OnBridge(const nlohmann::json& params)
{
    const FrameInfo frame = CallerFrame(params);
    const std::string origin = KyrWebUrlOrigin(frame.url);
    const auto drop = [&](const char* why) {
        if (m_core.RefusedMessageLines().Admit(origin))
            KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped a page message from %s: %s", KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), why);
    };
    std::string payload;
    if (!KyrJsonReadText(params, "payload", payload))
        return drop("no text");
    if (payload.size() > kMaxBridgeBytes)
        return drop("longer than 1 MiB");
    const nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
    if (!message.is_object())
        return drop("not a JSON object");
    std::string kind;
    if (!KyrJsonReadText(message, "t", kind))
        return drop("no kind");
    if (m_listener == nullptr)
        return;
    if (kind == "cb") {
        std::string object, callback;
        const auto list = message.find("a");
        if (!KyrJsonReadText(message, "o", object) || !KyrJsonReadText(message, "c", callback) || list == message.end() || !list->is_array())
            return drop("a call without its object, callback or arguments");
        if (list->size() > kMaxArguments)
            return drop("a call with too many arguments");
        const std::wstring objectName = KyrUtf8ToWide(object);
        const std::wstring callbackName = KyrUtf8ToWide(callback);
        if (!Registered(objectName, callbackName)) {
            if (m_core.RefusedMessageLines().Admit(origin))
                KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view refused a call of %s.%s from %s: the view has no such callback",
                             KyrLogText(object, KYR_LOG_NAME_BYTES).c_str(), KyrLogText(callback, KYR_LOG_NAME_BYTES).c_str(),
                             KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str());
            return;
        }
        JSArguments args;
        for (const nlohmann::json& arg : *list)
            args.push_back(FromJson(arg, 0));
        m_listener->onCallback(this, frame, objectName, callbackName, args);
    } else if (kind == "cursor") {
        int cursor = 0;
        if (!KyrJsonReadInt(message, "v", CURSOR_POINTER, CURSOR_NOT_ALLOWED, cursor))
            return drop("a cursor that is not one of the cursors");
        m_listener->onChangeCursor(this, static_cast<CursorType>(cursor));
    } else if (kind == "menu") {
        constexpr int kFar = 1 << 24;
        int x = 0, y = 0, flags = 0;
        bool editable = false;
        std::string selection, link;
        if (!KyrJsonReadInt(message, "x", -kFar, kFar, x) || !KyrJsonReadInt(message, "y", -kFar, kFar, y) || !KyrJsonReadInt(message, "f", 0, 0xffff, flags) ||
            !KyrJsonReadBool(message, "e", editable) || !KyrJsonReadText(message, "s", selection) || !KyrJsonReadText(message, "l", link))
            return drop("a context menu without its position, flags or texts");
        m_listener->onShowContextMenu(this, x, y, MEDIA_TYPE_NONE, 0, link, std::string(), m_document.m_url, m_document.m_url, KyrUtf8ToWide(selection),
                                      editable, flags);
    } else if (kind == "title") {
        std::string title;
        if (!KyrJsonReadText(message, "v", title))
            return drop("a title that is not text");
        // Every frame reports its document's title; the page's is the main frame's.
        if (frame.isMain)
            m_listener->onReceiveTitle(this, KyrUtf8ToWide(title), std::wstring());
    } else {
        drop("of no known kind");
    }
}

void CKyrWebChromeView::OnNavigationPaused(const nlohmann::json& params)
{
    const nlohmann::json held = params.value("request", nlohmann::json::object());
    const std::string url = KyrJsonText(held, "url");
    if (m_listener == nullptr || m_listener->isOwnDocument(this, url)) {
        Send("Fetch.continueRequest", m_shared->ContinueParams(params));
        return;
    }
    // Aborted: the browser keeps the document it shows (any other reason shows an error page).
    Send("Fetch.failRequest", {{"requestId", KyrJsonText(params, "requestId")}, {"errorReason", "Aborted"}});
    const std::string request = KyrJsonText(params, "networkId");
    if (!request.empty()) {
        if (m_refusedRequests.size() >= 16)
            m_refusedRequests.pop_front();
        m_refusedRequests.push_back(request);
        if (request == m_document.m_request)
            m_document = m_previousDocument;
    }
    m_listener->onRefuseNavigation(this, url, false, NavigationInitiator(params));
}

void CKyrWebChromeView::CheckShownDocument(const nlohmann::json& frame)
{
    // Documents without a request the browser could hold. A blank page has nothing of another site
    // in it (the frame that asked for it went with the page it replaced), and an error page stands
    // for a load that was allowed.
    const std::string url = KyrJsonText(frame, "url");
    if (!m_navigationControl || m_listener == nullptr || KyrJsonText(frame, "id") != m_targetId || frame.contains("unreachableUrl") || url == "about:blank" ||
        m_listener->isOwnDocument(this, url))
        return;
    Send("Page.stopLoading", nlohmann::json::object());
    Navigate("Page.navigate", {{"url", "about:blank"}});
    m_listener->onRefuseNavigation(this, url, true, std::string());
}

void CKyrWebChromeView::OnWindowOpened(const nlohmann::json& params)
{
    // The opener's address as the view knows the frame of the context that reported the window;
    // none when no frame reported it, or the frame holds another document by now.
    m_listener->onOpenExternalLink(this, KyrJsonText(params, "url"), KyrUtf8ToWide(CallerFrame(params).url));
}

std::string CKyrWebChromeView::ContextOrigin(const nlohmann::json& params) const
{
    const auto id = params.find("executionContextId");
    if (id != params.end() && id->is_number_integer()) {
        auto context = m_contexts.find(id->get<int>());
        if (context != m_contexts.end() && !context->second.m_origin.empty())
            return context->second.m_origin;
    }
    return "(unknown)";
}

void CKyrWebChromeView::OnConsoleMessage(const std::string& method, const nlohmann::json& params)
{
    std::string text;
    std::string source;
    int line = 0;
    std::string origin;
    if (method == "Runtime.consoleAPICalled") {
        origin = ContextOrigin(params);
        if (!m_core.ConsoleLines().Admit(origin))
            return;
        for (const nlohmann::json& arg : params.value("args", nlohmann::json::array())) {
            if (!text.empty())
                text += ' ';
            if (arg.contains("value"))
                text += arg["value"].is_string() ? arg["value"].get<std::string>() : arg["value"].dump();
            else
                text += KyrJsonText(arg, "description");
        }
        const nlohmann::json frames = params.value("stackTrace", nlohmann::json::object()).value("callFrames", nlohmann::json::array());
        if (!frames.empty()) {
            line = frames[0].value("lineNumber", 0) + 1;
            source = KyrJsonText(frames[0], "url");
        }
    } else {
        const nlohmann::json details = params.value("exceptionDetails", nlohmann::json::object());
        origin = ContextOrigin(details);
        if (!m_core.ConsoleLines().Admit(origin))
            return;
        text = KyrJsonText(details, "text");
        const std::string description = KyrJsonText(details.value("exception", nlohmann::json::object()), "description");
        if (!description.empty())
            text += " " + description;
        line = details.value("lineNumber", 0) + 1;
        source = KyrJsonText(details, "url");
    }
    m_listener->onJavascriptConsoleMessage(this, KyrUtf8ToWide(text), line, KyrUtf8ToWide(source));
}

bool CKyrWebChromeView::CausedByOwnDocument(const std::string& method, const nlohmann::json& params)
{
    if (m_listener == nullptr)
        return true;
    // The document that caused the event: the caller's for what a script did, the dialog's frame, the
    // one that started a navigation (none named: not one the owner vouches for), the main frame's new
    // document, and for a load's events the main document as the view knows it.
    std::string url;
    if (method == "Runtime.bindingCalled" || method == "Runtime.consoleAPICalled" || method == "Page.windowOpen")
        url = CallerFrame(params).url;
    else if (method == "Runtime.exceptionThrown")
        url = CallerFrame(params.value("exceptionDetails", nlohmann::json::object())).url;
    else if (method == "Page.javascriptDialogOpening")
        url = KyrJsonText(params, "url");
    else if (method == "Fetch.requestPaused")
        url = NavigationInitiator(params);
    else if (method == "Page.frameNavigated")
        url = KyrJsonText(params.value("frame", nlohmann::json::object()), "url");
    else
        url = m_document.m_url;
    return !url.empty() && m_listener->isOwnDocument(this, url);
}

void CKyrWebChromeView::EndLoad(bool loadEvent)
{
    if (m_loadEndTold)
        return;
    m_loadEndTold = true;
    if (m_listener == nullptr || m_document.m_failed)
        return;
    std::string url;
    MainDocument(url);
    if (!loadEvent) {
        const std::string origin = KyrWebUrlOrigin(url);
        if (m_core.NoDocumentLines().Admit(origin))
            KYR_PAGE_LOG(KYR_LOG_LINE, "Web view counts the load of the page of %s as ended: the browser stopped loading it without its load event",
                         KyrLogText(origin.empty() ? url : origin, KYR_LOG_ADDRESS_BYTES).c_str());
    }
    m_listener->onFinishLoading(this);
}

void CKyrWebChromeView::Dispatch(const std::string& method, const nlohmann::json& params)
{
    if (m_dead)
        return;
    // What a document of another site causes is logged as other sites' lines: they never take the
    // share of the pages' log kept for the launcher's own.
    CKyrPageLogCause cause(CausedByOwnDocument(method, params));
    if (method == "Inspector.targetCrashed") {
        MarkCrashed();
        return;
    }
    TrackFrames(method, params);
    if (method == "Runtime.executionContextCreated") {
        AskPolicy(params.value("context", nlohmann::json::object()));
        return;
    }
    if (method == "Fetch.requestPaused") {
        OnNavigationPaused(params);
        return;
    }
    if (method == "Page.frameNavigated") {
        const nlohmann::json frame = params.value("frame", nlohmann::json::object());
        if (KyrJsonText(frame, "id") == m_targetId) {
            // The answer kept is the page's response once its document is the one that came.
            if (m_response && m_response->m_loader == KyrJsonText(frame, "loaderId") && m_listener != nullptr)
                m_listener->onBeginLoading(this, m_response->m_url, std::wstring(), m_response->m_status, KyrUtf8ToWide(m_response->m_mimeType));
            m_response.reset();
            m_loadEndTold = false;
            NoteArrival(frame);
        }
        CheckShownDocument(frame);
        return;
    }
    if (method == "Page.frameStoppedLoading") {
        if (KyrJsonText(params, "frameId") == m_targetId) {
            if (m_response)
                NoDocument();
            NoteStoppedLoading();
            EndLoad(false);
        }
        return;
    }
    if (method == "Page.lifecycleEvent") {
        RefreshPicture();
        return;
    }
    if (method == "Network.requestWillBeSent") {
        if (KyrJsonText(params, "type") != "Document" || KyrJsonText(params, "frameId") != m_targetId)
            return;
        const nlohmann::json request = params.value("request", nlohmann::json::object());
        // A redirect answers the previous request of the same load; the load goes on.
        if (params.contains("redirectResponse") && m_listener != nullptr) {
            const nlohmann::json& response = params["redirectResponse"];
            m_listener->onRedirect(this, KyrJsonText(response, "url"), response.value("status", 0), KyrJsonText(request, "url"));
        } else {
            m_previousDocument = m_document;
        }
        m_document = SDocumentLoad{KyrJsonText(params, "requestId"), KyrJsonText(request, "url"), false, false};
        NoteInitiator(params);
        // The method that brings the loader's document: each hop's (a redirect may change it).
        const std::string loader = KyrJsonText(params, "loaderId");
        const auto known = std::find_if(m_loaderMethods.begin(), m_loaderMethods.end(), [&](const auto& entry) { return entry.first == loader; });
        if (known != m_loaderMethods.end())
            m_loaderMethods.erase(known);
        if (m_loaderMethods.size() >= 16)
            m_loaderMethods.pop_front();
        m_loaderMethods.emplace_back(loader, KyrJsonText(request, "method"));
        if (m_arrival.m_reloading)
            m_arrival.m_reloadBegun = true;
        return;
    }
    if (method == "Network.responseReceived") {
        if (KyrJsonText(params, "type") != "Document" || KyrJsonText(params, "frameId") != m_targetId)
            return;
        const nlohmann::json response = params.value("response", nlohmann::json::object());
        if (KyrJsonText(params, "requestId") == m_document.m_request)
            m_document.m_answered = true;
        m_response = SResponse{KyrJsonText(params, "requestId"), KyrJsonText(params, "loaderId"), KyrJsonText(response, "url"), response.value("status", 0),
                               KyrJsonText(response, "mimeType")};
        return;
    }
    if (method == "Network.loadingFailed") {
        const std::string request = KyrJsonText(params, "requestId");
        if (m_response && request == m_response->m_request) {
            NoDocument();
            return;
        }
        if (std::find(m_refusedRequests.begin(), m_refusedRequests.end(), request) != m_refusedRequests.end())
            return;
        if (request != m_document.m_request || m_document.m_answered || params.value("canceled", false))
            return;
        m_document.m_failed = true;
        m_document.m_request.clear();
        if (m_listener != nullptr)
            m_listener->onFailLoading(this, m_document.m_url, KyrUtf8ToWide(KyrJsonText(params, "errorText")));
        return;
    }
    if (method == "Runtime.bindingCalled" && KyrJsonText(params, "name") == SKyrWebViewShared::GUARD_BINDING) {
        OnGuardReport(params);
        return;
    }
    if (m_listener == nullptr)
        return;
    if (method == "Page.loadEventFired") {
        EndLoad(true);
    } else if (method == "Page.domContentEventFired") {
        if (!m_document.m_failed)
            m_listener->onDOMReady(this);
    } else if (method == "Page.windowOpen") {
        OnWindowOpened(params);
    } else if (method == "Page.javascriptDialogOpening") {
        const std::string type = KyrJsonText(params, "type");
        const int flags = type == "confirm" ? JSDIALOG_CONFIRM : type == "prompt" ? JSDIALOG_PROMPT : JSDIALOG_ALERT;
        m_listener->onShowJavascriptDialog(this, 0, flags, KyrUtf8ToWide(KyrJsonText(params, "message")), KyrUtf8ToWide(KyrJsonText(params, "defaultPrompt")),
                                           KyrJsonText(params, "url"));
    } else if (method == "Runtime.bindingCalled") {
        if (KyrJsonText(params, "name") == kBinding)
            OnBridge(params);
    } else if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
        OnConsoleMessage(method, params);
    }
}

} // namespace KyrWeb
