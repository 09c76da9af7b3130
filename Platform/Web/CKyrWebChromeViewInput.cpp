// The player's input path of CKyrWebChromeView: the queue in which the player's clicks and keys wait
// for the page, the steps of a press (where it lands, the guard told, the press, its landing) and of
// a key (where the focus is, asked of the page's input guard), the runs of keys that go on one
// answer, and the answers about the main document's focus policy that keys wait for. GUI thread.

#include "Platform/Web/CKyrWebChromeView.h"

#include <algorithm>

#include "Platform/KyrClock.h"
#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/KyrWebJson.h"
#include "Platform/Web/KyrWebUrl.h"
#include "Platform/Web/WebViewListener.h"

namespace KyrWeb {

namespace {
// A question about the page is asked again at most this often when its document went meanwhile.
constexpr int kMaxRetries = 3;

const char* ButtonName(MouseButton button)
{
    switch (button) {
    case MIDDLE_MOUSE_BTN:
        return "middle";
    case RIGHT_MOUSE_BTN:
        return "right";
    default:
        return "left";
    }
}

int ButtonBit(MouseButton button)
{
    switch (button) {
    case MIDDLE_MOUSE_BTN:
        return 4;
    case RIGHT_MOUSE_BTN:
        return 2;
    default:
        return 1;
    }
}

// The protocol's modifier bits: Alt 1, Ctrl 2, Meta 4, Shift 8.
int Modifiers(int modifiers)
{
    int result = 0;
    if (modifiers & WebKeyboardEvent::MOD_ALT_KEY)
        result |= 1;
    if (modifiers & WebKeyboardEvent::MOD_CONTROL_KEY)
        result |= 2;
    if (modifiers & WebKeyboardEvent::MOD_META_KEY)
        result |= 4;
    if (modifiers & WebKeyboardEvent::MOD_SHIFT_KEY)
        result |= 8;
    return result;
}

// The page's name (KeyboardEvent.key) of a key that types no character, from its Win32 virtual-key
// code; nullptr for the keys that type one, whose character event carries what they typed. The page
// moves the focus on "Tab" by this name only (without it a Tab typed a tab character into the field),
// and its scripts tell Enter, Escape or the arrows by these names.
const char* NamedKey(int virtualKeyCode)
{
    static const struct
    {
        int code;
        const char* name;
    } kNames[] = {{0x08, "Backspace"}, {0x09, "Tab"},       {0x0D, "Enter"},      {0x10, "Shift"},    {0x11, "Control"},
                  {0x12, "Alt"},       {0x13, "Pause"},     {0x14, "CapsLock"},   {0x1B, "Escape"},   {0x21, "PageUp"},
                  {0x22, "PageDown"},  {0x23, "End"},       {0x24, "Home"},       {0x25, "ArrowLeft"}, {0x26, "ArrowUp"},
                  {0x27, "ArrowRight"}, {0x28, "ArrowDown"}, {0x2D, "Insert"},    {0x2E, "Delete"},   {0x90, "NumLock"},
                  {0x91, "ScrollLock"}};
    static const char* const kFunctionKeys[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    if (virtualKeyCode >= 0x70 && virtualKeyCode <= 0x7B)
        return kFunctionKeys[virtualKeyCode - 0x70];
    for (const auto& entry : kNames) {
        if (entry.code == virtualKeyCode)
            return entry.name;
    }
    return nullptr;
}
} // namespace

// The answer to a command the GUI thread waits for, filled in on the reader thread.
// m_events: the events the reader had queued when the answer came.
struct CKyrWebChromeView::SAnswer
{
    std::mutex m_lock;
    bool m_done = false;
    nlohmann::json m_answer;
    uint64_t m_events = 0;
};

void CKyrWebChromeView::SendMouse(const char* type, int clickCount, int deltaY)
{
    nlohmann::json params = {{"type", type}, {"x", m_mouseX}, {"y", m_mouseY}, {"buttons", m_buttons}, {"clickCount", clickCount}};
    if (std::string(type) == "mouseWheel") {
        params["deltaX"] = 0;
        params["deltaY"] = deltaY;
    } else if (std::string(type) != "mouseMoved") {
        params["button"] = ButtonName(m_lastButton);
    }
    SInput input;
    input.m_params = std::move(params);
    Queue(std::move(input));
}

void CKyrWebChromeView::injectMouseMove(int x, int y)
{
    m_mouseX = x;
    m_mouseY = y;
    SendMouse("mouseMoved", 0);
}

std::shared_ptr<CKyrWebChromeView::SAnswer> CKyrWebChromeView::SendFor(const std::string& method, const nlohmann::json& params)
{
    CKyrWebBrowser* browser = m_core.Browser();
    if (m_dead || browser == nullptr)
        return nullptr;
    auto answer = std::make_shared<SAnswer>();
    // The core outlives the browser's reader thread, on which the answer arrives.
    CKyrWebChromeCore* core = &m_core;
    const auto onAnswer = [answer, core](const nlohmann::json& message) {
        const uint64_t events = core->QueuedEvents();
        {
            std::lock_guard<std::mutex> guard(answer->m_lock);
            answer->m_answer = message;
            answer->m_events = events;
            answer->m_done = true;
        }
        core->Wake();
    };
    return browser->Send(method, params, m_sessionId, onAnswer) != 0 ? answer : nullptr;
}

bool CKyrWebChromeView::Answered(const std::shared_ptr<SAnswer>& answer) const
{
    if (!answer)
        return true;
    std::lock_guard<std::mutex> guard(answer->m_lock);
    return answer->m_done && answer->m_events <= m_core.TakenEvents();
}

bool CKyrWebChromeView::Result(const std::shared_ptr<SAnswer>& answer, nlohmann::json& result)
{
    // A failed question reads as an answer that holds nothing, never as a value that is no object.
    result = nlohmann::json::object();
    if (!answer)
        return false;
    std::lock_guard<std::mutex> guard(answer->m_lock);
    if (!answer->m_done || answer->m_answer.contains("error"))
        return false;
    const auto member = answer->m_answer.find("result");
    if (member != answer->m_answer.end() && member->is_object())
        result = *member;
    return true;
}

void CKyrWebChromeView::SendInput(const std::string& method, const nlohmann::json& params)
{
    // A Tab's down moves the focus, into a frame too: the events from its sending until the answer
    // to the next question of the page (ByPlayersTab) are of the player's doing.
    if (KyrJsonText(params, "type") == "rawKeyDown" && KyrJsonText(params, "key") == "Tab") {
        m_tabSent = m_core.QueuedEvents();
        m_tabEnd.reset();
        m_tabPending = true;
    }
    m_lastInput = SendFor(method, params);
}

bool CKyrWebChromeView::ByPlayersTab() const
{
    // The guard's word on a document the focus came to travels with the page's answers to the
    // view's questions (the answer to a key's input does not: the browser acknowledges input on
    // a way of its own), and the next question is asked once the page has handled the Tab: a word
    // that came before that question's answer came of the Tab at the latest.
    const uint64_t event = m_core.DeliveringEvent();
    if (m_tabSent == 0 || event <= m_tabSent)
        return false;
    if (!m_tabEnd)
        return true;
    std::lock_guard<std::mutex> guard(m_tabEnd->m_lock);
    return !m_tabEnd->m_done || event <= m_tabEnd->m_events;
}

int CKyrWebChromeView::GuardContext() const
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    return m_shared->m_guardContext;
}

void CKyrWebChromeView::DropKey(const char* what, const char* why)
{
    std::string origin;
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        origin = m_shared->m_mainOrigin;
    }
    if (m_core.KeyLines().Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped a %s for the page of %s: %s", what, KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), why);
}

void CKyrWebChromeView::ReportDroppedInputs()
{
    if (m_droppedRun == 0)
        return;
    std::string origin;
    {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        origin = m_shared->m_mainOrigin;
    }
    if (m_core.KeyLines().Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped %llu of the player's inputs while the page of %s did not answer; the newest %zu waited for it",
                     static_cast<unsigned long long>(m_droppedRun), KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), MAX_WAITING_INPUTS);
    m_droppedRun = 0;
}

