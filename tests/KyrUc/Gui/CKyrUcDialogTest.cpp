// The main window on the off-screen display with the recording web engine and the test clock: the
// page sequence (restart with a session, first-start pages, video wait, trouble page), the notes
// button and the external login, keys and mouse reaching the page or not, links and page address
// templates, and the events posted to the window while message boxes are open.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Gui/CKyrUcDialog.h"
#include "KyrUc/Gui/CKyrUcTroubleRenderer.h"
#include "KyrUc/Gui/CKyrUcVideoRenderer.h"
#include "KyrUc/Gui/CKyrUcWindowShell.h"
#include "Platform/Gui/KyrGdiInternal.h"
#include "Platform/Gui/KyrGuiOffscreen.h"
#include "Platform/Web/KyrWebPng.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/KyrUcDialogTestEnv.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

typedef CKyrUcHtmlRenderer R;
using KyrWeb::JSValue;

// Timer ids from 500 up belong to the test steps: step 0 is timer 500, step 2 is timer 502.
// WindowProc takes any WM_TIMER at or above this id away from the window, so the window's own
// timers, such as 13, have to stay below it.
constexpr UINT_PTR STEP_TIMER = 500;
// Client position of the window on the display.
constexpr int WINDOW_X = 100;
constexpr int WINDOW_Y = 100;

// The window with test steps run from its own timers, each some clock after the one before, so the
// web tick has run in between; it records the events and login replies that reach it.
class CDrivenDialog : public CKyrUcDialog
{
public:
    using CKyrUcDialog::CKyrUcDialog;
    // Run in order of index. An ASSERT_ inside a step returns from that step's lambda alone; the
    // later steps still run, so they can meet a state the failed step did not finish.
    std::vector<std::function<void()>> steps;
    // Kinds in the order OnNetEvent got them. An event held back while a message box is open is
    // not in here until it is delivered.
    std::vector<int> events;
    // Optional; called after the kind was recorded, so a test can change the window's state in the
    // middle of a delivery.
    std::function<void(CKyrUcNetEvent*)> onEvent;
    // Addresses the window wanted to open, caught through m_openUrl in place of a real browser
    // start.
    std::vector<std::string> opened;
    UINT stepMilliseconds = 50;

    // The base runs first, because the move and the first timer need the created window. The fixed
    // position lets tests turn client points into screen points by adding WINDOW_X and WINDOW_Y.
    // Next(0) passes no wait, so waits[0] is never read and step 0 comes after stepMilliseconds.
    BOOL OnInitDialog() override
    {
        BOOL result = CKyrUcDialog::OnInitDialog();
        MoveWindowTo(WINDOW_X, WINDOW_Y);
        m_openUrl = [this](const std::string& url) { opened.push_back(url); };
        Next(0);
        return result;
    }
    // Arms the one timer that belongs to this step; 0 milliseconds stands for the default
    // stepMilliseconds, which is why a 0 in waits means "no special wait".
    void Next(size_t step, UINT milliseconds = 0)
    {
        SetTimer(STEP_TIMER + step, milliseconds != 0 ? milliseconds : stepMilliseconds, nullptr);
    }
    // Runs one step per timer and arms the next only when the step has returned. With three steps,
    // timers 500, 501 and 502 run them, and 503 finds none and sets EXITTING, which ends the modal
    // loop. A test therefore needs no closing step of its own.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TIMER && wParam >= STEP_TIMER) {
            // A window timer repeats until it is killed. Killing it before the step runs keeps a
            // step that spends clock or runs a nested loop from being entered a second time.
            KillTimer(wParam);
            const size_t step = wParam - STEP_TIMER;
            if (step < steps.size()) {
                steps[step]();
                // A step may have closed the window, and then there is nothing left to set a timer
                // on.
                if (m_hWnd != nullptr)
                    Next(step + 1, step + 1 < waits.size() ? waits[step + 1] : 0);
            } else {
                SetState(EXITTING);
            }
            return 0;
        }
        return CKyrUcDialog::WindowProc(message, wParam, lParam);
    }
    // The base class is not called: the event is recorded and the window's own handling of it does
    // not take place, so tests can post bare kinds such as 0 to 4.
    void OnNetEvent(CKyrUcNetEvent* event) override
    {
        events.push_back(event->m_kind);
        if (onEvent)
            onEvent(event);
    }
    // The parts of the page area the window painted.
    void DrawLayer(CKyrUcPaintContext& context) override
    {
        RECT painted;
        // IntersectRect returns zero for an empty overlap, so repaints that touch just the buttons
        // or the frame leave no entry.
        if (::IntersectRect(&painted, &context.GetPaintRect(), &CKyrUcDialog::PAGE_AREA))
            pagePaints.push_back(painted);
        CKyrUcDialog::DrawLayer(context);
    }
    // Rectangles in the window's client coordinates, already clipped to PAGE_AREA. Tests clear the
    // list right before the change whose repaint they want to see.
    std::vector<RECT> pagePaints;
    // Clock before a step, where it differs from stepMilliseconds.
    std::vector<UINT> waits;
};

// Holds the display, the recording web core, the texts and the environment for one test. A test
// fills m_env, makes a dialog, appends steps and calls Run, which blocks until the steps are
// through or the window closes; the expectations sit mostly inside the steps, where the window is
// alive.
class CKyrUcDialogTest : public testing::Test
{
protected:
    // Each text row is a key followed by its texts in the order of the languages, so the English
    // text comes before the German one. A new row needs both columns.
    CKyrUcDialogTest()
        : m_lang({{1033, "en", "English"}, {1031, "de", "Deutsch"}},
                 {{"RELEASE_NOTES", "Release notes", "Versionshinweise"},
                  {"RELEASE_NOTES_BACK", "Back", "Zurueck"},
                  {"STRING_PLAY", "Play", "Spielen"},
                  {"ERR_NO_CONNECTION_CAPTION", "No connection", "Keine Verbindung"},
                  {"ERR_SERVER_ERROR_CAPTION", "Server error", "Serverfehler"}})
    {
    }
    void SetUp() override
    {
        // The callback lets the display move the test clock, so waits such as the 16000 ms page
        // timeout are spent in clock time. The fixture keeps its own pointer because tests send
        // keys and mouse through the display and read its pixels.
        m_display = std::make_shared<CKyrGuiOffscreenBackend>(1024, 768, [](double seconds) { KyrTestEnv().AdvanceTime(seconds); });
        KyrGuiSetBackend(m_display);
        AfxSetResourceHandle(nullptr);
        KyrUcPrepareDialogEnv(m_env);
    }
    void TearDown() override
    {
        // Runs first in the teardown, after the test body, when HasFailure already covers the
        // whole run.
        TearDownArtifacts();
        AfxSetResourceHandle(nullptr);
        // The backend is global state, so it is unset here and does not stay in place for the next
        // test.
        KyrGuiSetBackend(nullptr);
    }

