// The frames of a page that take the focus uninvited (CKyrWebChromeView): the guard's word on their
// documents, the blank document the view gives such a frame in place of what it held (nothing in it
// takes the focus any more, and the page keeps the player's keys), and the refusal of keys where that
// could not be done. GUI thread; the answer to the frame's navigation comes on the reader thread.

#include "Platform/Web/CKyrWebChromeView.h"

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/KyrWebJson.h"
#include "Platform/Web/KyrWebUrl.h"

namespace KyrWeb {

void CKyrWebChromeView::OnGuardReport(const nlohmann::json& params)
{
    const auto id = params.find("executionContextId");
    std::string payload;
    if (id == params.end() || !id->is_number_integer() || !KyrJsonReadText(params, "payload", payload) || payload.size() > 64)
        return;
    const nlohmann::json word = nlohmann::json::parse(payload, nullptr, false);
    const std::string kind = word.is_object() ? KyrJsonText(word, "t") : std::string();
    const int bit = kind == "took" ? kTook : kind == "fights" ? kFights : 0;
    // The player's Tab moves the focus into a frame as any page's Tab does: the guard takes it back
    // from there as ever, and the frame took nothing.
    if (bit == 0 || (bit == kTook && ByPlayersTab()))
        return;
    const auto frame = m_guardContextFrames.find(id->get<int>());
    if (frame == m_guardContextFrames.end()) {
        // Only the guard's world has the binding: a context the view could not place is one past
        // the bound of the contexts it keeps.
        m_unplacedTaker = true;
        return;
    }
    m_focusTakers[id->get<int>()] |= bit;
    EmptyTakers();
}

bool CKyrWebChromeView::CountsAsTaker(const std::string& frameId, int kinds, const std::unordered_map<std::string, std::string>& origins) const
{
    if ((kinds & kFights) != 0)
        return true;
    // A document of the main document's origin takes the focus whatever the policy says: it is the
    // page's own. One that escaped the policy counts only where the main document's policy is in
    // force: without it the page gets no key beside a frame of another origin anyway, and without
    // the policy wall (a test seam) the guard alone stands, as the seam means.
    const auto main = origins.find(m_targetId);
    const auto document = origins.find(frameId);
    const bool foreign = main == origins.end() || document == origins.end() || document->second != main->second;
    return foreign && m_policyWall && m_policy == kPolicyHolds;
}

void CKyrWebChromeView::EmptyTakers()
{
    if (m_focusTakers.empty())
        return;
    const std::unordered_map<std::string, std::string> origins = DocumentOrigins();
    for (const auto& [context, kinds] : m_focusTakers) {
        const auto frame = m_guardContextFrames.find(context);
        if (frame != m_guardContextFrames.end() && m_frames.count(frame->second) != 0 && CountsAsTaker(frame->second, kinds, origins))
            EmptyFrameOf(frame->second, (kinds & kFights) != 0 ? "takes the focus again at once whenever the guard takes it back"
                                                                : "took the focus without the player's press, and no focus policy reached it");
    }
}

std::string CKyrWebChromeView::FrameToEmpty(const std::string& frameId, const std::unordered_map<std::string, std::string>& origins) const
{
    const auto main = origins.find(m_targetId);
    std::string target;
    std::string id = frameId;
    // Up to the main frame; the last frame of another origin met is the outermost below documents
    // of the main document's origin.
    for (int depth = 0; depth < 64 && !id.empty() && id != m_targetId; ++depth) {
        const auto frame = m_frames.find(id);
        if (frame == m_frames.end())
            return std::string();
        const auto document = origins.find(id);
        if (main == origins.end() || document == origins.end() || document->second != main->second)
            target = id;
        id = frame->second.m_parent;
    }
    return id == m_targetId ? target : std::string();
}

void CKyrWebChromeView::EmptyFrameOf(const std::string& frameId, const char* why)
{
    // A frame being emptied is left to it.
    const std::string target = FrameToEmpty(frameId, DocumentOrigins());
    if (target.empty() || m_emptied.count(target) != 0 || m_emptiedFrames >= MAX_EMPTIED_FRAMES)
        return;
    ++m_emptiedFrames;
    auto emptying = std::make_shared<SEmptying>();
    m_emptied[target] = emptying;
    const std::vector<std::string> origins = FrameOrigins(target);
    const std::string origin = origins.empty() ? std::string() : origins.front();
    if (m_core.KeyLines().Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view empties a frame (of %s), so that nothing in it takes the focus: a document in it %s",
                     KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), why);
    // The frame gets a blank document of its own in place of what it held; the frame, and the page
    // around it, stay as they were. Its element is in a document of the main document's origin, so
    // only that origin's scripts could give it another document.
    CKyrWebBrowser* browser = m_core.Browser();
    CKyrWebChromeCore* core = &m_core;
    const auto finish = [emptying, core](const nlohmann::json& answer) {
        const nlohmann::json result = answer.value("result", nlohmann::json::object());
        {
            std::lock_guard<std::mutex> guard(emptying->m_lock);
            emptying->m_done = true;
            emptying->m_ok = !answer.contains("error") && !result.contains("errorText");
        }
        core->Wake();
    };
    if (m_dead || browser == nullptr || browser->Send("Page.navigate", {{"frameId", target}, {"url", "about:blank"}}, m_sessionId, finish) == 0)
        finish(nlohmann::json{{"error", "no browser"}});
}

bool CKyrWebChromeView::FocusTakerInPage(bool* emptying) const
{
    if (emptying != nullptr)
        *emptying = false;
    if (m_unplacedTaker)
        return true;
    if (m_focusTakers.empty())
        return false;
    const std::unordered_map<std::string, std::string> origins = DocumentOrigins();
    bool refused = false;
    for (const auto& [context, kinds] : m_focusTakers) {
        const auto frame = m_guardContextFrames.find(context);
        if (frame == m_guardContextFrames.end() || m_frames.count(frame->second) == 0)
            continue;
        if (!CountsAsTaker(frame->second, kinds, origins))
            continue;
        // Keys wait while the document is there and its frame is being emptied (the frame's new
        // document takes the place of this one, whose context then goes); where the frame could not
        // be emptied, the page is refused keys while the document is there.
        const auto emptied = m_emptied.find(FrameToEmpty(frame->second, origins));
        if (emptied == m_emptied.end()) {
            refused = true;
            continue;
        }
        std::lock_guard<std::mutex> guard(emptied->second->m_lock);
        if (emptied->second->m_done && !emptied->second->m_ok)
            refused = true;
        else if (emptying != nullptr)
            *emptying = true;
    }
    return refused;
}

bool CKyrWebChromeView::EmptyingFrame() const
{
    bool emptying = false;
    (void)FocusTakerInPage(&emptying);
    return emptying;
}

} // namespace KyrWeb