void CKyrWebChromeView::DropAllInputs(const char* why)
{
    ReportDroppedInputs();
    size_t keys = 0;
    for (const SInput& input : m_inputs)
        keys += input.m_kind == SInput::kKey ? 1 : 0;
    if (!m_inputs.empty())
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped the %zu inputs (%zu keys) that waited for the page: %s", m_inputs.size(), keys, why);
    m_inputs.clear();
    m_stage = kReady;
    m_run = 0;
}

void CKyrWebChromeView::NumberKeystroke(SInput& key, int virtualKey)
{
    const std::string type = KyrJsonText(key.m_params, "type");
    const auto down = m_keysDown.find(virtualKey);
    const auto fresh = [&] {
        key.m_unit = key.m_stroke = ++m_keystrokes;
        key.m_unitStart = true;
    };
    if (type == "rawKeyDown") {
        fresh();
        // A repeat of a key that is down is a part of its keystroke; any other down begins one (a
        // down whose up never came ends with it).
        if (down != m_keysDown.end() && key.m_params.value("autoRepeat", false)) {
            key.m_stroke = down->second;
        } else {
            if (down != m_keysDown.end())
                m_droppedStrokes.erase(down->second);
            m_keysDown[virtualKey] = key.m_stroke;
        }
        m_charKey = virtualKey;
        m_charUnit = key.m_unit;
    } else if (type == "char") {
        const auto typing = m_keysDown.find(m_charKey);
        if (m_charUnit != 0 && typing != m_keysDown.end()) {
            key.m_stroke = typing->second;
            key.m_unit = m_charUnit;
        } else {
            fresh();
        }
    } else if (down != m_keysDown.end()) {
        // The up ends the keystroke and belongs to its first part.
        key.m_unit = key.m_stroke = down->second;
        m_keysDown.erase(down);
        if (m_charKey == virtualKey)
            m_charUnit = 0;
    } else {
        fresh();
    }
}