    intptr_t Run(CDrivenDialog& dialog) { return dialog.DoModal(); }
    // The dialog gets a pointer to the fixture's m_env, so process id, run counters and Steam
    // client are set before this call. The default session is empty and leads to the login page;
    // HandedOverSession gives the one that skips it.
    std::unique_ptr<CDrivenDialog> MakeDialog(const SKyrUcSessionInfo& session = SKyrUcSessionInfo())
    {
        return std::make_unique<CDrivenDialog>(session, &m_env, std::make_unique<KyrUpdTest::CFakeParts>());
    }
    // Finds the recording double behind a page's view. The result is null when the page has no
    // view yet, which tests also use to show that a page was never loaded.
    CKyrTestWebView* View(CDrivenDialog& dialog, int context)
    {
        CKyrUcHtmlListener::TRenderer r = dialog.GetRenderer(context);
        return r != nullptr && r->GetView() != nullptr ? m_core.View(r->GetView()) : nullptr;
    }
    // Answers the renderer's running load as a good page.
    void Serve(CDrivenDialog& dialog, int context)
    {
        CKyrUcHtmlListener::TRenderer r = dialog.GetRenderer(context);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->GetView(), nullptr) << "no view for context " << context;
        // Reports the load for the address the renderer holds right now, so the answer still fits
        // after a language switch has changed m_url.
        m_events.Load(r->GetView(), KyrWideToUtf8(r->m_url));
    }
    // Makes the page the displayed one at once, with its view (the pool's queue is not under test).
    void Display(CDrivenDialog& dialog, int context)
    {
        // The view is created first, since the tests read the recorded calls of the current page.
        // Clearing the queue drops a pending page change that would otherwise replace the page
        // chosen here.
        CKyrUcHtmlListener::TRenderer r = dialog.GetRenderer(context);
        dialog.m_pool.InitRenderer(r);
        dialog.m_pool.m_queue.clear();
        dialog.m_pool.m_current = r;
    }
    // Looks through the whole queue, while Showing looks at its last entry; use this one when
    // another page may have been queued later.
    bool Queued(CDrivenDialog& dialog, int context)
    {
        const auto& queue = dialog.m_pool.m_queue;
        return std::any_of(queue.begin(), queue.end(), [&](const CKyrUcHtmlListener::TRenderer& r) { return r->m_context == context; });
    }
    // The page that is displayed or about to be.
    int Showing(CDrivenDialog& dialog)
    {
        // The last queued page wins over the displayed one: with the login page on screen and the
        // news queued, the result is kRendNews. It is -1 when the queue is empty and no page is
        // displayed.
        const auto& queue = dialog.m_pool.m_queue;
        if (!queue.empty())
            return queue.back()->m_context;
        return dialog.GetActivePage() != nullptr ? dialog.GetActivePage()->m_context : -1;
    }
    // Keeps the order of the calls, which the tests on call sequences rely on. The match is a
    // plain substring: "injectMouse" finds the move, down and up calls together.
    static std::vector<std::string> Matching(const std::vector<std::string>& calls, const std::string& fragment)
    {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.find(fragment) != std::string::npos)
                out.push_back(call);
        return out;
    }
    // Writes the display into the test's artifact folder under the build tree; the path is printed
    // when the test fails.
    void Screenshot(const std::string& name)
    {
        // One folder per test name, so two tests can use the same picture name. Within one test
        // the names must differ, or the later picture replaces the earlier.
        const std::string folder = std::string(KYR_TEST_ARTIFACT_DIR) + "/" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder);
        CKyrGuiSurface screen = m_display->Screen();
        const std::string path = folder + "/" + name;
        // Each pixel takes four bytes, hence the row length of width * 4. A failed write is
        // reported but does not end the test, because the picture is an aid and not the thing
        // under test.
        EXPECT_TRUE(KyrWebWritePng(path, reinterpret_cast<const uint8_t*>(screen.pixels.data()), screen.width, screen.height,
                                   screen.width * 4));
        m_artifacts.push_back(path);
    }
    void TearDownArtifacts()
    {
        if (HasFailure())
            for (const std::string& path : m_artifacts)
                printf("screenshot: %s\n", path.c_str());
    }
    // The steps that bring the window to the login page.
    void ToLogin(CDrivenDialog& dialog)
    {
        // Each page is served in its own step, because the window needs clock between them to take
        // the first answer and start the next load. These three steps have indexes 0 to 2, so the
        // first step a test adds after ToLogin is 3, and waits[4] is the clock before the second
        // one it adds.
        dialog.steps.push_back([&] { Serve(dialog, R::kRendDefault); });
        dialog.steps.push_back([&] { Serve(dialog, R::kRendLogin); });
        dialog.steps.push_back([&] {
            EXPECT_EQ(dialog.GetState(), CKyrUcDialog::GET_CREDENTIALS);
            ASSERT_NE(dialog.GetActivePage(), nullptr);
            EXPECT_EQ(dialog.GetActivePage()->m_context, R::kRendLogin);
        });
    }

    CKyrUcTestInstall m_install;
    std::shared_ptr<CKyrGuiOffscreenBackend> m_display;
    CKyrTestWebCore m_core;
    // Built from m_core, which therefore has to be declared above it: members are initialised in
    // the order of declaration.
    SKyrTestViewEvents m_events{m_core};
    CKyrTestGuiLang m_lang;
    CKyrTestHtmlEnv m_htmlEnv;
    CKyrUcEnv m_env;
    std::vector<std::string> m_artifacts;
};

TEST_F(CKyrUcDialogTest, StartsOnTheDefaultPageThenTheLoginPageAndExitEndsTheModalLoop)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->m_htmlStep, 1);
        std::wstring title;
        dialog->GetWindowText(title);
        EXPECT_EQ(title, L"Emberfall launcher");
        // The whole list is compared, not its last entry, so a second load of the login page would
        // fail here.
        EXPECT_EQ(Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL"),
                  std::vector<std::string>{"loadURL(http://launcher.test/en/login)"});
        RECT window, border;
        dialog->GetWindowRect(&window);
        dialog->m_border.GetWindowRect(&border);
        EXPECT_EQ(window.right - window.left, 742);
        EXPECT_EQ(window.bottom - window.top, 574);
        // The border window reaches 11 pixels past the left and top edges. Its width is 742 + 2 *
        // 11 = 764; its height is 574 + 36 = 610, which is 11 pixels above and 25 below.
        EXPECT_EQ(border.left, window.left - 11);
        EXPECT_EQ(border.top, window.top - 11);
        EXPECT_EQ(border.right - border.left, 764);
        EXPECT_EQ(border.bottom - border.top, 610);
        EXPECT_FALSE(dialog->m_btnPlay.IsWindowVisible());
        EXPECT_TRUE(dialog->m_busy.IsWindowVisible());
        std::wstring notes;
        dialog->m_btnNotes.GetWindowText(notes);
        EXPECT_EQ(notes, L"Release notes");
        // The page paints itself in one flat colour (blue, green, red, alpha).
        View(*dialog, R::kRendLogin)->Paint(KyrWeb::Rect{0, 0, 720, 405}, 0xc07030ffu);
    });
    dialog->steps.push_back([&] {
        Screenshot("login.png");
        // The page was painted with 0xc07030ff, that is blue c0, green 70, red 30, alpha ff. A
        // screen pixel has alpha on top, then red, green and blue, so the same colour reads ff 30
        // 70 c0.
        const uint32_t page = 0xff3070c0u;
        // The skin's overlay shades the page's left, right and bottom 18 pixels.
        const POINT inside[] = {{30, 81}, {712, 467}, {371, 283}};
        for (POINT p : inside)
            EXPECT_EQ(m_display->ScreenPixel(WINDOW_X + p.x, WINDOW_Y + p.y), page) << p.x << "," << p.y;
        // The page takes 720 by 405 pixels from client point (11, 81), so its last column is 730
        // and its last row 485. The first four points lie one pixel outside the left, top, right
        // and bottom edges; the fifth is well above the page.
        const POINT outside[] = {{10, 81}, {11, 80}, {731, 485}, {730, 486}, {371, 40}};
        for (POINT p : outside)
            EXPECT_NE(m_display->ScreenPixel(WINDOW_X + p.x, WINDOW_Y + p.y), page) << p.x << "," << p.y;
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_EXIT, BN_CLICKED), 0);
    });
    EXPECT_EQ(Run(*dialog), IDCANCEL);
    EXPECT_EQ(dialog->GetState(), CKyrUcDialog::EXITTING);
    // Leaving sets the page sequence back from step 1 to 0.
    EXPECT_EQ(dialog->m_htmlStep, 0);
    // The dialog object is still alive here, so the views have to be released by the end of the
    // run and not by the destructor.
    EXPECT_EQ(m_core.LiveViews(), 0u);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("BtnExit"));
}

