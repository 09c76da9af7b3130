// Skinned dialogs on a real X server (Xvfb of the test's own), with and without a compositing
// manager: the border's alpha over a striped window, dragging with XTest, and a second process that
// finds, restores and raises the dialog. Screenshots go to KYR_GUI_SCREENSHOTS when it names a folder.

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "KyrUc/Gui/CKyrUcAlphaControl.h"
#include "KyrUc/Gui/CKyrUcMoveDialog.h"
#include "KyrUc/Gui/KyrUcResources.h"
#include "Platform/Gui/KyrGuiX11.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestResources.h"
#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"

// Last: X11's macros (None, Bool, ...) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None


namespace {

constexpr UINT KYR_X_DLG = 9201;
constexpr UINT KYR_X_BG = 700;
constexpr UINT WM_TEST_RUN = WM_USER + 20;
const wchar_t* const kDialogClass = L"KyrTestSkinned";
const wchar_t* const kDialogTitle = L"Skinned \u00e9 dialog";

const SKyrDlgTemplate g_xTemplate{KYR_X_DLG, WS_POPUP | WS_VISIBLE, kDialogClass, kDialogTitle, 300, 200, {}};

// 100 x 80: an opaque grey inner rectangle (20, 20, 80, 60), around it a ring of 50% red, then a
// ring of 25% red, then fully transparent pixels.
uint32_t RingBackground(int x, int y)
{
    if (x >= 20 && x < 80 && y >= 20 && y < 60)
        return 0xff808080u;
    if (x >= 10 && x < 90 && y >= 10 && y < 70)
        return 0x80ff0000u;
    if (x >= 5 && x < 95 && y >= 5 && y < 75)
        return 0x40ff0000u;
    return 0;
}

// Stripes 20 pixels wide: blue where (x / 20) is even, white where odd.
bool BlueAt(int x) { return (x / 20) % 2 == 0; }

LRESULT StripesProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PAINT)
        return DefWindowProcW(w, message, wParam, lParam);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255)), white = CreateSolidBrush(RGB(255, 255, 255));
    RECT client;
    GetClientRect(w, &client);
    for (int x = 0; x < client.right; x += 20) {
        RECT r{x, 0, x + 20, client.bottom};
        FillRect(dc, &r, BlueAt(x) ? blue : white);
    }
    DeleteObject(blue);
    DeleteObject(white);
    EndPaint(w, &ps);
    return 0;
}

class CXDialog : public CKyrUcMoveDialog
{
public:
    CXDialog() : CKyrUcMoveDialog(KYR_X_DLG, nullptr) {}
    std::atomic<HWND> handle{nullptr};
    std::atomic<bool> painted{false};
    std::atomic<int> x{0}, y{0};
    std::atomic<bool> iconic{false};
    std::atomic<bool> minimizeOnFirstPaint{false};

    BOOL OnInitDialog() override
    {
        SetBackgroundImage(KYR_X_BG, RECT{20, 20, 80, 60});
        CKyrUcMoveDialog::OnInitDialog();
        MoveWindowTo(200, 150);
        handle.store(m_hWnd);
        return TRUE;
    }
    void DrawLayer(CKyrUcPaintContext& context) override
    {
        CKyrUcMoveDialog::DrawLayer(context);
        // Minimised at once: the loop serves the minimise before it reads the display's notice of the
        // show, the order a loaded machine produces now and then.
        if (!painted.exchange(true) && minimizeOnFirstPaint.load())
            ::PostMessageW(m_hWnd, WM_TEST_RUN, KYR_TEST_MINIMIZE, 0);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TEST_RUN) {
            if (wParam == KYR_TEST_END)
                EndDialog(IDOK);
            else if (wParam == KYR_TEST_MINIMIZE) {
                ShowWindow(SW_MINIMIZE);
                iconic.store(::IsIconic(m_hWnd) != FALSE);
            }
            return 0;
        }
        if (message == WM_MOVE) {
            x.store(GET_X_LPARAM(lParam));
            y.store(GET_Y_LPARAM(lParam));
        }
        if (message == WM_SIZE)
            iconic.store(wParam == SIZE_MINIMIZED);
        return CKyrUcMoveDialog::WindowProc(message, wParam, lParam);
    }
    enum : WPARAM { KYR_TEST_END = 1, KYR_TEST_MINIMIZE = 2 };
};