void CKyrWebChromeView::Queue(SInput input)
{
    if (m_dead) {
        // Nothing of the player's goes to a page that is no more; the view that comes next takes
        // what is typed once it is there.
        DropKey(input.m_kind == SInput::kKey ? input.m_what : "mouse event", "the browser went away");
        return;
    }
    if (input.m_kind == SInput::kKey && m_droppedStrokes.count(input.m_stroke) != 0) {
        // The rest of a keystroke the full queue dropped: no up without its down, no character of a
        // dropped key.
        ++m_droppedInputs;
        ++m_droppedRun;
        if (KyrJsonText(input.m_params, "type") == "keyUp")
            m_droppedStrokes.erase(input.m_stroke);
        return;
    }
    // A move waiting behind others needs only its newest point.
    if (input.m_kind == SInput::kMouse && KyrJsonText(input.m_params, "type") == "mouseMoved" && m_inputs.size() > 1 &&
        m_inputs.back().m_kind == SInput::kMouse && KyrJsonText(m_inputs.back().m_params, "type") == "mouseMoved") {
        m_inputs.back() = std::move(input);
    } else {
        if (m_inputs.size() >= MAX_WAITING_INPUTS)
            DropOldest();
        m_inputs.push_back(std::move(input));
    }
    PumpInput();
}

void CKyrWebChromeView::DropOldest()
{
    // The page has not answered for as long as these piled up: the oldest keystroke (or move, or
    // wheel) that has not begun its steps goes, a keystroke whole: its down, its characters and its
    // up, so that no text has gaps and no key stays down (a repeated down goes with its characters,
    // when the keystroke's first down has gone to the page). A press and its release stay while such
    // inputs wait, so that the keys after a click go where the player clicked.
    const auto first = m_inputs.begin() + (m_stage != kReady ? 1 : 0);
    auto oldest = std::find_if(first, m_inputs.end(), [](const SInput& waiting) {
        if (waiting.m_kind == SInput::kKey)
            return waiting.m_unitStart;
        const std::string type = waiting.m_kind == SInput::kMouse ? KyrJsonText(waiting.m_params, "type") : std::string();
        return type == "mouseMoved" || type == "mouseWheel";
    });
    if (oldest == m_inputs.end())
        oldest = first;
    size_t dropped = 1;
    if (oldest->m_kind == SInput::kKey && oldest->m_unitStart) {
        const bool whole = oldest->m_unit == oldest->m_stroke;
        const uint64_t part = whole ? oldest->m_stroke : oldest->m_unit;
        const auto before = m_inputs.size();
        m_inputs.erase(std::remove_if(first, m_inputs.end(), [&](const SInput& waiting) {
                           return waiting.m_kind == SInput::kKey && (whole ? waiting.m_stroke : waiting.m_unit) == part;
                       }),
                       m_inputs.end());
        dropped = before - m_inputs.size();
        // Its key is still down: what comes of it goes too.
        if (whole) {
            for (const auto& [key, stroke] : m_keysDown) {
                if (stroke == part)
                    m_droppedStrokes.insert(part);
            }
        }
    } else {
        m_inputs.erase(oldest);
    }
    m_droppedInputs += dropped;
    m_droppedRun += dropped;
    m_run = 0;
}