// A session with every value the restart needs to skip the login: id, update server host and port,
// and the key. Taking away the key alone is enough to bring the login page back, as a later test
// does.
SKyrUcSessionInfo HandedOverSession()
{
    SKyrUcSessionInfo session;
    session.m_sessionId = 1001;
    session.m_usHost = "127.0.0.1";
    session.m_usPort = 5050;
    session.m_usRsaPublicKey = {6, 2, 0, 0};
    return session;
}

// The window repaints of the page only what changed in it since its last repaint, and nothing while
// the page does not change; another page is painted whole.
TEST_F(CKyrUcDialogTest, PageAreaRepaintsOnlyWhatChangedAndNothingAtRest)
{
    auto dialog = MakeDialog();
    // Whether the page area was painted, and only within the box of the page.
    const auto paintedWithin = [&](RECT box) {
        ::OffsetRect(&box, CKyrUcDialog::PAGE_AREA.left, CKyrUcDialog::PAGE_AREA.top);
        // all_of is true for an empty list, so the check for emptiness comes first; without it a
        // page that was not repainted at all would pass.
        return !dialog->pagePaints.empty() && std::all_of(dialog->pagePaints.begin(), dialog->pagePaints.end(), [&](const RECT& r) {
            return r.left >= box.left && r.top >= box.top && r.right <= box.right && r.bottom <= box.bottom;
        });
    };
    dialog->steps.push_back([&] { Serve(*dialog, R::kRendDefault); });
    dialog->steps.push_back([&] { Serve(*dialog, R::kRendLogin); });
    dialog->steps.push_back([&] {
        ASSERT_EQ(dialog->GetActivePage()->m_context, R::kRendLogin);
        dialog->pagePaints.clear();
        View(*dialog, R::kRendLogin)->Paint(KyrWeb::Rect{0, 0, 720, 405}, 0xc07030ffu);
    });
    dialog->steps.push_back([&] {
        EXPECT_TRUE(paintedWithin(RECT{0, 0, 720, 405}));
        dialog->pagePaints.clear();
        // Rect holds x, y, width and height, while RECT holds edges: {10, 20, 30, 40} here is the
        // box {10, 20, 40, 60} in the check of the next step.
        View(*dialog, R::kRendLogin)->Paint(KyrWeb::Rect{10, 20, 30, 40}, 0x102030ffu);
    });
    dialog->steps.push_back([&] {
        EXPECT_TRUE(paintedWithin(RECT{10, 20, 40, 60}));
        dialog->pagePaints.clear();
        View(*dialog, R::kRendLogin)->Paint(KyrWeb::Rect{600, 300, 20, 10}, 0x405060ffu);
    });
    dialog->steps.push_back([&] {
        EXPECT_TRUE(paintedWithin(RECT{600, 300, 620, 310})) << "the earlier change was repainted again";
        // The point (605, 305) lies inside the 20 by 10 patch at (600, 300). Its colour 0x405060ff
        // is blue 40, green 50, red 60, which the screen gives as ff 60 50 40. This shows that the
        // small repaint brought the new pixels and not just the right rectangle.
        EXPECT_EQ(m_display->ScreenPixel(WINDOW_X + CKyrUcDialog::PAGE_AREA.left + 605, WINDOW_Y + CKyrUcDialog::PAGE_AREA.top + 305), 0xff605040u);
        dialog->pagePaints.clear();
    });
    // Empty steps let clock pass with the page left alone, so a repaint driven by a timer would
    // show up in pagePaints.
    for (int rest = 0; rest < 3; ++rest)
        dialog->steps.push_back([&] {});
    dialog->steps.push_back([&] {
        EXPECT_TRUE(dialog->pagePaints.empty()) << dialog->pagePaints.size() << " repaints of a page that did not change";
        // Another page takes the page area whole.
        dialog->m_pool.Activate(R::kRendNews);
    });
    dialog->steps.push_back([&] { Serve(*dialog, R::kRendNews); });
    dialog->steps.push_back([&] {
        ASSERT_EQ(dialog->GetActivePage()->m_context, R::kRendNews);
        // One rectangle equal to PAGE_AREA is asked for. Several partial ones would not do, as
        // nothing of the old page may be kept.
        EXPECT_TRUE(std::any_of(dialog->pagePaints.begin(), dialog->pagePaints.end(), [](const RECT& r) {
            return r.left == CKyrUcDialog::PAGE_AREA.left && r.top == CKyrUcDialog::PAGE_AREA.top && r.right == CKyrUcDialog::PAGE_AREA.right && r.bottom == CKyrUcDialog::PAGE_AREA.bottom;
        }));
    });
    // Indexes 6 to 8 are the three empty steps. With the default 50 ms before step 9 the page
    // rests for 3 * 300 + 50 = 950 ms of clock before the check.
    dialog->waits = {0, 0, 0, 0, 0, 0, 300, 300, 300};
    Run(*dialog);
}

// A minimised window shows no page: its page's view is hidden until the window is restored.
TEST_F(CKyrUcDialogTest, MinimisedWindowHidesItsPage)
{
    auto dialog = MakeDialog();
    // Gives the latest focus or unfocus call on the login page's view, or an empty text when there
    // was none. Other calls in between are passed over, so loads and scripts do not disturb the
    // result.
    const auto lastShow = [&] {
        std::string last;
        for (const std::string& call : View(*dialog, R::kRendLogin)->Calls())
            last = call == "focus()" || call == "unfocus()" ? call : last;
        return last;
    };
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        EXPECT_EQ(lastShow(), "");
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_MINIMIZE, BN_CLICKED), 0);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(lastShow(), "unfocus()");
        dialog->ShowWindow(SW_RESTORE);
    });
    dialog->steps.push_back([&] { EXPECT_EQ(lastShow(), "focus()"); });
    // Index 4 is the wait between minimising and the first check, index 5 the one between
    // restoring and the second; each gives the window 300 ms of clock to pass the change on to the
    // view.
    dialog->waits = {0, 0, 0, 0, 300, 300};
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, RestartedCopyWithACompleteSessionGoesToUpdatingWithTheNewsPage)
{
    // The old process id marks this run as a restarted copy. Together with the complete session it
    // takes the window to UPDATING before any page has been answered, as the first step checks.
    m_env.m_oldPid = 4242;
    auto dialog = MakeDialog(HandedOverSession());
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->GetState(), CKyrUcDialog::UPDATING);
        EXPECT_EQ(dialog->m_htmlStep, 11) << "the first-start steps ran (no page due) and the restart kept their step";
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Session info correct, skip authorization step"));
        Serve(*dialog, R::kRendDefault);
    });
    dialog->steps.push_back([&] { Serve(*dialog, R::kRendNews); });
    dialog->steps.push_back([&] {
        ASSERT_NE(dialog->GetActivePage(), nullptr);
        EXPECT_EQ(dialog->GetActivePage()->m_context, R::kRendNews);
        EXPECT_EQ(View(*dialog, R::kRendLogin), nullptr) << "the login page is never loaded";
        EXPECT_TRUE(dialog->m_progress.IsWindowVisible());
    });
    Run(*dialog);
}

// Without the key that checks the build information the session is not complete: the player logs in.
TEST_F(CKyrUcDialogTest, RestartedCopyWithoutTheUpdateServersKeyShowsTheLoginPage)
{
    m_env.m_oldPid = 4242;
    SKyrUcSessionInfo session = HandedOverSession();
    // Everything else in the session stays complete, so the login page that ToLogin then expects
    // can come from the missing key alone.
    session.m_usRsaPublicKey.clear();
    auto dialog = MakeDialog(session);
    ToLogin(*dialog);
    Run(*dialog);
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Session info correct"));
}

