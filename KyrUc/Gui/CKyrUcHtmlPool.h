#pragma once
// CKyrUcHtmlPool: the launcher window's HTML renderers and which one is displayed. Views are made
// lazily and one at a time: a renderer gets its view when it reaches the front of the queue, and is
// displayed once its load is over; activating any page queues the local default page first, so the
// window shows that while the requested page loads. Its renderers ask the web engine for a view only
// once it can make one (CKyrUcHtmlRenderer::m_viewLater), so the window never waits for the engine's
// start. Owned by value by the main window; GUI thread only.

#include <deque>
#include <string>
#include <vector>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUcHtmlPool
{
public:
    typedef CKyrSmartPtr<CKyrUcHtmlRenderer> TRenderer;

    CKyrUcHtmlPool() = default;
    virtual ~CKyrUcHtmlPool();
    CKyrUcHtmlPool(const CKyrUcHtmlPool&) = delete;
    CKyrUcHtmlPool& operator=(const CKyrUcHtmlPool&) = delete;

    // Stores the view size and initialises the registered renderers; nothing when started.
    void Start(int width, int height);
    void AddRenderer(const TRenderer& renderer);
    TRenderer GetRenderer(int context) const;
    // Queues the context's renderer for display (after the default page's for any other context).
    void Activate(int context);
    // Keeps the renderer alive; now: initialised at once, else queued as Activate does.
    void AddExtraRenderer(const TRenderer& renderer, bool now);
    TRenderer GetCurrent() const { return m_current; }
    // One step of the window's clock: views for the renderers that wait for them once the web engine
    // can make them (m_engineTrouble says why it cannot), time-outs of running loads, release of the
    // extra renderers whose work ended, promotion of the queue's front once its load is over, pixels
    // of the displayed page.
    // Only the displayed page's view is shown (makes frames), and only while windowShown (the window
    // is visible and not minimized); the queued ones keep their state, every other view is hidden. True
    // when the window must repaint.
    bool Update(bool windowShown = true);
    // Whether the next Update would move the queue (its front is displayed already, or loaded).
    bool WouldMove() const;
    // Drops the displayed renderer; the queue and the renderer lists keep their entries.
    void Stop();
    // Stop, then forgets the registered renderers.
    void Clear();
    void InitRenderer(const TRenderer& renderer);

    // Set at construction, then by Start and Stop.
    std::vector<TRenderer> m_renderers;
    int m_width = 0;
    int m_height = 0;
    bool m_started = false;
    TRenderer m_current;
    std::deque<TRenderer> m_queue;
    // Renderers kept alive for work of their own (the logoffs) until it ended.
    std::vector<TRenderer> m_extraRenderers;
    // Why the web engine cannot make the views that renderers wait for, as of the last Update
    // (empty: it can, or is starting, or none waits).
    std::string m_engineTrouble;

private:
    void Enqueue(const TRenderer& renderer);
    // Makes the views the renderers wait for when the engine can; sets m_engineTrouble.
    void RetryViews();
    // Shows the renderer's view (null: none) and hides the views that are neither it nor queued.
    void ShowOnly(const TRenderer& shown);
};
