#include "KyrUc/Gui/CKyrUcHtmlPool.h"

#include <algorithm>

#include "Platform/Web/WebCore.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

CKyrUcHtmlPool::~CKyrUcHtmlPool()
{
    if (m_started)
        Stop();
    m_extraRenderers.clear();
    m_queue.clear();
    m_current = nullptr;
    m_renderers.clear();
}

void CKyrUcHtmlPool::Start(int width, int height)
{
    if (m_started)
        return;
    m_width = width;
    m_height = height;
    m_started = true;
    for (const TRenderer& renderer : std::vector<TRenderer>(m_renderers))
        InitRenderer(renderer);
}

void CKyrUcHtmlPool::AddRenderer(const TRenderer& renderer)
{
    if (renderer == nullptr || std::find(m_renderers.begin(), m_renderers.end(), renderer) != m_renderers.end())
        return;
    renderer->m_viewLater = true;
    m_renderers.push_back(renderer);
}

CKyrUcHtmlPool::TRenderer CKyrUcHtmlPool::GetRenderer(int context) const
{
    for (const TRenderer& renderer : m_renderers) {
        if (renderer->m_context == context)
            return renderer;
    }
    return nullptr;
}

void CKyrUcHtmlPool::Enqueue(const TRenderer& renderer)
{
    // Queued before its view is made: making it tells the listener, which may activate pages of its
    // own, and those come after this one.
    const bool first = m_queue.empty();
    m_queue.push_back(renderer);
    if (first)
        InitRenderer(renderer);
}

void CKyrUcHtmlPool::Activate(int context)
{
    KYR_LOG(KYR_LOG_LINE, "HtmlPool activate render > %i", context);
    if (context != CKyrUcHtmlRenderer::kRendDefault)
        Activate(CKyrUcHtmlRenderer::kRendDefault);
    TRenderer renderer = GetRenderer(context);
    if (renderer == nullptr)
        return;
    Enqueue(renderer);
}

void CKyrUcHtmlPool::AddExtraRenderer(const TRenderer& renderer, bool now)
{
    if (renderer == nullptr)
        return;
    renderer->m_viewLater = true;
    m_extraRenderers.push_back(renderer);
    if (now) {
        InitRenderer(renderer);
        return;
    }
    KYR_LOG(KYR_LOG_LINE, "HtmlPool activate render > %i", renderer->m_context);
    if (renderer->m_context != CKyrUcHtmlRenderer::kRendDefault)
        Activate(CKyrUcHtmlRenderer::kRendDefault);
    Enqueue(renderer);
}

void CKyrUcHtmlPool::RetryViews()
{
    m_engineTrouble.clear();
    std::vector<TRenderer> waiting;
    for (const std::vector<TRenderer>* list : {&m_renderers, &m_extraRenderers}) {
        for (const TRenderer& renderer : *list) {
            if (renderer->m_waitsForView && renderer->GetView() == nullptr)
                waiting.push_back(renderer);
        }
    }
    KyrWeb::WebCore* core = KyrWeb::WebCore::GetPointer();
    if (waiting.empty() || core == nullptr)
        return;
    std::string why;
    switch (core->prepareViews(why)) {
    case KyrWeb::WebCore::VIEWS_READY:
        for (const TRenderer& renderer : waiting)
            renderer->RetryView(m_width, m_height);
        break;
    case KyrWeb::WebCore::VIEWS_FAILED:
        m_engineTrouble = why.empty() ? std::string("the web engine makes no pages") : why;
        break;
    case KyrWeb::WebCore::VIEWS_STARTING:
        break;
    }
}

bool CKyrUcHtmlPool::Update(bool windowShown)
{
    // A browser slow to start, or started again after it went away, brings the views that wait.
    if (m_started)
        RetryViews();
    // A load that never ends would hold every page queued behind it.
    const double now = KyrNow();
    for (const std::vector<TRenderer>* list : {&m_renderers, &m_extraRenderers}) {
        for (const TRenderer& renderer : std::vector<TRenderer>(*list))
            renderer->CheckLoadTimeout(now);
    }
    // A renderer kept for work of its own (a logoff) goes with its view once that work has ended.
    for (auto it = m_extraRenderers.begin(); it != m_extraRenderers.end();) {
        const TRenderer renderer = *it;
        if (!renderer->IsFinished(now) || renderer == m_current || std::find(m_queue.begin(), m_queue.end(), renderer) != m_queue.end()) {
            ++it;
            continue;
        }
        KYR_LOG(KYR_LOG_LINE, "HtmlPool released renderer [%8.8x] of context %i", renderer->Id(), renderer->m_context);
        it = m_extraRenderers.erase(it);
    }

    bool changed = false;
    if (!m_queue.empty()) {
        TRenderer front = m_queue.front();
        if (front == m_current) {
            m_queue.pop_front();
            if (!m_queue.empty())
                InitRenderer(m_queue.front());
        } else if (front->IsLoadOver()) {
            m_current = front;
            m_queue.pop_front();
            if (!m_queue.empty())
                InitRenderer(m_queue.front());
            changed = true;
        }
    }
    ShowOnly(windowShown ? m_current : nullptr);
    if (m_current == nullptr)
        return false;
    TRenderer current = m_current;
    const bool copied = current->CopyRenderBuffer();
    return copied || changed;
}

bool CKyrUcHtmlPool::WouldMove() const
{
    return !m_queue.empty() && (m_queue.front() == m_current || m_queue.front()->IsLoadOver());
}

void CKyrUcHtmlPool::ShowOnly(const TRenderer& shown)
{
    // A view the window does not show makes no frames and its page rests. The queued ones are left as
    // they are: a new view is shown from its opening, so that its picture is there when it comes to
    // the front.
    for (const std::vector<TRenderer>* list : {&m_renderers, &m_extraRenderers}) {
        for (const TRenderer& renderer : *list) {
            if (renderer != shown && std::find(m_queue.begin(), m_queue.end(), renderer) == m_queue.end())
                renderer->ShowView(false);
        }
    }
    if (shown != nullptr)
        shown->ShowView(true);
}

void CKyrUcHtmlPool::Stop()
{
    KyrWeb::WebCore* core = KyrWeb::WebCore::GetPointer();
    if (!m_started || core == nullptr)
        return;
    core->update();
    m_current = nullptr;
    core->update();
    m_width = 0;
    m_height = 0;
    m_started = false;
}

void CKyrUcHtmlPool::Clear()
{
    Stop();
    m_renderers.clear();
    if (KyrWeb::WebCore* core = KyrWeb::WebCore::GetPointer())
        core->update();
}

void CKyrUcHtmlPool::InitRenderer(const TRenderer& renderer)
{
    if (renderer != nullptr && renderer->m_state == CKyrUcHtmlRenderer::kStateInvalid)
        renderer->Init(m_width, m_height);
}
