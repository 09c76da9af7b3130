#pragma once
// CKyrWebChromeView: one page target of the browser-backed engine. The GUI thread calls it; the
// pipe's reader thread reaches only its shared part (frames, header rules, script context). Events
// reach it through the core's update(). The player's input waits in the view, in order, until the
// page's input guard has answered what goes before it (where a press lands, where the focus is
// before a key); the GUI thread never waits for the page (that input path is in
// CKyrWebChromeViewInput.cpp). Freed by the core after destroy().

#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Web/WebView.h"

namespace KyrWeb {

class CKyrWebChromeCore;

// What the reader thread and the GUI thread share of one view. Guarded by m_lock.
struct SKyrWebViewShared
{
    std::mutex m_lock;
    std::string m_sessionId;
    std::string m_targetId;
    int m_width = 0;
    int m_height = 0;
    // The latest picture (4-byte pixels), never changed once stored, so that render() hands it out
    // without a copy; the text the browser sent it as (a frame of the same text is the same picture,
    // and is neither decoded nor compared again); and the box around what changed since the last
    // render.
    std::shared_ptr<const std::vector<uint8_t>> m_frame;
    std::string m_frameData;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    bool m_dirty = false;
    Rect m_dirtyBounds;
    // Frames received, and of them the ones decoded (the others repeated the latest picture).
    uint64_t m_frames = 0;
    uint64_t m_decodedFrames = 0;
    // Monotonic seconds at which the latest picture's message arrived, before it was decoded.
    double m_frameArrival = 0.0;
    // Header rules: definitions by name, and (URL pattern, definition name) in the order added.
    std::map<std::string, HeaderDefinition> m_definitions;
    std::vector<std::pair<std::string, std::string>> m_rules;
    // Whether main-frame document requests wait for the view's decision (navigation control).
    bool m_navigationControl = false;
    // The origins of the page's script contexts, as the reader thread sees them come and go: the
    // key under which a page's events wait in the core's queue.
    std::map<int, std::string> m_contextOrigins;
    // The origin of the main frame's document (its default script context): its events are always
    // counted apart in the core's queue, however many frames of other origins flood it.
    std::string m_mainOrigin;
    // The main frame's script context of the input guard's world (0: none known), through which the
    // view asks before each key where the focus is.
    int m_guardContext = 0;
    // The script context each script was compiled in, as the browser reported the script (bounded
    // per context and in all; the main document's origin keeps its own): a navigation that a script
    // started is the document's of that context, whatever address the script gives itself.
    std::unordered_map<std::string, int> m_scriptContexts;
    std::map<int, std::deque<std::string>> m_contextScripts;
    // Whether the main frame's documents get the focus policy (off only as a test seam).
    bool m_focusPolicy = true;
    // The input guard as the view hands it to every document.
    std::string m_guardScript;
    // A frame's document re-opened by its own scripts has lost the guard's listeners: the reader
    // thread runs the guard in it again, at most once at a time however often the frame re-opens
    // meanwhile, and once more when it re-opened after that run began. Per frame since its document
    // came: its re-openings heard of, how many of them a finished run came after, and whether a run
    // is on its way. Keys wait for the frames that may take them (the view decides which).
    struct SRearm
    {
        uint64_t m_opened = 0;
        uint64_t m_armed = 0;
        bool m_running = false;
    };
    std::map<std::string, SRearm> m_rearms;
    // The guard's script context in each frame's document and the frame of each (a run needs no
    // world made first where it is known); bounded like the contexts' origins.
    std::map<std::string, int> m_guardContexts;
    std::map<int, std::string> m_guardFrames;
    // Windows the page's frames said they open, as the start-up script reports them before the
    // browser hears of the window: the address and the script context that reported it, newest
    // last. The browser opens no window; what a page asked it to open is paired with the newest
    // report of the same address, whose context names the frame.
    std::deque<std::pair<std::string, int>> m_openReports;
    // The start-up script's newest registration, and the identifier the browser gave it.
    int m_scriptGeneration = 0;
    int m_registeredGeneration = 0;
    std::string m_scriptIdentifier;
    // A navigation held back until the newest registration is in place (method and parameters).
    std::string m_heldMethod;
    nlohmann::json m_heldParams;