// The restart skips the login and runs the first-start steps at once; the step it then sets never
// takes back what they did, so no page is offered twice in the run.
TEST_F(CKyrUcDialogTest, RestartedCopyOffersEachFirstStartPageAtMostOnce)
{
    // The limit of 3 stays above the stored count even after one offer (1 becomes 2). A second
    // offer would therefore still be allowed by the counter, and a count that stays at 2 shows
    // that the step number is what prevents it. The video limit of 0 keeps the video page out of
    // the way.
    m_env.m_oldPid = 4242;
    m_env.m_sysSpecRunCount = 3;
    m_env.m_videoRunCount = 0;
    CKyrUcRegistry::SetSysSpecRunCount(1);
    auto dialog = MakeDialog(HandedOverSession());
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->GetState(), CKyrUcDialog::UPDATING);
        EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 2) << "offered once";
        EXPECT_GE(dialog->m_htmlStep, 6);
        // Later page steps (the video poll, a page's continue) go on from there.
        dialog->StepHtml();
        dialog->OnHtmlStep(dialog->GetRenderer(R::kRendNews));
        EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 2) << "and not again";
        EXPECT_EQ(dialog->m_htmlStep, 11);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, WithEveryRunCounterAtItsLimitTheFirstStepShowsTheNews)
{
    // A stored count equal to its limit means the page is used up: with 2 of 2 and 3 of 3, one
    // StepHtml goes from step 1 straight to 11. The counts stay as they are, since no page was
    // offered.
    m_env.m_sysSpecRunCount = 2;
    m_env.m_videoRunCount = 3;
    CKyrUcRegistry::SetSysSpecRunCount(2);
    CKyrUcRegistry::SetVideoRunCount(3);
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        dialog->StepHtml();
        EXPECT_EQ(dialog->m_htmlStep, 11);
        EXPECT_EQ(Showing(*dialog), R::kRendNews);
        EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 2);
        EXPECT_EQ(CKyrUcRegistry::GetVideoRunCount(), 3);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, SystemSpecificationPageFirstThenItsAnswerSetsTheQuality)
{
    // The stored count starts at 0, below the limit of 1, so the first step stops at 6 with the
    // specification page and raises the count to 1.
    m_env.m_sysSpecRunCount = 1;
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        dialog->StepHtml();
        EXPECT_EQ(dialog->m_htmlStep, 6);
        EXPECT_EQ(Showing(*dialog), R::kRendSysSpec);
        EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 1);
        CKyrUcHtmlListener::TRenderer page = dialog->GetRenderer(R::kRendSysSpec);
        // The game's shader cache stays while the answer keeps the quality, and goes when it changes.
        const std::filesystem::path cache = KyrTestEnv().RootFolderPath() + "/User/Shaders/cache.bin";
        std::filesystem::create_directories(cache.parent_path());
        std::ofstream(cache) << "x";
        // "ultra" stands for level 3, the value already set, so the first answer changes nothing
        // and the cache file stays. "high" stands for 4, a change, and the file is erased.
        m_env.m_options->m_sysSpec = 3;
        dialog->OnPageCallback(page, {JSValue(std::wstring(L"ultra"))});
        EXPECT_TRUE(std::filesystem::exists(cache));
        dialog->OnPageCallback(page, {JSValue(std::wstring(L"high"))});
        EXPECT_FALSE(std::filesystem::exists(cache));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Erasing shaders"));
        const struct
        {
            KyrWeb::JSArguments args;
            int quality;
        } cases[] = {{{JSValue(std::wstring(L"low"))}, 5},  {{JSValue(std::wstring(L"LOW"))}, 3},
                     {{JSValue(std::wstring(L"medium"))}, 2}, {{JSValue(std::wstring(L"high"))}, 4},
                     {{JSValue(std::wstring(L"ultra"))}, 3}, {{JSValue(1)}, 3} /* not a string: ignored */};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.quality);
            // Set back to 3 before each answer so that one case does not lean on the one before,
            // and an answer that is not recognised shows as an unchanged 3: "LOW" in capitals and
            // the number 1 both end that way.
            m_env.m_options->m_sysSpec = 3;
            dialog->OnPageCallback(page, c.args);
            EXPECT_EQ(m_env.m_options->m_sysSpec, c.quality);
            // Saved: the options as the next start reads them have the level.
            CKyrSmartPtr<CKyrUcOptions> saved = new CKyrUcOptions();
            saved->Load();
            EXPECT_EQ(saved->m_sysSpec, c.quality);
        }
        EXPECT_EQ(dialog->m_htmlStep, 11) << "the answer goes on to the news";
        // Eight answers were sent in this step, yet the count went up just once more, from 1 to 2.
        EXPECT_EQ(CKyrUcRegistry::GetSysSpecRunCount(), 2);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, VideoPageThatNeverGetsReadyGivesTheNewsAfterItsTimeout)
{
    m_env.m_videoRunCount = 1;
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        dialog->StepHtml();
        // Step 9 is the wait for the video page: it loads behind the page on screen and is shown
        // only once it reports that it is ready.
        EXPECT_EQ(dialog->m_htmlStep, 9);
        ASSERT_NE(View(*dialog, R::kRendVideo), nullptr) << "the video page loads while the window waits";
        Serve(*dialog, R::kRendVideo);
    });
    dialog->steps.push_back([&] { EXPECT_EQ(dialog->m_htmlStep, 9); });
    // The check after 1000 ms still finds step 9; 1500 ms later, 2500 ms in all, the window has
    // given up. The timeout has to lie between the two, so a change to it needs these numbers
    // checked as well.
    dialog->waits = {0, 0, 0, 0, 1000, 1500};
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->m_htmlStep, 11);
        EXPECT_EQ(Showing(*dialog), R::kRendNews);
        // A video that was never shown is not counted, so it remains due at a later start; the
        // test with a ready page ends with 1 here.
        EXPECT_EQ(CKyrUcRegistry::GetVideoRunCount(), 0);
        EXPECT_TRUE(Matching(View(*dialog, R::kRendVideo)->Calls(), "playVideo").empty());
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, ReadyVideoPageGetsItsVolumeBeforePlay)
{
    m_env.m_videoRunCount = 1;
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        dialog->StepHtml();
        Serve(*dialog, R::kRendVideo);
        // The duration the page sends through its bridge is what makes it count as ready; the load
        // by Serve alone does not, as the timeout test shows.
        m_events.Callback(dialog->GetRenderer(R::kRendVideo)->GetView(), L"orvaneLauncher", L"processVideoDuration", {JSValue(120)});
    });
    dialog->waits = {0, 0, 0, 0, 300}; // timer 13 asks again every 100 ms
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->m_htmlStep, 10);
        EXPECT_EQ(Showing(*dialog), R::kRendVideo);
        EXPECT_EQ(CKyrUcRegistry::GetVideoRunCount(), 1);
        const auto calls = Matching(View(*dialog, R::kRendVideo)->Calls(), "callJavascriptFunction");
        // Exactly two calls are expected, and their order matters: with playVideo first, the video
        // would start at a volume the window has not set.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(calls[0].find("setVolume,66"), std::string::npos) << calls[0];
        EXPECT_NE(calls[1].find("playVideo"), std::string::npos) << calls[1];
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, FailedOrTimedOutPageShowsTheConnectionTroubleAndAnErrorStatusTheServerTrouble)
{
    const struct
    {
        const char* name;
        // Puts the page's view into the state under test. For "timed out" it does nothing, because
        // there the missing answer is the fault.
        std::function<void(SKyrTestViewEvents&, KyrWeb::WebView*)> fault;
        UINT wait; // ms of clock before the check
        int content;
        const wchar_t* caption;
    } cases[] = {
        {"no answer", [](SKyrTestViewEvents& e, KyrWeb::WebView* v) { e.Fail(v, "http://launcher.test/en/home/news"); }, 50,
         CKyrUcTroubleRenderer::kTroubleNoConnection, L"No connection"},
        {"timed out", [](SKyrTestViewEvents&, KyrWeb::WebView*) {}, 16000, CKyrUcTroubleRenderer::kTroubleNoConnection,
         L"No connection"},
        {"status 500", [](SKyrTestViewEvents& e, KyrWeb::WebView* v) {
             e.Response(v, "http://launcher.test/en/home/news", 500);
             e.Finish(v);
         }, 50, CKyrUcTroubleRenderer::kTroubleServerError, L"Server error"},
        {"status 404", [](SKyrTestViewEvents& e, KyrWeb::WebView* v) {
             // A 404 counts as connection trouble even though a server answered; of the cases here
             // only status 500 gives the server text.
             e.Response(v, "http://launcher.test/en/home/news", 404);
             e.Finish(v);
         }, 50, CKyrUcTroubleRenderer::kTroubleNoConnection, L"No connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = MakeDialog();
        ToLogin(*dialog);
        dialog->steps.push_back([&] {
            dialog->StepHtml(); // no first-start page is due: the news
        });
        dialog->steps.push_back([&] {
            ASSERT_NE(View(*dialog, R::kRendNews), nullptr);
            c.fault(m_events, dialog->GetRenderer(R::kRendNews)->GetView());
        });
        dialog->steps.push_back([&] {
            // The caption is set on the trouble renderer before its page has loaded, so it can be
            // read while the page is still queued. Serving the page afterwards is what makes it
            // the active one.
            auto* trouble = dynamic_cast<CKyrUcTroubleRenderer*>(dialog->GetRenderer(R::kRendTrouble).Get());
            EXPECT_EQ(trouble->m_caption, c.caption);
            EXPECT_TRUE(Queued(*dialog, R::kRendTrouble));
            Serve(*dialog, R::kRendTrouble);
        });
        dialog->steps.push_back([&] {
            ASSERT_NE(dialog->GetActivePage(), nullptr);
            EXPECT_EQ(dialog->GetActivePage()->m_context, R::kRendTrouble);
        });
        // Index 5 is the step after the fault, so the case's wait runs between the fault and the
        // check. The default 50 ms is enough for a reported failure; the silent page needs 16000
        // ms to run into its timeout.
        dialog->waits = {0, 0, 0, 0, 0, c.wait};
        Run(*dialog);
    }
}

TEST_F(CKyrUcDialogTest, NotesVersionZeroNeverHighlightsAndTheSameVersionHighlightsOnce)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    // Version 0 leaves both the flag and the stored number alone, while 7 is new, so it is stored
    // and highlighted. The flag is then cleared by hand, because otherwise a repeated 7 that
    // wrongly set it again could not be seen.
    dialog->steps.push_back([&] {
        CKyrUcHtmlListener::TRenderer notes = dialog->GetRenderer(R::kRendNotes);
        dialog->OnPageCallback(notes, {JSValue(0)});
        EXPECT_FALSE(dialog->m_newNotes);
        EXPECT_EQ(CKyrUcRegistry::GetReleaseNotesVersion(), 0);
        dialog->OnPageCallback(notes, {JSValue(7)});
        EXPECT_TRUE(dialog->m_newNotes);
        EXPECT_EQ(CKyrUcRegistry::GetReleaseNotesVersion(), 7);
        dialog->m_newNotes = false;
        dialog->OnPageCallback(notes, {JSValue(7)});
        dialog->OnPageCallback(notes, {JSValue(std::wstring(L"8")), JSValue(8)}); // two arguments: the stored version
        EXPECT_FALSE(dialog->m_newNotes);
        EXPECT_EQ(CKyrUcRegistry::GetReleaseNotesVersion(), 7);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, NotesButtonOpensTheNotesAndGoesBackToTheLoginPage)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        // SendMessage returns after the click has been handled, so the results can be checked in
        // the same step. Showing reads the queue, so the notes page need not have loaded for the
        // check.
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_NOTES, BN_CLICKED), 0);
        EXPECT_TRUE(dialog->m_notesShown);
        EXPECT_EQ(Showing(*dialog), R::kRendNotes);
        std::wstring text;
        dialog->m_btnNotes.GetWindowText(text);
        EXPECT_EQ(text, L"Back");
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_NOTES, BN_CLICKED), 0);
        EXPECT_FALSE(dialog->m_notesShown);
        EXPECT_EQ(Showing(*dialog), R::kRendLogin);
        dialog->m_btnNotes.GetWindowText(text);
        EXPECT_EQ(text, L"Release notes");
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, ExternalLoginEndsAtItsSuccessAddressOrIsCancelledByTheNotesButton)
{
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "success");
        // Both passes write to the same log. Without clearing it, the second pass could find a
        // message left by the first.
        KyrTestEnv().Capture().Clear();
        auto dialog = MakeDialog();
        ToLogin(*dialog);
        dialog->steps.push_back([&] {
            SKyrUcExtLoginRequest request;
            request.m_id = 3;
            request.m_requestUrl = L"http://127.0.0.1:1/provider?client=7";
            request.m_successUrl = L"http://launcher.test/en/login/success";
            request.m_cancelUrl = L"http://launcher.test/en/login/cancel";
            dialog->OnExtLoginRequest(dialog->GetRenderer(R::kRendNews), request);
            EXPECT_EQ(dialog->m_extLogin.m_id, 0) << "only the login page asks";
            dialog->OnExtLoginRequest(dialog->GetRenderer(R::kRendLogin), request);
            // While the external login runs, the notes button serves as the way back: m_notesBack
            // is set, and a click cancels the login and does not open the notes.
            EXPECT_TRUE(dialog->m_notesBack);
            EXPECT_EQ(dialog->GetRenderer(R::kRendExtLogin)->m_url, request.m_requestUrl);
        });
        dialog->steps.push_back([&] { Serve(*dialog, R::kRendExtLogin); });
        dialog->steps.push_back([&] {
            ASSERT_EQ(dialog->GetActivePage()->m_context, R::kRendExtLogin);
            if (cancel) {
                dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_NOTES, BN_CLICKED), 0);
                EXPECT_TRUE(KyrTestEnv().Capture().Contains("External authorization cancelled by a user"));
                EXPECT_FALSE(dialog->m_notesShown) << "the notes did not open";
            } else {
                CKyrUcHtmlListener::TRenderer ext = dialog->GetRenderer(R::kRendExtLogin);
                // A response from the same server at another address must not end the login. The
                // next one has the success address with a query and a fragment added and does end
                // it, so both are left out of the comparison.
                dialog->OnPageResponse(ext, L"http://launcher.test/en/login/other", 200);
                EXPECT_FALSE(KyrTestEnv().Capture().Contains("External authorization completed"));
                dialog->OnPageResponse(ext, L"http://launcher.test/en/login/success?code=55#top", 200);
                EXPECT_TRUE(KyrTestEnv().Capture().Contains("External authorization completed"));
            }
            EXPECT_FALSE(dialog->m_notesBack);
            // Success and cancelling both lead back to the login page with m_notesBack cleared.
            EXPECT_EQ(Showing(*dialog), R::kRendLogin);
        });
        Run(*dialog);
    }
}