void CKyrWebChromeView::PumpInput()
{
    TakePolicyAnswer();
    while (!m_inputs.empty() && !m_dead) {
        SInput& input = m_inputs.front();
        bool went = true;
        switch (input.m_kind) {
        case SInput::kMouse:
            SendInput("Input.dispatchMouseEvent", input.m_params);
            break;
        case SInput::kPress:
            went = StepPress(input);
            break;
        case SInput::kKey:
            went = StepKey(input);
            break;
        }
        if (!went)
            return;
        m_stage = kReady;
        m_retries = 0;
        m_question.reset();
        m_inputs.pop_front();
    }
    if (m_inputs.empty())
        ReportDroppedInputs();
}

// The frames of the latest press, once the page has said where it lands: while a newer press waits
// for that answer, the older press's frames no longer count (a click into another site's widget
// would otherwise pay, for that moment, for the frame pressed before it), and the newer's are not
// known yet: none.
std::vector<std::string> CKyrWebChromeView::getPressedOrigins()
{
    for (size_t i = 0; i < m_inputs.size(); ++i) {
        if (m_inputs[i].m_kind == SInput::kPress && (i > 0 || m_stage == kReady || m_stage == kHitTest))
            return {};
    }
    return m_pressedOrigins;
}

bool CKyrWebChromeView::StepPress(SInput& input)
{
    nlohmann::json result;
    switch (m_stage) {
    case kReady:
        // Asked once the page has handled the input before, so that the answer speaks of what it did.
        if (!Answered(m_lastInput))
            return false;
        m_question = SendFor("DOM.getNodeForLocation", {{"x", input.m_params.value("x", 0)}, {"y", input.m_params.value("y", 0)}, {"includeUserAgentShadowDOM", true}});
        m_stage = kHitTest;
        return false;
    case kHitTest: {
        if (!Answered(m_question))
            return false;
        m_pressedOrigins = Result(m_question, result) ? FrameOrigins(KyrJsonText(result, "frameId")) : std::vector<std::string>();
        const int context = GuardContext();
        if (context != 0) {
            m_question = SendFor("Runtime.evaluate", {{"expression", "kyrInputGuard.press(" + std::to_string(input.m_params.value("x", 0)) + ", " +
                                                                      std::to_string(input.m_params.value("y", 0)) + ")"},
                                                     {"contextId", context},
                                                     {"returnByValue", true}});
            m_stage = kTellGuard;
            return false;
        }
        [[fallthrough]];
    }
    case kTellGuard:
        if (!Answered(m_question))
            return false;
        // The press meets the guard told.
        SendInput("Input.dispatchMouseEvent", input.m_params);
        m_inputOrigin = m_pressedOrigins.empty() ? std::string() : m_pressedOrigins.front();
        m_stage = kLanding;
        return false;
    case kLanding: {
        if (!Answered(m_lastInput))
            return false;
        // The guard hears that the press has been handled: the frame that holds the focus now is
        // the one the player pressed. Nothing waits for its answer (it goes before what follows).
        const int context = GuardContext();
        if (context != 0)
            Send("Runtime.evaluate", {{"expression", "kyrInputGuard.landed()"}, {"contextId", context}});
        return true;
    }
    case kCheck:
        break;
    }
    return true;
}

bool CKyrWebChromeView::InRun(const SInput& input) const
{
    if (input.m_kind != SInput::kKey || input.m_params.contains("commands") || std::string(input.m_what) != "key")
        return false;
    // A Tab moves the focus and an Enter may take the page elsewhere: the keys after them are asked
    // about anew.
    const std::string key = KyrJsonText(input.m_params, "key");
    return key != "Tab" && key != "Enter";
}