    // The world, apart from the pages' scripts, in which the input guard runs in every document, and
    // the binding through which the guard tells the view of a document that may take the focus
    // without the player's activation (only that world has it).
    static constexpr const char* GUARD_WORLD = "kyrInputGuard";
    static constexpr const char* GUARD_BINDING = "kyrWebGuard";

    // The parameters that let a paused request go on, with the headers of the rules its address
    // matches (a header of the same name in any case is replaced). Takes m_lock.
    nlohmann::json ContinueParams(const nlohmann::json& paused);
    // The parameters that let a paused response go on: every answer of the main frame's documents
    // (redirects and errors included) gets the permissions policy that leaves frames of other
    // origins no focus without the player's activation, in place of a policy of the site's that the
    // browser would drop whole (why, in dropped); everything else goes on as it came. Takes m_lock.
    nlohmann::json ResponseParams(const nlohmann::json& paused, std::string& dropped);
    // Reader thread: a script the browser compiled, and the context it belongs to. Takes m_lock.
    void NoteScript(const nlohmann::json& scriptParsed);
    // Reader thread: a script context went away (0: all of them). Called with m_lock held.
    void ForgetScripts(int context);
    // The origin of the context a script was compiled in; empty when the view does not know the
    // script. Takes m_lock.
    std::string ScriptOrigin(const std::string& scriptId);
    // Reader thread: keeps the bridge call when it is a frame's report of a window it opens (true;
    // it is no event then). Takes m_lock.
    bool KeepOpenReport(const nlohmann::json& bindingCalled);
    // Reader thread: the script context that reported the window of the address last (0: none did);
    // the report is used up. Takes m_lock.
    int TakeOpenReport(const std::string& url);
    // Reader thread: the guard's context of a frame came, or went (0: all of them); with m_lock held.
    void NoteGuardContext(const std::string& frameId, int context);
    void ForgetGuardContext(int context);
};

class CKyrWebChromeView : public WebView
{
public:
    CKyrWebChromeView(CKyrWebChromeCore& core, std::shared_ptr<SKyrWebViewShared> shared, bool transparent);

    // Enables the page's domains and its frames; the view is usable once this returned true.
    bool Open(double seconds);
    // One queued browser event for this view (GUI thread, from the core's update).
    void Dispatch(const std::string& method, const nlohmann::json& params);
    // The browser went away: the view is dead.
    void MarkCrashed();
    const std::string& SessionId() const { return m_sessionId; }
    const std::shared_ptr<SKyrWebViewShared>& Shared() const { return m_shared; }
    // Registers the start-up script again when script objects changed since the last time.
    void FlushScript();
    // Tells the listener when the view began or ceased to refuse keys to the document shown (a page
    // that came without the focus policy, with a frame of another origin in it), so that the
    // player can be told (GUI thread, from the core's update only).
    void ReportKeyRefusal();

