/*
 * Stands in for a web engine by logging calls as text and keeping the state that tests inspect. A
 * view writes each recorded call to its own list and, prefixed with its id, to the core's list, so
 * the core shows the order across views. Nothing is loaded or run: a test queues events with Post,
 * and update hands them to the listeners. Paint changes pixels directly, and render clears the
 * dirty state and returns the buffer. Post and Paint both end in the core's Wake, which calls the
 * owner's wakeup function if one is set.
 */
#include "tests/Support/CKyrTestWebCore.h"

#include <algorithm>

#include "Platform/KyrUnicode.h"

std::string KyrTestWebText(const std::wstring& text) { return KyrWideToUtf8(text); }

namespace {
// Strings are quoted so that the text "5" and the number 5 give different call lines. Objects
// recurse, as in {a:"x",b:{c:"y"}}; quotes inside a string are not escaped.
std::string ValueText(const KyrWeb::JSValue& value)
{
    if (value.isObject()) {
        std::string members;
        for (const auto& [name, member] : value.getObject())
            members += (members.empty() ? "" : ",") + KyrWideToUtf8(name) + ":" + ValueText(member);
        return "{" + members + "}";
    }
    const std::string text = KyrWideToUtf8(value.toString());
    return value.isString() ? "\"" + text + "\"" : text;
}
} // namespace

// The pixels start as 0xFF in all four bytes, which is opaque white. The sizes are widened before
// multiplying so the product is not computed in int; 720 by 405 takes 1,166,400 bytes.
CKyrTestWebView::CKyrTestWebView(CKyrTestWebCore& core, int id, int width, int height)
    : m_id(id), m_width(width), m_height(height), m_pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0xFF), m_core(core)
{
}

void CKyrTestWebView::Record(const std::string& call)
{
    m_calls.push_back(call);
    m_core.Record(std::to_string(m_id) + ":" + call);
}

// Only marks the view and drops its listener; the core still owns the object. Events already
// queued for the view are then skipped by update.
void CKyrTestWebView::destroy()
{
    Record("destroy()");
    m_destroyed = true;
    m_listener = nullptr;
}

// This and the next three only leave a call line. No load event follows by itself, so a test that
// needs one must Post it.
void CKyrTestWebView::loadURL(const std::wstring& url) { Record("loadURL(" + KyrWideToUtf8(url) + ")"); }
void CKyrTestWebView::stop() { Record("stop()"); }
void CKyrTestWebView::reload() { Record("reload()"); }
void CKyrTestWebView::executeJavascript(const std::wstring& script) { Record("executeJavascript(" + KyrWideToUtf8(script) + ")"); }

void CKyrTestWebView::callJavascriptFunction(const std::wstring& object, const std::wstring& function, const KyrWeb::JSArguments& args)
{
    std::string call = "callJavascriptFunction(" + KyrWideToUtf8(object) + "," + KyrWideToUtf8(function);
    for (const KyrWeb::JSValue& arg : args)
        call += "," + ValueText(arg);
    Record(call + ")");
}

void CKyrTestWebView::createObject(const std::wstring& objectName)
{
    Record("createObject(" + KyrWideToUtf8(objectName) + ")");
    // Creates an empty entry if there is none; creating the same object again keeps its
    // properties.
    m_objects[objectName];
}

void CKyrTestWebView::destroyObject(const std::wstring& objectName)
{
    Record("destroyObject(" + KyrWideToUtf8(objectName) + ")");
    // Removes properties and callbacks, but values stored for URL patterns under this object name
    // remain.
    m_objects.erase(objectName);
    m_callbacks.erase(objectName);
}

void CKyrTestWebView::setObjectProperty(const std::wstring& objectName, const std::wstring& propName, const KyrWeb::JSValue& value)
{
    Record("setObjectProperty(" + KyrWideToUtf8(objectName) + "," + KyrWideToUtf8(propName) + "," + ValueText(value) + ")");
    // The call is logged in any case, but the value is kept only if createObject came first. A
    // test can therefore spot a wrong order by the property missing from m_objects.
    auto object = m_objects.find(objectName);
    if (object != m_objects.end())
        object->second[propName] = value;
}

void CKyrTestWebView::setObjectCallback(const std::wstring& objectName, const std::wstring& callbackName)
{
    Record("setObjectCallback(" + KyrWideToUtf8(objectName) + "," + KyrWideToUtf8(callbackName) + ")");
    // Names are appended without a check for duplicates, so registering a callback twice lists it
    // twice.
    if (m_objects.count(objectName) != 0)
        m_callbacks[objectName].push_back(callbackName);
}