// F5 on the login page, or on the trouble page that stands for it, loads the login page again (a new
// document, as the bar over a page refused keys promises) and shows it; on the other pages, or while
// the update runs, it only logs. The key never reaches the page.
TEST_F(CKyrUcDialogTest, ReloadKeyLoadsTheLoginPageAgainOrOnlyLogsAndNeverReachesThePage)
{
    const struct
    {
        int context;
        int state;
        bool reloads;
    } cases[] = {{R::kRendNews, CKyrUcDialog::GET_CREDENTIALS, false},   {R::kRendNotes, CKyrUcDialog::GET_CREDENTIALS, false},
                 {R::kRendVideo, CKyrUcDialog::GET_CREDENTIALS, false},  {R::kRendSysSpec, CKyrUcDialog::GET_CREDENTIALS, false},
                 {R::kRendLogin, CKyrUcDialog::UPDATING, false},         {R::kRendLogin, CKyrUcDialog::GET_CREDENTIALS, true},
                 {R::kRendTrouble, CKyrUcDialog::GET_CREDENTIALS, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        auto dialog = MakeDialog();
        ToLogin(*dialog);
        size_t loads = 0;
        dialog->steps.push_back([&] {
            Display(*dialog, c.context);
            // Written directly and not through SetState, so that key handling sees the wanted
            // state without the effects of a real change. The last step sets it back before the
            // run ends.
            dialog->m_state = c.state;
            KyrTestEnv().Capture().Clear();
            // The login page has loaded before, so the number of loads is noted ahead of the key
            // and the check asks for exactly one more, or none.
            loads = Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL").size();
            m_display->Key(VK_F5, true);
        });
        dialog->steps.push_back([&] {
            EXPECT_TRUE(KyrTestEnv().Capture().Contains("User initiated page reload"));
            EXPECT_EQ(KyrTestEnv().Capture().Contains("HtmlPool activate render > 4"), c.reloads);
            EXPECT_EQ(Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL").size(), loads + (c.reloads ? 1 : 0));
            // After a reload the default page is on screen for a while, so it is checked along
            // with the page that had the key press; the key must not turn up in either.
            for (const int context : {c.context, int(R::kRendDefault)})
                EXPECT_TRUE(Matching(View(*dialog, context)->Calls(), "injectKeyboardEvent").empty()) << context;
            // A counter-check: an ordinary key has to arrive at the page, or the missing F5 would
            // prove nothing.
            m_display->Key('A', true, "a");
        });
        dialog->steps.push_back([&] {
            // The page shown meanwhile: the default page while the login page loads again.
            EXPECT_FALSE(Matching(View(*dialog, c.reloads ? R::kRendDefault : c.context)->Calls(), "injectKeyboardEvent").empty())
                << "other keys reach the page";
            dialog->m_state = CKyrUcDialog::GET_CREDENTIALS;
        });
        Run(*dialog);
    }
}

TEST_F(CKyrUcDialogTest, ShiftEscapeClosesOnlyOnTheLoginPage)
{
    const struct
    {
        int state;
        bool shift;
        bool closes;
    } cases[] = {{CKyrUcDialog::GET_CREDENTIALS, true, true},
                 {CKyrUcDialog::GET_CREDENTIALS, false, false},
                 {CKyrUcDialog::LOGGING_IN, true, false}};
    for (const auto& c : cases) {
        // Makes one number of state and shift, so the two cases that share a state stay apart in a
        // failure message.
        SCOPED_TRACE(c.state * 10 + c.shift);
        auto dialog = MakeDialog();
        ToLogin(*dialog);
        dialog->steps.push_back([&] {
            dialog->m_state = c.state;
            m_display->SetShift(c.shift);
            m_display->Key(VK_ESCAPE, true, "\x1b");
            m_display->Key(VK_ESCAPE, false);
        });
        dialog->steps.push_back([&] {
            m_display->SetShift(false);
            // When the key closes the window, its timers are gone and this step does not run.
            // Getting here at all means the window stayed open, which is right only for the cases
            // that do not close.
            EXPECT_FALSE(c.closes) << "still open";
            dialog->m_state = CKyrUcDialog::GET_CREDENTIALS;
        });
        // Both ways out end alike: the key closes the window, or the steps run out and WindowProc
        // sets EXITTING. Whether the key closed it is therefore decided in the step above, not
        // here.
        EXPECT_EQ(Run(*dialog), IDCANCEL);
        EXPECT_EQ(dialog->GetState(), CKyrUcDialog::EXITTING);
    }
}

TEST_F(CKyrUcDialogTest, PressInThePageAreaFollowsThePageAndPressOutsideDragsTheWindow)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        // The page starts at client point (11, 81), so (111, 181) is (100, 100) in the page.
        m_display->MouseMove(WINDOW_X + 111, WINDOW_Y + 181);
        m_display->MouseButton(1, true, WINDOW_X + 111, WINDOW_Y + 181);
        m_display->MouseMove(WINDOW_X + 5, WINDOW_Y + 5);
        m_display->MouseButton(1, false, WINDOW_X + 5, WINDOW_Y + 5);
    });
    dialog->steps.push_back([&] {
        const auto calls = Matching(View(*dialog, R::kRendLogin)->Calls(), "injectMouse");
        // The press holds the mouse for the page: the move to client point (5, 5) still arrives as
        // (5 - 11, 5 - 81) = (-6, -76), and so does the release. Without that, the page would be
        // left with a button it believes is down.
        const std::vector<std::string> expected = {"injectMouseMove(100,100)", "injectMouseDown(0)", "injectMouseMove(-6,-76)",
                                                   "injectMouseUp(0)"};
        EXPECT_EQ(calls, expected);
        RECT window;
        dialog->GetWindowRect(&window);
        EXPECT_EQ(window.left, WINDOW_X) << "a press in the page does not drag";
        // Client row 20 is above the page, whose top is 81, so this press takes hold of the
        // window. The way from (400, 20) to (430, 60) moves it by 30 and 40 pixels.
        m_display->MouseMove(WINDOW_X + 400, WINDOW_Y + 20);
        m_display->MouseButton(1, true, WINDOW_X + 400, WINDOW_Y + 20);
        m_display->MouseMove(WINDOW_X + 430, WINDOW_Y + 60);
        m_display->MouseButton(1, false, WINDOW_X + 430, WINDOW_Y + 60);
    });
    dialog->steps.push_back([&] {
        RECT window, border;
        dialog->GetWindowRect(&window);
        dialog->m_border.GetWindowRect(&border);
        EXPECT_EQ(window.left, WINDOW_X + 30);
        EXPECT_EQ(window.top, WINDOW_Y + 40);
        // The border is a window of its own and has to be moved along, keeping its distance of 11
        // pixels.
        EXPECT_EQ(border.left, window.left - 11);
        EXPECT_EQ(border.top, window.top - 11);
        EXPECT_FALSE(dialog->m_dragging);
        // The release must give the mouse back; a capture that stayed would send later clicks
        // elsewhere to this window.
        EXPECT_EQ(GetCapture(), nullptr);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, OnlyWebAddressesOfTheLoginNewsAndProviderPagesAreOpened)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        // Both the page and the address decide. The scheme may be in capitals, but it has to be
        // http or https followed by the two slashes, so "http:example.test" is refused. The notes
        // page is refused even with a proper web address.
        const struct
        {
            int context;
            const wchar_t* url;
            bool opened;
        } cases[] = {{R::kRendLogin, L"http://example.test/a", true},
                     {R::kRendNews, L"HTTPS://example.test/b", true},
                     {R::kRendExtLogin, L"https://provider.test/c", true},
                     {R::kRendNotes, L"http://example.test/d", false},
                     {R::kRendLogin, L"file:///usr/bin/xterm", false},
                     {R::kRendLogin, L"javascript:alert(1)", false},
                     {R::kRendLogin, L"/relative/page", false},
                     {R::kRendLogin, L"start.sh", false},
                     {R::kRendLogin, L"http:example.test", false},
                     {R::kRendLogin, L"", false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(KyrWideToUtf8(c.url));
            dialog->opened.clear();
            dialog->OnOpenLink(dialog->GetRenderer(c.context), c.url);
            EXPECT_EQ(dialog->opened, c.opened ? std::vector<std::string>{KyrWideToUtf8(c.url)} : std::vector<std::string>{});
        }
        // Seven of the ten links are refused, five of them with this message.
        EXPECT_EQ(KyrTestEnv().Capture().Count("Link not opened, not a web address"), 5);
        dialog->opened.clear();
        // The window's own link button does not go through OnOpenLink's page check; its address
        // has the current language filled in.
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_LINK1, BN_CLICKED), 0);
        EXPECT_EQ(dialog->opened, std::vector<std::string>{"http://launcher.test/en/navigate/home"});
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, PageAddressTemplatesAreFilledSafely)
{
    auto dialog = MakeDialog();
    // Long enough to show that the result is not cut to a short fixed length.
    const std::wstring longPath(300, L'a');
    // Only the first %s becomes the language. Other conversions such as %n and %d, and a second
    // %s, stay as text, and an address without %s comes back unchanged. Passing such a template to
    // a printf-style call would break this, since %n and %d would ask for arguments that are not
    // there.
    const struct
    {
        std::wstring in;
        std::wstring out;
    } cases[] = {{L"http://x.test/%s/news", L"http://x.test/en/news"},
                 {L"http://x.test/" + longPath + L"/%s", L"http://x.test/" + longPath + L"/en"},
                 {L"http://x.test/%n%d/%s/%s", L"http://x.test/%n%d/en/%s"},
                 {L"http://x.test/plain", L"http://x.test/plain"}};
    // Needs no running window, so the dialog is made but Run is not called.
    for (const auto& c : cases)
        EXPECT_EQ(dialog->MakeLanguageUrl(c.in), c.out);
}