void CKyrWebChromeView::TakePolicyAnswer()
{
    if (m_policy != kPolicyAsking || !m_policyQuestion || !Answered(m_policyQuestion))
        return;
    nlohmann::json result;
    const bool answered = Result(m_policyQuestion, result);
    m_policyQuestion.reset();
    const nlohmann::json value = result.value("result", nlohmann::json::object()).value("value", nlohmann::json::object());
    bool holds = false;
    if (answered && value.is_object() && KyrJsonReadBool(value, "p", holds) && holds) {
        m_policy = kPolicyHolds;
        EmptyTakers();
        return;
    }
    if (!answered && GuardContext() != m_policyContext)
        return; // the document went while it was asked; its successor is asked
    if (m_arrival.m_reloading) {
        // Asked again about a document already being loaded again (its guard's world came anew).
        m_policy = kPolicyReloading;
        return;
    }
    std::string url;
    MainDocument(url);
    const std::string origin = KyrWebUrlOrigin(url);
    const bool web = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    if (answered && web && !m_arrival.m_unsafeMethod && !m_arrival.m_byReload) {
        // A document that reached the page past the response stage: a load ahead of the navigation
        // (speculation rules' prefetch) that the browser's switch did not hold back. Loaded again, it
        // passes; each arrival so once, the reload's own document never (a site that never lets it
        // pass loops no further). Its address is requested twice: the line names it.
        m_arrival.m_reloading = true;
        m_reloadAsked = true;
        m_policy = kPolicyReloading;
        ++m_policyReloads;
        if (m_core.PolicylessLines().Admit(origin))
            KYR_PAGE_LOG(KYR_LOG_WARNING,
                         "Web view loads the page of %s again, so that %s is requested twice: its document came without the focus policy (the browser had loaded it ahead)",
                         KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str());
        Navigate("Page.reload", nlohmann::json::object());
        return;
    }
    RefusePolicyless(m_arrival.m_unsafeMethod ? "a form's request brought it, which the view does not send again"
                     : m_arrival.m_byReload   ? "loaded again, it came without it once more"
                                              : "it cannot be loaded again");
}

void CKyrWebChromeView::RefusePolicyless(const char* why)
{
    m_policy = kPolicyMissing;
    std::string url;
    MainDocument(url);
    const std::string origin = KyrWebUrlOrigin(url);
    if (m_core.PolicylessLines().Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING,
                     "Web view gives no key to the page of %s while a frame of another origin is in it: its document came without the focus policy, and %s",
                     KyrLogText(origin.empty() ? url : origin, KYR_LOG_ADDRESS_BYTES).c_str(), why);
}

void CKyrWebChromeView::AskPolicy(const nlohmann::json& context)
{
    const auto id = context.find("id");
    if (KyrJsonText(context, "name") != SKyrWebViewShared::GUARD_WORLD || KyrJsonText(context.value("auxData", nlohmann::json::object()), "frameId") != m_targetId ||
        id == context.end() || !id->is_number_integer())
        return;
    m_policyContext = id->get<int>();
    m_policyQuestion.reset();
    if (!m_policyWall) {
        m_policy = kPolicyHolds;
        return;
    }
    m_policy = kPolicyAsking;
    m_policyQuestion = SendFor("Runtime.evaluate", {{"expression", "kyrInputGuard.policy()"}, {"contextId", m_policyContext}, {"returnByValue", true}});
}

void CKyrWebChromeView::NoteArrival(const nlohmann::json& frame)
{
    const std::string loader = KyrJsonText(frame, "loaderId");
    if (loader == m_arrival.m_loader)
        return;
    SArrival arrival;
    arrival.m_loader = loader;
    const auto known = std::find_if(m_loaderMethods.begin(), m_loaderMethods.end(), [&](const auto& entry) { return entry.first == loader; });
    // A document whose request the view did not see (a blank page, one the browser kept) was
    // brought by no form.
    arrival.m_unsafeMethod = known != m_loaderMethods.end() && known->second != "GET";
    arrival.m_byReload = m_reloadAsked;
    m_reloadAsked = false;
    m_arrival = std::move(arrival);
    // The document refused keys is gone.
    m_refusingKeys = m_refusedForTaker = false;
}

void CKyrWebChromeView::NoteStoppedLoading()
{
    // The reload began and ended without a new document (an answer without one, a failure that
    // left the page): the page stays as it came.
    if (!m_arrival.m_reloading || !m_arrival.m_reloadBegun)
        return;
    m_arrival.m_reloading = false;
    m_reloadAsked = false;
    RefusePolicyless("loading it again brought no new document");
}