void CKyrTestWebView::setObjectPropertyFor(const std::wstring& urlPattern, const std::wstring& objectName,
                                           const std::wstring& propName, const KyrWeb::JSValue& value)
{
    Record("setObjectPropertyFor(" + KyrWideToUtf8(urlPattern) + "," + KyrWideToUtf8(objectName) + "," +
           KyrWideToUtf8(propName) + "," + ValueText(value) + ")");
    // The pattern serves only as a key and is not matched against any URL. The object must already
    // exist, as for setObjectProperty.
    if (m_objects.count(objectName) != 0)
        m_patternProperties[urlPattern][objectName][propName] = value;
}

// Neither of these two queries leaves a call line.
bool CKyrTestWebView::isDirty() { return m_dirty; }
KyrWeb::Rect CKyrTestWebView::getDirtyBounds() { return m_dirtyBounds; }

const KyrWeb::RenderBuffer* CKyrTestWebView::render()
{
    Record("render()");
    // The dirty state is cleared before the failure check, so a failed render also uses up the
    // pending changes, and the view stays undirtied until the next Paint.
    m_dirty = false;
    m_dirtyBounds = KyrWeb::Rect();
    if (m_renderFails)
        return nullptr;
    // The caller gets a pointer to the view's own member: it must not delete it, and the next
    // successful render overwrites it.
    m_buffer = KyrWeb::RenderBuffer(m_pixels.data(), m_width, m_height, m_width * 4);
    return &m_buffer;
}

void CKyrTestWebView::injectMouseMove(int x, int y) { Record("injectMouseMove(" + std::to_string(x) + "," + std::to_string(y) + ")"); }
// The button appears in the line as the number of its enum value.
void CKyrTestWebView::injectMouseDown(KyrWeb::MouseButton button) { Record("injectMouseDown(" + std::to_string(button) + ")"); }
void CKyrTestWebView::injectMouseUp(KyrWeb::MouseButton button) { Record("injectMouseUp(" + std::to_string(button) + ")"); }

void CKyrTestWebView::injectMouseWheel(int scrollAmountVert, int scrollAmountHorz)
{
    Record("injectMouseWheel(" + std::to_string(scrollAmountVert) + "," + std::to_string(scrollAmountHorz) + ")");
}

void CKyrTestWebView::injectKeyboardEvent(const KyrWeb::WebKeyboardEvent& keyEvent)
{
    // Only the first text unit is logged, and as a number, so the letter a shows as 97 and an
    // event without text can show as 0.
    Record("injectKeyboardEvent(" + std::to_string(keyEvent.type) + "," + std::to_string(keyEvent.virtualKeyCode) + "," +
           std::to_string(static_cast<int>(keyEvent.text[0])) + "," + std::to_string(keyEvent.modifiers) + ")");
}

void CKyrTestWebView::cut() { Record("cut()"); }
void CKyrTestWebView::copy() { Record("copy()"); }
void CKyrTestWebView::paste() { Record("paste()"); }
void CKyrTestWebView::selectAll() { Record("selectAll()"); }
void CKyrTestWebView::focus() { Record("focus()"); }
void CKyrTestWebView::unfocus() { Record("unfocus()"); }
void CKyrTestWebView::setTransparent(bool isTransparent) { Record(std::string("setTransparent(") + (isTransparent ? "1" : "0") + ")"); }

void CKyrTestWebView::setHeaderDefinition(const std::string& name, const KyrWeb::HeaderDefinition& definition)
{
    std::string call = "setHeaderDefinition(" + name;
    for (const auto& [header, value] : definition)
        call += "," + header + "=" + value;
    Record(call + ")");
    // Replaces an earlier definition of the same name as a whole; headers are not merged.
    m_headerDefinitions[name] = definition;
}

void CKyrTestWebView::addHeaderRewriteRule(const std::wstring& rule, const std::string& name)
{
    Record("addHeaderRewriteRule(" + KyrWideToUtf8(rule) + "," + name + ")");
    // One rule holds one definition name, and the last call wins. The name is not checked against
    // m_headerDefinitions.
    m_rewriteRules[rule] = name;
}

void CKyrTestWebView::removeHeaderRewriteRule(const std::wstring& rule)
{
    Record("removeHeaderRewriteRule(" + KyrWideToUtf8(rule) + ")");
    m_rewriteRules.erase(rule);
}

void CKyrTestWebView::setListener(KyrWeb::WebViewListener* listener)
{
    // Logs set or null instead of the address, which would differ from run to run.
    Record(listener ? "setListener(set)" : "setListener(null)");
    m_listener = listener;
}