TEST_F(CKyrUcDialogTest, LanguageSwitchChangesTextsAndRequestsThePagesAgain)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        const int german = 1;
        ASSERT_EQ(dialog->m_language.GetCount(), 2);
        int index = -1;
        // The entry is looked up by its language id and not by its position, so the order of the
        // list does not matter.
        for (int i = 0; i < dialog->m_language.GetCount(); ++i)
            if (static_cast<int>(dialog->m_language.GetItemData(i)) == 1031)
                index = i;
        ASSERT_GE(index, 0);
        (void)german;
        // Selecting by code does not send CBN_SELCHANGE, as with any Windows combo box, so the
        // message a user's choice would cause is sent by hand.
        dialog->m_language.SetCurSel(index);
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_LANGUAGE, CBN_SELCHANGE), 0);
        std::wstring text;
        dialog->m_btnNotes.GetWindowText(text);
        EXPECT_EQ(text, L"Versionshinweise");
        EXPECT_EQ(CKyrUcRegistry::GetLang(), "de");
        // The news page has not been loaded here, yet its address already follows the new
        // language; the login page, which is on screen, is also loaded again.
        EXPECT_EQ(dialog->GetRenderer(R::kRendNews)->m_url, L"http://launcher.test/de/home/news");
        const auto loads = Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL");
        EXPECT_EQ(loads.back(), "loadURL(http://launcher.test/de/login)");
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, SteamClientTokenGoesIntoTheLoginAddressInEveryLanguage)
{
    struct SSteam : IKyrUcSteamClient
    {
        bool Init(int, uint32_t, IKyrEnv*) override { return true; }
        void Start() override {}
        void Reserved2() override {}
        void Reserved3() override {}
        void Reserved4() override {}
        void Reserved5() override {}
        const char* GetToken() override { return "T0K%s"; } // a conversion in the token stays text
    } steam;
    // steam lives on this test's stack while m_env belongs to the fixture and lasts longer, so the
    // pointer is taken out again at the end of the test.
    m_env.m_steamClient = &steam;
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    dialog->steps.push_back([&] {
        // The language goes in for the template's own %s and the token's %s arrives unchanged.
        // Filling in the language after the token, or using the token as a format, would damage
        // it.
        EXPECT_EQ(Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL"),
                  std::vector<std::string>{"loadURL(http://launcher.test/en/loginsteam?token=T0K%s)"});
        for (int i = 0; i < dialog->m_language.GetCount(); ++i)
            if (static_cast<int>(dialog->m_language.GetItemData(i)) == 1031)
                dialog->m_language.SetCurSel(i);
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_LANGUAGE, CBN_SELCHANGE), 0);
        EXPECT_EQ(Matching(View(*dialog, R::kRendLogin)->Calls(), "loadURL").back(),
                  "loadURL(http://launcher.test/de/loginsteam?token=T0K%s)");
        EXPECT_EQ(dialog->GetRenderer(R::kRendNews)->m_url, L"http://launcher.test/de/home/news") << "only the login page has it";
    });
    Run(*dialog);
    m_env.m_steamClient = nullptr;
}