void CKyrWebChromeView::NoDocument()
{
    const SResponse response = *m_response;
    m_response.reset();
    // The answer to a request a newer navigation of the main frame replaced (its load cancelled)
    // tells of nothing: the newer load goes on.
    if (response.m_request != m_document.m_request)
        return;
    std::string url;
    MainDocument(url);
    const std::string origin = KyrWebUrlOrigin(url);
    if (m_core.NoDocumentLines().Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_LINE, "Web view keeps the page of %s as it is: the answer (%d) to %s brought no document",
                     KyrLogText(origin.empty() ? url : origin, KYR_LOG_ADDRESS_BYTES).c_str(), response.m_status,
                     KyrLogText(response.m_url, KYR_LOG_ADDRESS_BYTES).c_str());
    if (m_listener != nullptr)
        m_listener->onFailLoading(this, response.m_url, L"the answer (" + std::to_wstring(response.m_status) + L") brought no document");
}

void CKyrWebChromeView::ReportKeyRefusal()
{
    // A refusal for a frame that takes the focus ends when the frame is gone.
    if (m_refusingKeys && m_refusedForTaker && !FocusTakerInPage())
        m_refusingKeys = m_refusedForTaker = false;
    if (m_refusingKeys == m_toldRefusal || m_dead)
        return;
    m_toldRefusal = m_refusingKeys;
    std::string url;
    MainDocument(url);
    if (m_listener != nullptr)
        m_listener->onRefuseKeys(this, m_refusingKeys, url);
}

bool CKyrWebChromeView::MayTakeKeys(const std::string& frameId, const std::unordered_map<std::string, std::string>& origins) const
{
    // Under the focus policy a document of another origin than the main document's takes the focus
    // only from the player's press (which the key then is meant for); a document of the main
    // document's origin takes it whenever it likes, inside a frame of another site too. Without the
    // policy any document may.
    if (!m_policyWall || m_policy != kPolicyHolds || frameId == m_targetId)
        return true;
    const auto main = origins.find(m_targetId);
    const auto document = origins.find(frameId);
    return main == origins.end() || document == origins.end() || document->second == main->second;
}

uint64_t CKyrWebChromeView::ReopenedThatMayTakeKeys() const
{
    const std::unordered_map<std::string, std::string> origins = DocumentOrigins();
    uint64_t opened = 0;
    for (const auto& [frame, rearm] : m_shared->m_rearms)
        opened += MayTakeKeys(frame, origins) ? rearm.m_opened : 0;
    return opened;
}

bool CKyrWebChromeView::RearmedFor()
{
    std::lock_guard<std::mutex> guard(m_shared->m_lock);
    // The frames that may take the key whose guard is being armed again, each with the re-openings
    // the browser had reported when the key began to wait: a frame that re-opens its document
    // without end makes the key wait for one run of the guard after those, no more; and a frame
    // that cannot take the key holds it up not at all.
    if (!m_rearmWaitKnown) {
        m_rearmWait.clear();
        const std::unordered_map<std::string, std::string> origins = DocumentOrigins();
        for (const auto& [frame, rearm] : m_shared->m_rearms) {
            if (rearm.m_armed < rearm.m_opened && MayTakeKeys(frame, origins))
                m_rearmWait.emplace_back(frame, rearm.m_opened);
        }
        m_rearmWaitKnown = true;
    }
    m_rearmWait.erase(std::remove_if(m_rearmWait.begin(), m_rearmWait.end(),
                                     [&](const auto& wait) {
                                         const auto rearm = m_shared->m_rearms.find(wait.first);
                                         return rearm == m_shared->m_rearms.end() || rearm->second.m_armed >= wait.second;
                                     }),
                      m_rearmWait.end());
    if (!m_rearmWait.empty())
        return false;
    m_rearmWaitKnown = false;
    return true;
}

const char* CKyrWebChromeView::KeyRefusal(const nlohmann::json* answer) const
{
    if (FocusTakerInPage())
        return "a frame in it takes the focus without the player's press";
    bool policy = false;
    // Without the policy a frame of another origin could take the focus between the answer and the
    // key; only the guard would stand. The frames are the browser's report to the view, not what a
    // page's script can see (window.frames leaves out the frames in shadow trees).
    if (answer != nullptr && m_policyWall && (!KyrJsonReadBool(*answer, "p", policy) || (!policy && ForeignFrameInPage())))
        return "a frame of another origin is in a page that came without the focus policy";
    return nullptr;
}