void CKyrTestWebView::Paint(const KyrWeb::Rect& rect, uint32_t bgra)
{
    // Clips the rectangle to the view, so no write falls outside m_pixels. With x = -10 and width
    // 30, columns 0 to 19 are painted if the view is that wide.
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min(rect.x + rect.width, m_width);
    const int bottom = std::min(rect.y + rect.height, m_height);
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            unsigned char* pixel = &m_pixels[(static_cast<size_t>(y) * static_cast<size_t>(m_width) + static_cast<size_t>(x)) * 4];
            // The highest byte of the colour is blue and the lowest alpha, so 0x0000FFFF paints
            // opaque red.
            pixel[0] = static_cast<unsigned char>(bgra >> 24);
            pixel[1] = static_cast<unsigned char>(bgra >> 16);
            pixel[2] = static_cast<unsigned char>(bgra >> 8);
            pixel[3] = static_cast<unsigned char>(bgra);
        }
    }
    // A rectangle that is empty or wholly outside the view neither marks it dirty nor wakes the
    // owner.
    if (right <= left || bottom <= top)
        return;
    if (!m_dirty || m_dirtyBounds.isEmpty()) {
        m_dirtyBounds = {left, top, right - left, bottom - top};
    } else {
        // Grows the box to hold both areas, including any unpainted gap. Boxes {0,0,10,10} and
        // {20,5,10,10} give {0,0,30,15}.
        const int unionLeft = std::min(m_dirtyBounds.x, left);
        const int unionTop = std::min(m_dirtyBounds.y, top);
        const int unionRight = std::max(m_dirtyBounds.x + m_dirtyBounds.width, right);
        const int unionBottom = std::max(m_dirtyBounds.y + m_dirtyBounds.height, bottom);
        m_dirtyBounds = {unionLeft, unionTop, unionRight - unionLeft, unionBottom - unionTop};
    }
    // Set before waking, because the wakeup function runs at once and may ask isDirty.
    m_dirty = true;
    m_core.Wake();
}

CKyrTestWebCore::CKyrTestWebCore(const KyrWeb::WebCoreConfig& config) : KyrWeb::WebCore(config) {}
CKyrTestWebCore::~CKyrTestWebCore() = default;

KyrWeb::WebView* CKyrTestWebCore::createWebView(int width, int height, bool isTransparent)
{
    // Logged before the checks, so refused creations show up in the calls too. The transparency
    // flag is not part of the line.
    Record("createWebView(" + std::to_string(width) + "," + std::to_string(height) + ")");
    if (m_failCreate || width <= 0 || height <= 0)
        return nullptr;
    // Ids follow from the list size, which works because views are never removed. Each view is
    // held by pointer, so growing the list does not move the views the owner already holds.
    m_views.push_back(std::make_unique<CKyrTestWebView>(*this, static_cast<int>(m_views.size()) + 1, width, height));
    return m_views.back().get();
}

void CKyrTestWebCore::update()
{
    Record("update");
    ++m_updates;
    // Events posted while delivering wait for the next update, as in the real engine.
    std::deque<std::pair<KyrWeb::WebView*, std::function<void(KyrWeb::WebViewListener&, KyrWeb::WebView*)>>> events;
    events.swap(m_events);
    for (auto& [view, event] : events) {
        CKyrTestWebView* testView = View(view);
        // Checked for each event at delivery, since an earlier event in the same batch may have
        // destroyed the view or changed its listener.
        if (testView->m_destroyed || testView->getListener() == nullptr)
            continue;
        event(*testView->getListener(), view);
    }
}

void CKyrTestWebCore::Post(KyrWeb::WebView* view, std::function<void(KyrWeb::WebViewListener&, KyrWeb::WebView*)> event)
{
    // Queued before waking, so an owner that calls update straight from the wakeup function finds
    // the event.
    m_events.emplace_back(view, std::move(event));
    Wake();
}

void CKyrTestWebCore::Wake() const
{
    // Calling an empty std::function would throw, so a core without a wakeup function stays quiet.
    if (m_wakeup)
        m_wakeup();
}

std::vector<std::string> CKyrTestWebCore::Calls(bool withUpdates) const
{
    if (withUpdates)
        return m_calls;
    std::vector<std::string> calls;
    for (const std::string& call : m_calls) {
        // Compares the whole line. Lines from views start with an id and a colon, so they are
        // never filtered out.
        if (call != "update")
            calls.push_back(call);
    }
    return calls;
}

size_t CKyrTestWebCore::LiveViews() const
{
    return static_cast<size_t>(std::count_if(m_views.begin(), m_views.end(), [](const auto& view) { return !view->m_destroyed; }));
}