    void destroy() override;
    void loadURL(const std::wstring& url) override;
    void stop() override;
    void reload() override;
    void executeJavascript(const std::wstring& script) override;
    void callJavascriptFunction(const std::wstring& object, const std::wstring& function, const JSArguments& args) override;
    void createObject(const std::wstring& objectName) override;
    void destroyObject(const std::wstring& objectName) override;
    void setObjectProperty(const std::wstring& objectName, const std::wstring& propName, const JSValue& value) override;
    void setObjectCallback(const std::wstring& objectName, const std::wstring& callbackName) override;
    void setObjectPropertyFor(const std::wstring& urlPattern, const std::wstring& objectName, const std::wstring& propName,
                              const JSValue& value) override;
    bool isDirty() override;
    Rect getDirtyBounds() override;
    const RenderBuffer* render() override;
    void injectMouseMove(int x, int y) override;
    void injectMouseDown(MouseButton button) override;
    void injectMouseUp(MouseButton button) override;
    void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) override;
    void injectKeyboardEvent(const WebKeyboardEvent& keyEvent) override;
    std::vector<std::string> getPressedOrigins() override;
    // At most this many inputs wait for the page; beyond it the oldest that has not begun is dropped.
    static constexpr size_t MAX_WAITING_INPUTS = 256;
    // Inputs dropped so: the page had not answered while they piled up. Tests.
    uint64_t DroppedInputs() const { return m_droppedInputs; }
    // Documents the view loaded again because they came without the focus policy. Tests (the line
    // that says so is rate-limited with the page's other key lines).
    uint64_t PolicyReloads() const { return m_policyReloads; }
    // Keys before which the view took the focus back from a frame of another origin that the player
    // had not pressed. Tests (the line that says so is rate-limited per frame origin).
    uint64_t FocusTakenBack() const { return m_focusTakenBack; }
    void cut() override;
    void copy() override;
    void paste() override;
    void selectAll() override;
    void focus() override;
    void unfocus() override;
    void setTransparent(bool isTransparent) override;
    void setNavigationControl(bool isOn) override;
    void setHeaderDefinition(const std::string& name, const HeaderDefinition& definition) override;
    void addHeaderRewriteRule(const std::wstring& rule, const std::string& name) override;
    void removeHeaderRewriteRule(const std::wstring& rule) override;
    void setListener(WebViewListener* listener) override;
    WebViewListener* getListener() override { return m_listener; }

    // Off: keys go to whatever holds the focus, unasked (benchmarks measure the check against it).
    void SetKeyCheck(bool on) { m_keyCheck = on; }
    // Off: every key waits for its own answer from the page (benchmarks measure runs against it).
    void SetKeyRuns(bool on) { m_keyRuns = on; }
    // At most this many keys that wait behind a key the page was asked about go on its answer.
    static constexpr int MAX_KEY_RUN = 31;
    // Takes the player's input one step further where the page has answered what it waits for
    // (GUI thread; the core's update and each input call it). Never waits.
    void PumpInput();

    ~CKyrWebChromeView() override;

private:
    struct SObject
    {
        std::vector<std::pair<std::wstring, JSValue>> m_properties;
        std::vector<std::wstring> m_callbacks;
        // Properties for the documents whose URL matches a pattern: pattern, name, value.
        std::vector<std::tuple<std::wstring, std::wstring, JSValue>> m_guardedProperties;
    };

    // What the dispatched events tell of the page's frames (address and origin of the document each
    // holds) and default script contexts (frame and origin), in the order the calls from them come.
    struct SFrame
    {
        std::string m_url;
        std::string m_origin;
        std::string m_parent;
    };
    struct SAnswer;
    struct SContext
    {
        std::string m_frameId;
        std::string m_origin;
    };

    // One input of the player's, waiting for its turn: a mouse event that goes as it is, a press
    // that goes once the page knows where it lands, a key (or editing command) that goes once the
    // page has said where its focus is.
    struct SInput
    {
        enum EKind
        {
            kMouse,
            kPress,
            kKey
        };
        EKind m_kind = kMouse;
        nlohmann::json m_params;
        const char* m_what = "key";
        // A key's keystroke (its down, the characters it types and its up; an editing command's down
        // and up) and the part of it the input belongs to: the first down with its characters and the
        // up, or a repeated down with its characters (a unit is numbered as its first input, and a
        // keystroke as its first unit). Whether the input is its part's first.
        uint64_t m_stroke = 0;
        uint64_t m_unit = 0;
        bool m_unitStart = false;
    };
    // What the input at the front waits for.
    enum EStage
    {
        kReady,
        kHitTest,
        kTellGuard,
        kLanding,
        kCheck
    };
    // Where a main-frame document request came from, as the browser reported it when the request
    // began: the script context of the script that started it, the document whose parser did, or
    // the player's input.
    struct SInitiator
    {
        std::string m_request;
        std::string m_scriptId;
        std::string m_parserUrl;
        bool m_gesture = false;
    };