bool CKyrWebChromeView::StepKey(SInput& input)
{
    if (!m_keyCheck) {
        SendInput("Input.dispatchKeyEvent", input.m_params);
        return true;
    }
    if (m_stage == kReady) {
        if (m_run > 0) {
            // Keys that waited behind the key asked about last go on its answer, as long as the
            // page keeps the document and the guard it answered with, and no document that may
            // take a key has been re-opened since.
            uint64_t reopened;
            {
                std::lock_guard<std::mutex> guard(m_shared->m_lock);
                reopened = ReopenedThatMayTakeKeys();
            }
            if (InRun(input) && GuardContext() == m_runContext && reopened == m_runReopened) {
                --m_run;
                SendInput("Input.dispatchKeyEvent", input.m_params);
                return true;
            }
            m_run = 0;
        }
        // A frame that takes the focus is being emptied: the key waits for it.
        if (!Answered(m_lastInput) || EmptyingFrame())
            return false;
        if (const char* why = KeyRefusal(nullptr)) {
            m_refusingKeys = m_refusedForTaker = true;
            DropKey(input.m_what, why);
            return true;
        }
        const int context = GuardContext();
        // A page between two documents, one whose focus policy is not known yet (being asked, or
        // loaded again for it), or one whose guard is being armed again after a document that may
        // take the key was re-opened: the key waits, as it waits for the page's answer below,
        // however long the page takes (late, not lost; the queue's bound holds what waits).
        const bool policyKnown = !m_policyWall || (m_policyContext == context && m_policy != kPolicyAsking && m_policy != kPolicyReloading);
        if (context == 0 || !policyKnown || !RearmedFor())
            return false;
        m_askedContext = context;
        {
            std::lock_guard<std::mutex> guard(m_shared->m_lock);
            m_runReopened = ReopenedThatMayTakeKeys();
        }
        // The keys already waiting behind this one may go on its answer.
        m_runAsked = 0;
        for (size_t i = 1; m_keyRuns && InRun(input) && i < m_inputs.size() && m_runAsked < MAX_KEY_RUN && InRun(m_inputs[i]); ++i)
            ++m_runAsked;
        m_question = SendFor("Runtime.evaluate", {{"expression", "kyrInputGuard.check()"}, {"contextId", context}, {"returnByValue", true}, {"awaitPromise", true}});
        if (m_tabPending && Answered(m_lastInput)) {
            m_tabEnd = m_question;
            m_tabPending = false;
        }
        m_stage = kCheck;
        if (!m_question)
            return true;
        return false;
    }
    // However long the page takes to answer, the key waits for it.
    if (!Answered(m_question))
        return false;
    nlohmann::json result;
    if (!Result(m_question, result)) {
        // The document went while it was asked: its successor is asked.
        if (GuardContext() != m_askedContext && ++m_retries <= kMaxRetries) {
            m_stage = kReady;
            return StepKey(input);
        }
        DropKey(input.m_what, "the page did not say where its focus is");
        return true;
    }
    // A frame that took the focus while the page was asked is being emptied: the key is asked about
    // again once it is (the guard's answer told of the focus the frame held).
    if (EmptyingFrame()) {
        m_stage = kReady;
        return false;
    }
    const nlohmann::json value = result.value("result", nlohmann::json::object()).value("value", nlohmann::json::object());
    const std::string state = value.is_object() ? KyrJsonText(value, "r") : std::string();
    // The player is told in the window of a page refused keys.
    if (const char* why = value.is_object() ? KeyRefusal(&value) : nullptr) {
        m_refusingKeys = true;
        m_refusedForTaker = FocusTakerInPage();
        DropKey(input.m_what, why);
        return true;
    }
    if (state != "own" && state != "pressed" && state != "moved") {
        // A frame that keeps the focus the guard moved back (it takes it again at once) gets no key
        // either; the player is told so, as of a page refused keys.
        if (state == "stuck") {
            m_refusingKeys = true;
            m_refusedForTaker = false;
        }
        DropKey(input.m_what, state == "stuck" ? "a frame of another origin holds the focus" : "the page did not say where its focus is");
        return true;
    }
    if (state == "moved") {
        ++m_focusTakenBack;
        // The frame's address as the page that holds it names it (its document may be of another).
        const std::string frame = KyrWebUrlOrigin(KyrJsonText(value, "f"));
        if (m_core.KeyLines().Admit(frame))
            KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view took the focus back from a frame (of %s) that the player did not press, before a %s",
                         KyrLogText(frame, KYR_LOG_ADDRESS_BYTES).c_str(), input.m_what);
    }
    SendInput("Input.dispatchKeyEvent", input.m_params);
    m_refusingKeys = m_refusedForTaker = false;
    m_run = m_runAsked;
    m_runContext = m_askedContext;
    if (state == "pressed") {
        m_inputOrigin = m_pressedOrigins.empty() ? std::string() : m_pressedOrigins.front();
    } else {
        std::lock_guard<std::mutex> guard(m_shared->m_lock);
        m_inputOrigin = m_shared->m_mainOrigin;
    }
    return true;
}