TEST_F(CKyrUcDialogTest, ExternalLogoutPageAnswersTheLoginPageWithTheAddressItEndedAt)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    // Declared outside the steps because two of them share it: one finds the hidden page, the next
    // reads its view and then lets it go.
    CKyrUcHtmlListener::TRenderer logout;
    dialog->steps.push_back([&] {
        SKyrUcExtLogoutRequest request;
        request.m_id = 9;
        request.m_logoutUrl = L"http://provider.test/out";
        dialog->OnExtLogoutRequest(dialog->GetRenderer(R::kRendNews), request);
        EXPECT_TRUE(dialog->m_pool.m_extraRenderers.empty()) << "only the login page asks";
        // The login page asks through its bridge.
        JSValue::Object ask{{L"hidden", JSValue(true)}, {L"logOutUrl", JSValue(std::wstring(L"http://provider.test/out"))}};
        m_events.Callback(dialog->GetRenderer(R::kRendLogin)->GetView(), L"orvaneLauncher", L"boomerangRedirect", {JSValue(ask)});
    });
    dialog->steps.push_back([&] {
        ASSERT_EQ(dialog->m_pool.m_extraRenderers.size(), 1u);
        logout = dialog->m_pool.m_extraRenderers[0];
        EXPECT_EQ(logout->m_context, R::kRendExtLogoff);
        EXPECT_EQ(logout->m_url, L"http://provider.test/out");
        ASSERT_NE(logout->GetView(), nullptr) << "the hidden page loads at once";
        EXPECT_EQ(dialog->GetActivePage()->m_context, R::kRendLogin) << "and stays hidden";
        // The page ends at another address than the one asked for. The answer to the login page is
        // checked for ?done=1, so it has to carry the final address and not the requested one.
        m_events.Load(logout->GetView(), "http://provider.test/out?done=1");
    });
    CKyrTestWebView* page = nullptr;
    dialog->steps.push_back([&] {
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("External logoff completed"));
        const auto answers = Matching(View(*dialog, R::kRendLogin)->Calls(), "processBoomerangRedirect");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_NE(answers[0].find("http://provider.test/out?done=1"), std::string::npos) << answers[0];
        EXPECT_NE(answers[0].find("authData"), std::string::npos) << answers[0];
        // The view is looked up while the renderer still has it. Afterwards the test gives up its
        // own reference, because holding it would keep the renderer alive and the later check for
        // m_destroyed would fail.
        page = m_core.View(logout->GetView());
        logout = nullptr;
    });
    // The ended logoff lets go of its page; a page asking for more than four at once gets four, and
    // one that gets no answer at all is let go too.
    std::vector<CKyrTestWebView*> pages;
    dialog->steps.push_back([&] {
        EXPECT_TRUE(dialog->m_pool.m_extraRenderers.empty());
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->m_destroyed);
        // Five requests in one step, so none has ended when the next comes in: numbers 0 to 3 get
        // a page, and number 4 is turned away with one log line.
        for (int i = 0; i < 5; ++i) {
            JSValue::Object ask{{L"hidden", JSValue(true)}, {L"logOutUrl", JSValue("http://provider.test/out?n=" + std::to_string(i))}};
            m_events.Callback(dialog->GetRenderer(R::kRendLogin)->GetView(), L"orvaneLauncher", L"boomerangRedirect", {JSValue(ask)});
        }
    });
    dialog->steps.push_back([&] {
        ASSERT_EQ(dialog->m_pool.m_extraRenderers.size(), 4u);
        EXPECT_EQ(KyrTestEnv().Capture().Count("logoffs are still running"), 1);
        // The views are noted before the failure, since a page that has ended is no longer in
        // m_extraRenderers to be asked.
        for (const auto& running : dialog->m_pool.m_extraRenderers)
            pages.push_back(m_core.View(running->GetView()));
        // A failed load ends a logoff just as a good one does, and frees one of the four places.
        // The other three must go on untouched.
        m_events.Fail(dialog->m_pool.m_extraRenderers[0]->GetView(), "http://provider.test/out?n=0");
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->m_pool.m_extraRenderers.size(), 3u);
        EXPECT_TRUE(pages[0]->m_destroyed);
        EXPECT_FALSE(pages[1]->m_destroyed);
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, OptionsButtonRunsTheOptionsDialogOverTheWindow)
{
    auto dialog = MakeDialog();
    ToLogin(*dialog);
    // Set by a step and checked after Run, so the test also fails when that step stops early and
    // never sees the options dialog.
    bool seen = false;
    dialog->steps.push_back([&] {
        // Posted: the options dialog's own loop then runs the next step.
        dialog->PostMessage(WM_COMMAND, MAKEWPARAM(CKyrUcDialog::IDC_OPTIONS, BN_CLICKED), 0);
    });
    dialog->steps.push_back([&] {
        // Runs inside the options dialog's modal loop, which also delivers the main window's step
        // timer. The ASSERT stops the step before Escape is sent if there is no options dialog to
        // receive it.
        ASSERT_NE(dialog->m_optionsDialog.m_hWnd, nullptr) << "no options dialog";
        seen = dialog->m_optionsDialog.IsWindowVisible();
        EXPECT_EQ(dialog->m_optionsDialog.GetParent(), dialog.get());
        Screenshot("options.png");
        m_display->Key(VK_ESCAPE, true);
        m_display->Key(VK_ESCAPE, false);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->m_optionsDialog.m_hWnd, nullptr) << "Escape closed it";
        EXPECT_EQ(dialog->GetState(), CKyrUcDialog::GET_CREDENTIALS) << "the window goes on";
    });
    Run(*dialog);
    EXPECT_TRUE(seen);
}