    int Send(const std::string& method, const nlohmann::json& params);
    // Sends a navigation once the start-up script's newest registration is in place, so that the new
    // document gets the script objects before its own scripts run.
    void Navigate(const std::string& method, const nlohmann::json& params);
    void UpdateFetch();
    void SendMouse(const char* type, int clickCount, int deltaY = 0);
    void EditCommand(const char* command, const char* key, int keyCode);
    // Sends the command with a slot for its answer, which wakes the engine's owner when it comes
    // (null: no browser). Answered: whether the slot holds its answer and the events the browser
    // sent before it have been dispatched (the view's frames and contexts are then those the page
    // had when it answered); Result: the answer's result, false on an error answer (an empty object
    // then, as for a result that is no object).
    std::shared_ptr<SAnswer> SendFor(const std::string& method, const nlohmann::json& params);
    bool Answered(const std::shared_ptr<SAnswer>& answer) const;
    static bool Result(const std::shared_ptr<SAnswer>& answer, nlohmann::json& result);
    // Sends an input event; questions about the page wait until the page has handled it (the
    // browser hands input to the page apart from other commands, which could overtake it).
    void SendInput(const std::string& method, const nlohmann::json& params);
    // Queues the player's input behind what waits already (at most MAX_WAITING_INPUTS: the oldest
    // keystroke, move or wheel that has not begun goes, counted, a keystroke whole) and takes it as
    // far as the page allows. An input of a keystroke the full queue dropped goes with it.
    void Queue(SInput input);
    // Numbers the key's keystroke and part (SInput::m_stroke); virtualKey: the key's code.
    void NumberKeystroke(SInput& key, int virtualKey);
    // The full queue makes room: the oldest keystroke (whole), move or wheel that has not begun goes.
    void DropOldest();
    // The steps of the input at the front; true once it went (or was dropped), false while it waits
    // for the page. A press: the browser says which frames its point lies in (m_pressedOrigins), the
    // guard is told (it spends what activation the page's frames hold and notes the frame the press
    // lands in), the press goes, and the guard hears that it landed. A key: the guard says where the
    // focus is, taking it back from a frame of another origin that the player did not press last;
    // the key goes where the focus may take it, else it is dropped.
    bool StepPress(SInput& input);
    bool StepKey(SInput& input);
    // Logs a key (or editing command) that does not go, counted per origin once they flood.
    void DropKey(const char* what, const char* why);
    // Logs, once the inputs that waited are gone, how many the full queue dropped meanwhile.
    void ReportDroppedInputs();
    // Drops every waiting input, with the reason in the log (the view is dead).
    void DropAllInputs(const char* why);
    // The answer to the question whether the main document's focus policy is in force, once it came:
    // a page of the web that came without it is loaded again through the response stage (once for
    // each arrival: the document that reload brings is not loaded again, nor one a POST brought,
    // which would send the form again), else keys go to it only while no frame of another origin
    // is in it.
    void TakePolicyAnswer();
    // A script context came: the main document's guard is asked whether the policy is in force.
    void AskPolicy(const nlohmann::json& context);
    // The main frame committed a document (Page.frameNavigated): a new arrival, brought by the
    // request of its loader (whose method the view noted), or by the view's own reload.
    void NoteArrival(const nlohmann::json& frame);
    // The main frame stopped loading: a reload for the policy that brought no document ends.
    void NoteStoppedLoading();
    // The load of the main document shown ended (at its load event, or when the browser stopped
    // loading the main frame without one): the listener hears it once a document.
    void EndLoad(bool loadEvent);
    // The answer kept in m_response brought no document: the page stays as it is, with a line; the
    // listener hears that its load got no document (it fails only a load of its own still waiting).
    // Nothing of an answer whose load a newer navigation replaced.
    void NoDocument();
    // The document shown stays without the policy: keys go to it only while no frame of another
    // origin is in it; the line says why.
    void RefusePolicyless(const char* why);
    // Whether a key may go on the answer the page gave the key before it (a run of plain keys that
    // waited already when it was asked, while the page keeps its guard's context and documents).
    bool InRun(const SInput& input) const;
    // Whether the guard has been armed again in every document that may take the key at the front
    // and was re-opened before the key began to wait (keys wait for it).
    bool RearmedFor();
    // Whether the frame's document may take a key the player did not mean for it: any document
    // without the focus policy in force, and under it a document of the main document's origin
    // (only the player's press lets another origin's take the focus). Not known: it may. origins:
    // DocumentOrigins().
    bool MayTakeKeys(const std::string& frameId, const std::unordered_map<std::string, std::string>& origins) const;
    // The re-openings of the documents that may take keys, as the reader thread counted them; with
    // the shared part's lock held.
    uint64_t ReopenedThatMayTakeKeys() const;
    // The guard script with the test seam's choice filled in.
    std::string GuardScript() const;
    int GuardContext() const;
    // The origins of the frame and of each frame around it, innermost first.
    std::vector<std::string> FrameOrigins(const std::string& frameId) const;
    // Whether the frame lies (at any depth) inside the ancestor frame.
    bool InsideFrame(const std::string& frameId, const std::string& ancestor) const;
    // The origin of each frame's document (by frame id), as its default script context has it.
    std::unordered_map<std::string, std::string> DocumentOrigins() const;
    // Whether a frame whose document is of another origin than the main document's is in the page,
    // as the browser reported the page's frames to the view (frames in shadow trees and frames a
    // page's script cannot see included, frames whose document is not known yet counted too).
    bool ForeignFrameInPage() const;
    // The guard's word on its document (a call of its binding; CKyrWebChromeViewTakers.cpp): the
    // focus came to it without the player's press though no focus policy reached it ("took"; not
    // counted while the player's Tab is being handled, which brought it), or it takes the focus
    // again at once whenever the guard takes it back ("fights"). The view gives the frame that holds
    // it (the outermost of another origin around it, whose element is in a document of the main
    // document's origin) a blank document in place of what it held.
    void OnGuardReport(const nlohmann::json& params);
    // Whether the document in the frame that took the focus so (kinds: what its guard said) counts:
    // one that fights the guard always; one that took it, when it is of another origin than the main
    // document's and the main document's focus policy is in force.
    bool CountsAsTaker(const std::string& frameId, int kinds, const std::unordered_map<std::string, std::string>& origins) const;
    // Empties the frames of the documents that count (the guard's word, or the main document's
    // policy known to be in force, may come first).
    void EmptyTakers();
    // Whether a frame whose document counts is in the page and could not be emptied (emptying: set
    // when one is being emptied, for which keys wait).
    bool FocusTakerInPage(bool* emptying = nullptr) const;
    // Whether keys wait while a frame that takes the focus is being emptied.
    bool EmptyingFrame() const;
    // The frame to empty for a document that takes the focus: the outermost on its way up to the
    // main frame whose document is of another origin (not known: counted so); empty when the view
    // knows none.
    std::string FrameToEmpty(const std::string& frameId, const std::unordered_map<std::string, std::string>& origins) const;
    // Gives that frame a blank document (asynchronously, once a frame), with a line.
    void EmptyFrameOf(const std::string& frameId, const char* why);
    // Whether the event update() delivers now came while the player's Tab was being handled.
    bool ByPlayersTab() const;
    // Why the page gets no key now (null: it may get one). answer: the guard's answer about the key,
    // once it came (it says whether the main document's focus policy is in force).
    const char* KeyRefusal(const nlohmann::json* answer) const;
    void TrackFrames(const std::string& method, const nlohmann::json& params);
    // The frame of the call's script context; its address only while that frame holds a document of
    // the context's origin.
    FrameInfo CallerFrame(const nlohmann::json& params) const;
    // The main frame's default context and address (0 and empty when the engine cannot tell).
    int MainDocument(std::string& url) const;
    // The origin of the document that started the main-frame document request a paused request
    // belongs to, as the browser recorded it: the context of the script on top of the stack that
    // started it, the document whose parser did, or the document the player's input went to last
    // when the player's input started it. Empty when the view does not know.
    std::string NavigationInitiator(const nlohmann::json& paused) const;
    // Keeps where a main-frame document request came from (its first hop's record for a redirect).
    void NoteInitiator(const nlohmann::json& requestWillBeSent);
    bool Registered(const std::wstring& objectName, const std::wstring& callbackName) const;
    void OnBridge(const nlohmann::json& params);
    // A main-frame document request held for navigation control: goes on when the listener accepts
    // its address, else is cancelled (and its load events are not the view's).
    void OnNavigationPaused(const nlohmann::json& params);
    // Navigation control for a document the main frame shows already.
    void CheckShownDocument(const nlohmann::json& frame);
    // A window the page asked for, with the script context that reported it (if any).
    void OnWindowOpened(const nlohmann::json& params);
    void OnConsoleMessage(const std::string& method, const nlohmann::json& params);
    // Whether the event was caused by one of the listener's own documents, as it decides: whose
    // lines its handling writes (CKyrPageLogCause).
    bool CausedByOwnDocument(const std::string& method, const nlohmann::json& params);
    // The origin of a script context the view knows (for log lines and flood keys).
    std::string ContextOrigin(const nlohmann::json& params) const;
    // The start-up script; document null: for new documents (guarded values tested by each document),
    // else for the document of that address (only the guarded values whose pattern it matches).
    std::string BuildScript(const std::string* document) const;
    nlohmann::json ScreencastParams() const;
    void SetWindowState(const char* state);
    // Asks the browser for the page's current picture (the capture starts again).
    void RefreshPicture();