void CKyrWebChromeView::injectMouseDown(MouseButton button)
{
    // Presses of one button in quick succession count up, so that the page sees double clicks.
    const double now = KyrPlatformNow();
    m_clickCount = (button == m_lastButton && now - m_lastPress < 0.5) ? m_clickCount + 1 : 1;
    m_lastPress = now;
    m_lastButton = button;
    m_buttons |= ButtonBit(button);
    SInput press;
    press.m_kind = SInput::kPress;
    press.m_params = {{"type", "mousePressed"}, {"x", m_mouseX}, {"y", m_mouseY}, {"buttons", m_buttons}, {"clickCount", m_clickCount}, {"button", ButtonName(button)}};
    Queue(std::move(press));
}

void CKyrWebChromeView::injectMouseUp(MouseButton button)
{
    m_lastButton = button;
    m_buttons &= ~ButtonBit(button);
    SendMouse("mouseReleased", std::max(m_clickCount, 1));
}

void CKyrWebChromeView::injectMouseWheel(int scrollAmountVert, int scrollAmountHorz)
{
    // Wheel away from the user (positive) scrolls the page up.
    SendMouse("mouseWheel", 0, -scrollAmountVert);
}

void CKyrWebChromeView::injectKeyboardEvent(const WebKeyboardEvent& keyEvent)
{
    nlohmann::json params = {{"modifiers", Modifiers(keyEvent.modifiers)},
                             {"nativeVirtualKeyCode", keyEvent.nativeKeyCode},
                             {"isSystemKey", keyEvent.isSystemKey},
                             {"autoRepeat", (keyEvent.modifiers & WebKeyboardEvent::MOD_IS_AUTOREPEAT) != 0}};
    switch (keyEvent.type) {
    case WebKeyboardEvent::TYPE_CHAR: {
        std::u16string units;
        for (char16_t unit : keyEvent.text) {
            if (unit == 0)
                break;
            units.push_back(unit);
        }
        const std::string text = KyrWideToUtf8(KyrUtf16ToWide(units));
        params["type"] = "char";
        params["text"] = text;
        params["unmodifiedText"] = text;
        // The page's key press names the character itself; Enter's is the one control character
        // that has a key press of its own.
        if (units.size() == 1 && units[0] == u'\r')
            params["key"] = "Enter";
        else if (!units.empty() && units[0] >= 0x20 && units[0] != 0x7f)
            params["key"] = text;
        break;
    }
    default:
        params["type"] = keyEvent.type == WebKeyboardEvent::TYPE_KEY_UP ? "keyUp" : "rawKeyDown";
        params["windowsVirtualKeyCode"] = keyEvent.virtualKeyCode;
        if (const char* name = NamedKey(keyEvent.virtualKeyCode))
            params["key"] = name;
        break;
    }
    SInput key;
    key.m_kind = SInput::kKey;
    key.m_params = std::move(params);
    NumberKeystroke(key, keyEvent.virtualKeyCode);
    Queue(std::move(key));
}

void CKyrWebChromeView::EditCommand(const char* command, const char* key, int keyCode)
{
    for (nlohmann::json params : {nlohmann::json{{"type", "rawKeyDown"}, {"key", key}, {"windowsVirtualKeyCode", keyCode}, {"modifiers", 2}, {"commands", {command}}},
                                  nlohmann::json{{"type", "keyUp"}, {"key", key}, {"windowsVirtualKeyCode", keyCode}, {"modifiers", 2}}}) {
        SInput input;
        input.m_kind = SInput::kKey;
        input.m_what = "editing command";
        input.m_params = std::move(params);
        // A keystroke of its own, apart from the player's own presses of the same key.
        NumberKeystroke(input, -1 - keyCode);
        Queue(std::move(input));
    }
}

void CKyrWebChromeView::cut() { EditCommand("cut", "x", 'X'); }
void CKyrWebChromeView::copy() { EditCommand("copy", "c", 'C'); }
void CKyrWebChromeView::paste() { EditCommand("paste", "v", 'V'); }
void CKyrWebChromeView::selectAll() { EditCommand("selectAll", "a", 'A'); }

} // namespace KyrWeb