TEST_F(CKyrUcDialogTest, ProgressTextTakesRateAndTimeLeftAtMostOnceASecond)
{
    auto dialog = MakeDialog();
    dialog->steps.push_back([&] {
        CKyrUcProgress& progress = dialog->m_progress;
        dialog->UpdateProgressText(true);
        EXPECT_EQ(progress.m_speed, 0);
        EXPECT_EQ(progress.m_timeLeft, 0) << "no estimate yet shows 0, not -1";
        // 1 MiB a second of a 10 MiB total.
        const int64_t mib = 1 << 20;
        // Feeds 0, 1, 2 and 3 MiB one second apart, and 4 MiB follows after the loop at second 4.
        // That is 1 MiB a second with 6 of 10 MiB left, hence about 6 seconds; the limits of 10
        // percent and one second leave room for smoothing in the meter.
        for (int64_t done = 0; done <= 3; ++done) {
            dialog->m_rateMeter.Update(done * mib, 10 * mib);
            KyrTestEnv().AdvanceTime(1.0);
        }
        dialog->m_rateMeter.Update(4 * mib, 10 * mib);
        dialog->UpdateProgressText(false);
        EXPECT_NEAR(static_cast<double>(progress.m_speed), static_cast<double>(mib), mib * 0.1) << "bytes a second";
        EXPECT_NEAR(static_cast<double>(progress.m_timeLeft), 6.0, 1.0) << "seconds";
        // Within the second the control keeps what it shows, unless forced.
        progress.SetSpeed(0);
        KyrTestEnv().AdvanceTime(0.5);
        dialog->UpdateProgressText(false);
        EXPECT_EQ(progress.m_speed, 0);
        dialog->UpdateProgressText(true);
        EXPECT_GT(progress.m_speed, 0);
        progress.SetSpeed(0);
        KyrTestEnv().AdvanceTime(1.0);
        dialog->UpdateProgressText(false);
        EXPECT_GT(progress.m_speed, 0) << "a second later";
    });
    Run(*dialog);
}

TEST_F(CKyrUcDialogTest, EventsWaitWhileAMessageBoxIsOpenAndAreFreedWithTheWindow)
{
    auto dialog = MakeDialog();
    // Ownership passes to the environment with the unique_ptr, so the test keeps no pointer to an
    // event and watches them through dialog->events.
    auto post = [&](int kind) { EXPECT_TRUE(m_env.PostToMainDialog(std::make_unique<CKyrUcNetEvent>(kind))); };
    dialog->onEvent = [&](CKyrUcNetEvent* event) {
        if (event->m_kind == 1)
            ++dialog->m_msgBoxCounter; // the first event opens a box
    };
    dialog->steps.push_back([&] {
        post(0);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->events, std::vector<int>{0});
        // A counter above zero is what the window takes for an open message box, so no real box is
        // needed. Events 1 and 2 reach the window but end up in m_heldEvents.
        dialog->m_msgBoxCounter = 1;
        post(1);
        post(2);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->events, std::vector<int>{0});
        EXPECT_EQ(dialog->m_heldEvents.size(), 2u);
        dialog->m_msgBoxCounter = 0;
        // Lowering the counter does not deliver anything by itself; the drain message does.
        // Draining hands out event 1, whose handler raises the counter again, so the loop has to
        // look at the counter before each event and leaves event 2 held.
        dialog->PostMessage(CKyrUcDialog::WM_DRAIN_EVENTS);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->events, (std::vector<int>{0, 1})) << "the box the first opened holds the second";
        EXPECT_EQ(dialog->m_heldEvents.size(), 1u);
        dialog->m_msgBoxCounter = 0;
        dialog->PostMessage(CKyrUcDialog::WM_DRAIN_EVENTS);
    });
    dialog->steps.push_back([&] {
        EXPECT_EQ(dialog->events, (std::vector<int>{0, 1, 2}));
        // One event held and one still queued when the window goes: both are freed.
        dialog->m_msgBoxCounter = 1;
        post(3);
    });
    dialog->steps.push_back([&] {
        // Posted and closed in the same step, so the message loop has no chance to deliver event
        // 4, while event 3 is already held because the counter is 1.
        post(4);
        dialog->SetState(CKyrUcDialog::EXITTING);
    });
    Run(*dialog);
    EXPECT_EQ(dialog->events, (std::vector<int>{0, 1, 2}));
    dialog.reset();
    // Has to be announced before the call that sets it off. With the window gone, posting asserts
    // and returns false.
    KyrTestEnv().ExpectKyrAssert("mainDlg != NULL");
    EXPECT_FALSE(m_env.PostToMainDialog(std::make_unique<CKyrUcNetEvent>(5)));
}

} // namespace

namespace {

// Works without the dialog fixture and so sets up and removes its own display. It covers the two
// things the shell does before a launcher window exists: showing a message, and finding another
// running window to bring forward.
TEST(CKyrUcWindowShellTest, FindsAndRaisesAWindowAndShowsMessagesWithoutOne)
{
    auto display = std::make_shared<CKyrGuiOffscreenBackend>(1024, 768, [](double seconds) { KyrTestEnv().AdvanceTime(seconds); });
    KyrGuiSetBackend(display);
    AfxSetResourceHandle(nullptr);
    CKyrUcWindowShell shell;
    {
        SCOPED_TRACE("message box before any window");
        // The key is sent before the box opens, because MessageBox does not return until it is
        // answered; the waiting key then closes it. Escape gives RESULT_CLOSE and Return gives
        // RESULT_OK.
        display->Key(VK_ESCAPE, true);
        EXPECT_EQ(shell.MessageBox(L"Cannot start"), IKyrUcShell::RESULT_CLOSE);
        display->Key(VK_RETURN, true);
        EXPECT_EQ(shell.MessageBox(L"Cannot start"), IKyrUcShell::RESULT_OK);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Message: Cannot start"));
    }
    HWND running = CreateWindowExW(0, AfxRegisterWndClass(0), L"Emberfall launcher", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100,
                                   nullptr, 0, nullptr, nullptr);
    ASSERT_NE(running, nullptr);
    // Minimised on purpose, so that RestoreAndRaise has something to undo and the IsIconic check
    // below means something.
    ShowWindow(running, SW_MINIMIZE);
    // A title that no window has must give null and not just any top window.
    EXPECT_EQ(shell.FindTopWindow(L"", L"Another title"), nullptr);
    IKyrUcShell::TWindow found = shell.FindTopWindow(L"", L"Emberfall launcher");
    EXPECT_EQ(found, running);
    shell.RestoreAndRaise(found);
    EXPECT_FALSE(IsIconic(running));
    EXPECT_TRUE(IsWindowVisible(running));
    DestroyWindow(running);
    KyrGuiSetBackend(nullptr);
}

} // namespace