// Waits (bounded) for something another process or thread does.
template <class F>
bool WaitFor(F done)
{
    return KyrTestWaitFor(done);
}

int Channel(uint32_t pixel, int shift) { return KyrTestChannel(pixel, shift); }

::testing::AssertionResult Near(uint32_t pixel, int r, int g, int b, int tolerance = 2)
{
    int pr = Channel(pixel, 16), pg = Channel(pixel, 8), pb = Channel(pixel, 0);
    if (std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << pr << ", " << pg << ", " << pb << "), expected (" << r << ", "
                                         << g << ", " << b << ")";
}

class CKyrUcDialogX11Test : public testing::Test
{
protected:
    void Begin(bool compositor)
    {
        std::string reason;
        if (!m_display.Start(1024, 768, reason))
            GTEST_SKIP() << reason;
        if (compositor && !m_display.StartCompositor(reason))
            GTEST_SKIP() << reason;
        m_backend = CKyrGuiX11Backend::Open(m_display.Name().c_str());
        if (!m_backend)
            GTEST_SKIP() << "cannot open " << m_display.Name();
        EXPECT_EQ(compositor, m_backend->CompositorRunning());
        KyrGuiSetBackend(m_backend);
        KyrRegisterDialogTemplate(&g_xTemplate);
        m_resources.Add(KYR_X_BG, SKyrTestBitmap{100, 80, false, 32, -1, 0, RingBackground});
        AfxSetResourceHandle(m_resources.Module());
        static bool registered = false;
        if (!registered) {
            WNDCLASSW cls{0, &StripesProc, nullptr, L"KyrTestStripes"};
            registered = RegisterClassW(&cls) != FALSE;
        }
        m_stripes = CreateWindowExW(0, L"KyrTestStripes", L"Stripes", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, 0,
                                    nullptr, nullptr);
        ASSERT_NE(nullptr, m_stripes);
        m_shotFolder = getenv("KYR_GUI_SCREENSHOTS") != nullptr ? getenv("KYR_GUI_SCREENSHOTS")
                                                                 : KyrTestEnv().RootFolderPath();
    }
    void TearDown() override
    {
        if (m_stripes != nullptr)
            DestroyWindow(m_stripes);
        AfxSetResourceHandle(nullptr);
        KyrGuiSetBackend(nullptr);
        m_backend.reset();
    }
    // A screenshot that satisfies the check, retried while the compositor catches up.
    bool ShotUntil(const std::string& name, const std::function<bool()>& check)
    {
        return KyrTestShotUntil(m_display, m_shotFolder, name, check);
    }

    CKyrTestDisplay m_display;
    std::shared_ptr<CKyrGuiX11Backend> m_backend;
    CKyrTestResources m_resources;
    HWND m_stripes = nullptr;
    std::string m_shotFolder;
};

// Checks the border drawn at (bx, by) on the last screenshot: the rings over the stripes and the
// dialog in the middle. With a compositor the alpha blends; without one the Shape mask keeps only
// the pixels of 50% alpha and more, which show their premultiplied colour.
bool BorderAt(const CKyrTestDisplay& display, int bx, int by, bool composited)
{
    // The expected colour of a ring pixel of premultiplied red with that alpha over the stripe there.
    auto expect = [&](int x, int y, int alpha) {
        int under = BlueAt(bx + x) ? 0 : 255;
        int r = under == 0 ? 0 : 255, g = under, b = 255;
        if (composited || alpha >= 128) {
            int red = 255 * alpha / 255;
            int keep = composited ? 255 - alpha : 0;
            r = red + r * keep / 255;
            g = g * keep / 255;
            b = b * keep / 255;
        }
        if (!composited && alpha < 128)
            return Near(display.Pixel(bx + x, by + y), r, g, b, 0);
        return Near(display.Pixel(bx + x, by + y), r, g, b);
    };
    bool ok = Near(display.Pixel(bx + 30, by + 30), 128, 128, 128, 0); // the dialog itself
    for (int x : {25, 45}) {
        ok = ok && expect(x, 1, 0);    // fully transparent: the stripe
        ok = ok && expect(x, 7, 64);   // 25% red
        ok = ok && expect(x, 15, 128); // 50% red
    }
    return ok;
}

// Runs the dialog modally while the driver acts from another thread once it has painted; the
// dialog ends when the driver returns, however it returns.
void RunWithDriver(CXDialog& dialog, const std::function<void()>& driver)
{
    std::thread t([&] {
        struct SEnd
        {
            CXDialog& d;
            ~SEnd() { ::PostMessageW(d.handle.load(), WM_TEST_RUN, CXDialog::KYR_TEST_END, 0); }
        };
        if (!WaitFor([&] { return dialog.painted.load(); })) {
            ADD_FAILURE() << "the dialog never painted";
            if (dialog.handle.load() == nullptr)
                return;
        }
        SEnd end{dialog};
        driver();
    });
    EXPECT_EQ(IDOK, dialog.DoModal());
    t.join();
}

void DragWithXTest(const std::string& display, POINT from, POINT to)
{
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(nullptr, dpy);
    XTestFakeMotionEvent(dpy, -1, from.x, from.y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, (from.x + to.x) / 2, (from.y + to.y) / 2, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, to.x, to.y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

TEST_F(CKyrUcDialogX11Test, CompositedBorderBlendsOverTheDesktopAndFollowsAnXTestDrag)
{
    Begin(true);
    if (IsSkipped())
        return;
    CXDialog dialog;
    RunWithDriver(dialog, [&] {
        // The border lies at (180, 130): the dialog at (200, 150) minus the inner rectangle's corner.
        EXPECT_TRUE(ShotUntil("composited", [&] { return BorderAt(m_display, 180, 130, true); }));
        EXPECT_TRUE(Near(m_display.Pixel(205, 145), 128, 0, 127));   // 50% red over blue
        EXPECT_TRUE(Near(m_display.Pixel(225, 145), 255, 127, 127)); // and over white

        DragWithXTest(m_display.Name(), POINT{210, 155}, POINT{270, 205});
        EXPECT_TRUE(WaitFor([&] { return dialog.x.load() == 260 && dialog.y.load() == 200; }))
            << "dialog at " << dialog.x.load() << "," << dialog.y.load();
        // Dialog and border moved by the same offset and stay aligned; the old place shows the stripes.
        EXPECT_TRUE(ShotUntil("dragged", [&] { return BorderAt(m_display, 240, 180, true); }));
        EXPECT_TRUE(Near(m_display.Pixel(205, 145), 0, 0, 255, 0));
    });
}

TEST_F(CKyrUcDialogX11Test, WithoutACompositorTheShapeMaskShowsTheStripesUnderPixelsBelowHalfAlpha)
{
    Begin(false);
    if (IsSkipped())
        return;
    CXDialog dialog;
    RunWithDriver(dialog, [&] {
        EXPECT_TRUE(ShotUntil("shaped", [&] { return BorderAt(m_display, 180, 130, false); }));
        EXPECT_TRUE(Near(m_display.Pixel(205, 145), 128, 0, 0));       // 50%: kept, unblended
        EXPECT_TRUE(Near(m_display.Pixel(205, 137), 0, 0, 255, 0));    // 25%: cut away
    });
}

TEST_F(CKyrUcDialogX11Test, ASecondProcessFindsTheDialogRestoresItFromIconifiedAndRaisesIt)
{
    Begin(true);
    if (IsSkipped())
        return;
    CXDialog dialog;
    dialog.minimizeOnFirstPaint.store(true);
    RunWithDriver(dialog, [&] {
        // Iconified: the stripes show where the dialog and its border were (the border goes with it).
        ASSERT_TRUE(ShotUntil("iconified", [&] {
            return Near(m_display.Pixel(230, 170), 255, 255, 255, 0) && Near(m_display.Pixel(205, 145), 0, 0, 255, 0) &&
                   Near(m_display.Pixel(225, 137), 255, 255, 255, 0);
        }));
        EXPECT_TRUE(dialog.iconic.load());
        EXPECT_EQ(0, KyrTestRun(KYR_TEST_FIND_RESTORE, {"kyrtestskinned", KyrWideToUtf8(kDialogTitle)}, m_display.Name()));
        EXPECT_TRUE(WaitFor([&] { return !dialog.iconic.load(); }));
        // Restored and on top of the stripes window again: the dialog's grey shows.
        EXPECT_TRUE(ShotUntil("restored", [&] { return BorderAt(m_display, 180, 130, true); }));
        // A window that does not exist is not found.
        EXPECT_EQ(1, KyrTestRun(KYR_TEST_FIND_RESTORE, {"KyrTestSkinned", "Another title"}, m_display.Name()));
    });
}

constexpr UINT KYR_X_SKIN_DLG = 9203;
constexpr int KYR_X_SKIN_TEXT = 1051;
const SKyrDlgTemplate g_skinTemplate{KYR_X_SKIN_DLG,
                                     WS_POPUP | WS_VISIBLE,
                                     nullptr,
                                     L"Skin",
                                     400,
                                     300,
                                     {{KYR_X_SKIN_TEXT, L"Static", WS_VISIBLE, {40, 200, 700, 260}, L"Bringing your game up to date"}}};

class CSkinDialog : public CXDialog
{
public:
    CSkinDialog() : m_text(this) { m_templateId = KYR_X_SKIN_DLG; }
    BOOL OnInitDialog() override
    {
        SetBackgroundImage(KYR_UC_BMP_MAIN_BG, RECT{11, 11, 753, 585});
        CKyrUcMoveDialog::OnInitDialog();
        m_text.SubclassDlgItem(KYR_X_SKIN_TEXT, this);
        m_text.Setup(0, 0, 0);
        m_text.SetWindowPos(nullptr, 40, 200, 660, 60, SWP_NOZORDER | SWP_NOACTIVATE);
        m_text.m_fontSpec.m_size = 24;
        m_text.m_fontSpec.m_style = CKyrUcFontSpec::STYLE_BOLD;
        m_text.m_textColor = RGB(255, 255, 205);
        m_text.m_textFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
        MoveWindowTo(140, 90);
        handle.store(m_hWnd);
        return TRUE;
    }
    CKyrUcAlphaControl<CStatic> m_text;
};

TEST_F(CKyrUcDialogX11Test, TheProgramsSkinShowsItsSoftEdgeOverTheDesktop)
{
    Begin(true);
    if (IsSkipped())
        return;
    AfxSetResourceHandle(nullptr); // the program's own bitmaps
    KyrRegisterDialogTemplate(&g_skinTemplate);
    CSkinDialog dialog;
    RunWithDriver(dialog, [&] {
        // Border at (129, 79), the panel's top edge at y 87. Four pixels above it the shadow is partly
        // transparent: the stripe shows through, darkened.
        auto soft = [&] {
            for (int x : {400, 410}) {
                uint32_t p = m_display.Pixel(x, 83);
                int under = BlueAt(x) ? Channel(p, 0) : Channel(p, 16);
                if (under < 120 || under > 250 || (BlueAt(x) && Channel(p, 16) > 40))
                    return false;
            }
            // Far outside the panel: the stripes unchanged; inside: the opaque panel.
            return Near(m_display.Pixel(400, 79), BlueAt(400) ? 0 : 255, BlueAt(400) ? 0 : 255, 255, 0) &&
                   Channel(m_display.Pixel(400, 300), 24) == 0xff && Channel(m_display.Pixel(400, 300), 0) < 80;
        };
        EXPECT_TRUE(ShotUntil("program-skin", soft));
        // The caption: light pixels inside the static's rectangle (screen 180..840 x 290..350).
        int light = 0;
        for (int y = 290; y < 350; ++y)
            for (int x = 180; x < 840; ++x)
                light += Channel(m_display.Pixel(x, y), 16) > 200 ? 1 : 0;
        EXPECT_GT(light, 200);
    });
    // Without state images the control logs its missing image on every paint and still draws the text.
    EXPECT_GE(KyrTestEnv().Capture().Count("Invalid draw ctrl state!"), 1);
}

TEST_F(CKyrUcDialogX11Test, DisplayModesComeFromXRandR)
{
    Begin(false);
    if (IsSkipped())
        return;
    DEVMODEW current{};
    ASSERT_TRUE(EnumDisplaySettingsW(nullptr, static_cast<DWORD>(ENUM_CURRENT_SETTINGS), &current));
    EXPECT_EQ(1024u, current.dmPelsWidth);
    EXPECT_EQ(768u, current.dmPelsHeight);
    EXPECT_EQ(1024, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(768, GetSystemMetrics(SM_CYSCREEN));
    DEVMODEW mode{};
    bool sawCurrent = false;
    DWORD count = 0;
    for (; EnumDisplaySettingsW(nullptr, count, &mode); ++count)
        sawCurrent = sawCurrent || (mode.dmPelsWidth == 1024 && mode.dmPelsHeight == 768);
    EXPECT_GE(count, 1u);
    EXPECT_TRUE(sawCurrent);
}

} // namespace