    CKyrWebChromeCore& m_core;
    const std::shared_ptr<SKyrWebViewShared> m_shared;
    const std::string m_sessionId;
    const std::string m_targetId;
    WebViewListener* m_listener = nullptr;
    bool m_dead = false;
    bool m_transparent = false;
    // Frames are sent while the view is shown: from its opening until unfocus(), and from focus()
    // until unfocus(). A view unfocused is hidden from the browser as well (its window minimized, no
    // focus emulation), so that its page stops drawing. The browser's window of the page (0: unknown).
    bool m_screencasting = false;
    bool m_hidden = false;
    int m_windowId = 0;
    // Script objects in creation order, and objects removed since they were registered.
    std::vector<std::pair<std::wstring, SObject>> m_objects;
    std::vector<std::wstring> m_removedObjects;
    bool m_scriptChanged = true;
    std::map<std::string, SFrame> m_frames;
    std::map<int, SContext> m_contexts;
    // The frame of each guard context (its world's), and what the guards of documents that take the
    // focus uninvited said (by context, kTook and kFights bits). A word from a context the view
    // could not place (past the bound) holds for the page until its main document changes.
    enum EFocusTaker
    {
        kTook = 1,
        kFights = 2
    };
    std::map<int, std::string> m_guardContextFrames;
    std::map<int, int> m_focusTakers;
    bool m_unplacedTaker = false;
    // The frames being emptied, by frame id, with the answer to the navigation (on the reader thread:
    // whether it began); forgotten when the frame goes or holds a new document. At most
    // MAX_EMPTIED_FRAMES a view, beyond which a frame that takes the focus makes the page refuse keys.
    struct SEmptying
    {
        std::mutex m_lock;
        bool m_done = false;
        bool m_ok = false;
    };
    std::map<std::string, std::shared_ptr<SEmptying>> m_emptied;
    size_t m_emptiedFrames = 0;
    static constexpr size_t MAX_EMPTIED_FRAMES = 64;
    // The player's last Tab down: the events the reader had queued when it was sent (0: none yet),
    // and the first question asked of the page once it had handled it (until then: pending).
    uint64_t m_tabSent = 0;
    bool m_tabPending = false;
    std::shared_ptr<SAnswer> m_tabEnd;
    // The main document's request of the running load, and of the load before it (back in place
    // when navigation control cancels the running one).
    struct SDocumentLoad
    {
        std::string m_request;
        std::string m_url;
        bool m_answered = false;
        bool m_failed = false;
    };
    SDocumentLoad m_document;
    SDocumentLoad m_previousDocument;
    // The answer to a main-frame document request, kept until the document it brings commits (then
    // it is the page's response, onBeginLoading) or the load ends without one: an answer that brings
    // no document (204, 205, a download) leaves the page shown as it is.
    struct SResponse
    {
        std::string m_request;
        std::string m_loader;
        std::string m_url;
        int m_status = 0;
        std::string m_mimeType;
    };
    std::optional<SResponse> m_response;
    // Whether the listener heard that the load of the main document shown ended: at its load event,
    // or when the browser stopped loading the main frame without one (a navigation the page began
    // before its load event, answered without a document, leaves the page with no load event).
    bool m_loadEndTold = true;
    // Requests navigation control cancelled (their failure is no load's); the newest few.
    std::deque<std::string> m_refusedRequests;
    bool m_navigationControl = false;
    // Mouse state for the input events.
    int m_mouseX = 0;
    int m_mouseY = 0;
    int m_buttons = 0;
    int m_clickCount = 0;
    double m_lastPress = -10.0;
    MouseButton m_lastButton = LEFT_MOUSE_BTN;
    // Where the latest press landed (getPressedOrigins); the origin of the document the player's
    // latest press or key went to; whether keys are checked.
    std::vector<std::string> m_pressedOrigins;
    std::string m_inputOrigin;
    bool m_keyCheck = true;
    // Whether the main documents get the focus policy (off only as a test seam).
    bool m_policyWall = true;
    // The player's input waiting for its turn, the question its front waits for, the context that
    // was asked, and since when (real seconds) a key waits for a page that has no guard to ask.
    std::deque<SInput> m_inputs;
    EStage m_stage = kReady;
    std::shared_ptr<SAnswer> m_question;
    int m_askedContext = 0;
    int m_retries = 0;
    uint64_t m_droppedInputs = 0;
    // Inputs the full queue dropped since it was last empty.
    uint64_t m_droppedRun = 0;
    // Keystrokes: the numbers given so far, the strokes whose key is down (by virtual key), the part
    // the characters typed now belong to (the latest down's, while its key is down), and the strokes
    // the full queue dropped while their key was down (what comes of them later is dropped too).
    uint64_t m_keystrokes = 0;
    std::map<int, uint64_t> m_keysDown;
    int m_charKey = -1;
    uint64_t m_charUnit = 0;
    std::set<uint64_t> m_droppedStrokes;
    // Keys on the answer of the key asked about last: how many more may go, in which context and
    // before which re-opening; whether runs are on.
    int m_run = 0;
    int m_runContext = 0;
    uint64_t m_runReopened = 0;
    bool m_keyRuns = true;
    uint64_t m_focusTakenBack = 0;
    int m_runAsked = 0;
    // The frames the key at the front waits to see armed again, each with the count of re-openings
    // the arming must follow, once the key has looked.
    std::vector<std::pair<std::string, uint64_t>> m_rearmWait;
    bool m_rearmWaitKnown = false;
    // The main document's focus policy: the guard context asked about it, the question, what the
    // answer said, the address loaded again for it last.
    enum EPolicy
    {
        kPolicyAsking,
        kPolicyReloading,
        kPolicyMissing,
        kPolicyHolds
    };
    int m_policyContext = 0;
    std::shared_ptr<SAnswer> m_policyQuestion;
    EPolicy m_policy = kPolicyAsking;
    // The main document shown, as the browser reported its commit: its loader, whether a request
    // other than GET brought it, whether the view's reload for the policy brought it, whether the
    // view loads it again and that reload's request has begun. A reload asked for makes the next
    // arrival the reload's.
    struct SArrival
    {
        std::string m_loader;
        bool m_unsafeMethod = false;
        bool m_byReload = false;
        bool m_reloading = false;
        bool m_reloadBegun = false;
    };
    SArrival m_arrival;
    bool m_reloadAsked = false;
    uint64_t m_policyReloads = 0;
    // The method of the newest main-frame document requests, by loader (the last hop's, after
    // redirects).
    std::deque<std::pair<std::string, std::string>> m_loaderMethods;
    // Whether keys are refused to the document shown, whether for a frame that takes the focus (the
    // refusal ends when no such frame is left), and what the listener was told last.
    bool m_refusingKeys = false;
    bool m_refusedForTaker = false;
    bool m_toldRefusal = false;
    // The answer to the input event sent last, until the page has handled it.
    std::shared_ptr<SAnswer> m_lastInput;
    // The newest main-frame document requests and where each came from.
    std::deque<SInitiator> m_initiators;
    // The picture render() handed out last, kept until the next render.
    std::shared_ptr<const std::vector<uint8_t>> m_rendered;
    RenderBuffer m_renderBuffer;
};

} // namespace KyrWeb
