// The skinned controls on a real X server with a compositor: the message box over the program's main
// skin (its border blended over the dialog, XTest clicks on OK and close), and screenshots of the
// main window's and the options dialog's controls. Screenshots go to KYR_GUI_SCREENSHOTS when it
// names a folder.

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "KyrUc/Gui/CKyrUcBusyIndicator.h"
#include "KyrUc/Gui/CKyrUcCheckBox.h"
#include "KyrUc/Gui/CKyrUcComboBox.h"
#include "KyrUc/Gui/CKyrUcEdit.h"
#include "KyrUc/Gui/CKyrUcFilm.h"
#include "KyrUc/Gui/CKyrUcLangCombo.h"
#include "KyrUc/Gui/CKyrUcListBox.h"
#include "KyrUc/Gui/CKyrUcMessageBox.h"
#include "KyrUc/Gui/CKyrUcOptionsDialog.h"
#include "KyrUc/Gui/CKyrUcProgress.h"
#include "KyrUc/Gui/CKyrUcStatic.h"
#include "KyrUc/Gui/KyrUcResources.h"
#include "Platform/Gui/KyrGuiX11.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestEnv.h"

// Last: X11's macros (None, Bool, ...) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None

namespace {

// The skins hand these ids to their base constructor, and SetUp registers the templates that carry
// the same ids. A skin whose template is not registered has nothing to build its controls from.
constexpr UINT KYR_X_MAIN = 9401;
constexpr UINT KYR_X_OPTIONS = 9402;
// The driver thread posts this to the dialog so that the work is done on the dialog's own thread.
// CMainSkin picks the command by wParam; the two options dialogs end on it whatever wParam holds.
constexpr UINT WM_TEST_RUN = WM_USER + 20;
// SetUp stores this as the "Title" setting and the timer in CMainSkin looks the message box up by
// the same text, so the two uses must not drift apart.
const wchar_t* const kTitle = L"Kyr Launcher";

// The ids must match those given to SubclassDlgItem in CMainSkin::OnInitDialog. The 10 x 10
// rectangles are placeholders: each control is moved there with SWP_NOSIZE, so its final size does
// not come from the move either.
const SKyrDlgTemplate g_main{
    KYR_X_MAIN,
    WS_POPUP | WS_VISIBLE,
    nullptr,
    L"Main",
    400,
    300,
    {{1000, L"msctls_progress32", WS_VISIBLE, {0, 0, 10, 10}, L""},
     {1071, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L""},
     {1002, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L"Play"},
     {1034, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L"Release notes"},
     {1003, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L""},
     {1072, L"ComboBox", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VISIBLE, {0, 0, 10, 10}, L""}}};

// The rectangles are placeholders again, replaced in COptionsSkin::OnInitDialog.
// LBS_NOINTEGRALHEIGHT lets the list keep its height of 132 although its rows are 25 high; without
// it a list box shrinks to whole rows, here 5 x 25 = 125.
const SKyrDlgTemplate g_options{
    KYR_X_OPTIONS,
    WS_POPUP | WS_VISIBLE,
    nullptr,
    L"Options",
    400,
    300,
    {{1060, L"Static", WS_VISIBLE, {0, 0, 10, 10}, L"Options"},
     {1072, L"ComboBox", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_VISIBLE,
      {0, 0, 10, 10}, L""},
     {1073, L"ListBox", LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | WS_VISIBLE,
      {0, 0, 10, 10}, L""},
     {1074, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L""},
     {1063, L"Button", BS_AUTOCHECKBOX | WS_VISIBLE, {0, 0, 10, 10}, L"Full screen"},
     {1078, L"Button", BS_AUTOCHECKBOX | WS_VISIBLE, {0, 0, 10, 10}, L"Allow peer-to-peer transfers"},
     {1079, L"Button", BS_AUTOCHECKBOX | WS_VISIBLE, {0, 0, 10, 10}, L"Allow incoming peers"},
     {1081, L"Static", WS_VISIBLE, {0, 0, 10, 10}, L"Listening port"},
     {1080, L"Edit", ES_CENTER | ES_AUTOHSCROLL | ES_NUMBER | WS_VISIBLE, {0, 0, 10, 10}, L"30000"},
     {1040, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L"OK"},
     {1041, L"Button", BS_PUSHBUTTON | WS_VISIBLE, {0, 0, 10, 10}, L""}}};

template <class F>
bool WaitFor(F done)
{
    return KyrTestWaitFor(done);
}

// The shift selects the byte of the pixel: the tests use 24 for alpha, 16 for red, 8 for green and
// 0 for blue.
int Channel(uint32_t pixel, int shift) { return KyrTestChannel(pixel, shift); }
// Brightness as red + green + blue, from 0 for black to 765 for white. Alpha is left out, so an
// opaque black pixel still gives 0 and fails the "> 0" checks.
int Sum(uint32_t p) { return Channel(p, 16) + Channel(p, 8) + Channel(p, 0); }

// The launcher's main skin with the controls of its control table.
class CMainSkin : public CKyrUcMoveDialog
{
public:
    CMainSkin()
        : CKyrUcMoveDialog(KYR_X_MAIN, nullptr), m_progress(this), m_busy(this), m_play(this), m_notes(this),
          m_exit(this), m_lang(this)
    {
    }
    // The atomics carry results from the dialog's thread to the driver thread, which polls them.
    // The driver reads these instead of touching the controls, which belong to the other thread.
    std::atomic<HWND> handle{nullptr};
    std::atomic<bool> painted{false};
    std::atomic<int> lastResult{0}, notices{0};
    // Screen coordinates measured by the timer while a message box is up. -1 means not measured
    // yet: the driver waits for okX to reach 0 or more, and sets it back to -1 before it asks for
    // the next box.
    std::atomic<int> boxLeft{-1}, boxTop{-1}, okX{-1}, okY{-1}, closeX{-1}, closeY{-1};
    // Its address goes to CKyrUcMessageBox::Show, and the test expects it to be zero again once
    // both boxes have closed.
    int counter = 0;
    // END must stay 1, since RunWithDriver posts the plain number 1 to end whichever dialog it
    // runs.
    enum : WPARAM { END = 1, SHOW_BOX = 2, DROP_LANG = 3, CLOSE_LANG = 4 };

    BOOL OnInitDialog() override
    {
        // The inner area is 753 - 11 = 742 wide and 585 - 11 = 574 high. The message box test
        // repeats these two numbers to work out where a centred box must stand, so a change here
        // has to be made there too.
        SetBackgroundImage(KYR_UC_BMP_MAIN_BG, RECT{11, 11, 753, 585});
        CKyrUcMoveDialog::OnInitDialog();
        // Each control is attached to its window before it is set up and moved, because
        // SetWindowPos and the set-up calls act on the attached window.
        m_progress.SubclassDlgItem(1000, this);
        m_busy.SubclassDlgItem(1071, this);
        m_play.SubclassDlgItem(1002, this);
        m_notes.SubclassDlgItem(1034, this);
        m_exit.SubclassDlgItem(1003, this);
        m_lang.SubclassDlgItem(1072, this);
        m_lang.Setup(281, 279, 280);
        m_lang.SetWindowPos(nullptr, 11, 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_exit.Setup(185, 194, 236);
        m_exit.SetWindowPos(nullptr, 717, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_notes.Setup(212, 213, 214);
        m_notes.SetWindowPos(nullptr, 7, 515, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_play.Setup(226, 227, 228);
        m_play.m_fontSpec.m_size = 24;
        m_play.m_textColor = RGB(255, 254, 203);
        m_play.SetWindowPos(nullptr, 327, 487, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_busy.Setup(242, 11, 50);
        m_busy.SetWindowPos(nullptr, 250, 487, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_busy.SetActive(true);
        m_progress.Init();
        m_progress.SetWindowPos(nullptr, 434, 508, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_progress.SetTextRedraw(L"Downloading");
        // Fixed figures keep the screenshot the same from run to run: 301 of 734 MiB is 41
        // percent. Speed and time left are set on their own below and are not derived from these
        // two.
        m_progress.SetTotal(int64_t(734) << 20);
        m_progress.SetPos(int64_t(301) << 20);
        m_progress.SetSpeed(2411724);
        m_progress.SetTimeLeft(181);
        // The tests add this origin to client coordinates to get screen pixels, for example 140 +
        // 11 for the left edge of the language list's control. Moving the window means changing
        // those sums.
        MoveWindowTo(140, 90);
        handle.store(m_hWnd);
        return TRUE;
    }
    void DrawLayer(CKyrUcPaintContext& context) override
    {
        // The flag is set after the base class has drawn, so the driver does not start before a
        // first layer exists. It is never set back, so it says "painted at least once" and not "up
        // to date".
        CKyrUcMoveDialog::DrawLayer(context);
        painted.store(true);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TEST_RUN) {
            if (wParam == END)
                EndDialog(IDOK);
            else if (wParam == SHOW_BOX) {
                // Show returns only when the box has closed, so the timer has to be started before
                // it. The box's modal loop goes on dispatching WM_TIMER to this window, and that
                // is how the box gets measured while this call is still waiting.
                SetTimer(77, 50, nullptr);
                // The result is stored only after the box is gone, so a driver that sees the new
                // value knows that the box has ended. The OK button gives IDYES and the close
                // button IDCANCEL.
                lastResult.store(CKyrUcMessageBox::Show(
                    this, &counter,
                    L"The update server could not be reached. Please check your connection to the internet and "
                    L"try again; the launcher keeps what it has fetched so far."));
                KillTimer(77);
            } else if (wParam == DROP_LANG) {
                m_lang.SendMessage(CB_SHOWDROPDOWN, TRUE);
            } else if (wParam == CLOSE_LANG) {
                m_lang.SendMessage(CB_SHOWDROPDOWN, FALSE);
            }
            return 0;
        }
        // The notice is counted and then still passed on to the base class at the end, as there is
        // no return here. Two boxes shown one after the other must bring the count to 2.
        if (message == CKyrUcMessageBox::WM_LAST_BOX_CLOSED)
            notices.fetch_add(1);
        if (message == WM_TIMER && wParam == 77) {
            // Where the box and its buttons are, for the driver (the box is this thread's window).
            HWND box = FindWindowW(nullptr, kTitle);
            // A tick may come before the box exists. Nothing is stored then, okX stays at -1 and
            // the driver goes on waiting for a later tick.
            if (box != nullptr) {
                RECT r, ok, close;
                ::GetWindowRect(box, &r);
                ::GetWindowRect(::GetDlgItem(box, CKyrUcMessageBox::IDC_OK), &ok);
                ::GetWindowRect(::GetDlgItem(box, CKyrUcMessageBox::IDC_CLOSE), &close);
                // The centre of a button is the safest place to hit. With edges at 200 and 280 the
                // click goes to 240. GetWindowRect gives screen coordinates, which XTest takes
                // without conversion.
                okX.store((ok.left + ok.right) / 2);
                okY.store((ok.top + ok.bottom) / 2);
                closeX.store((close.left + close.right) / 2);
                closeY.store((close.top + close.bottom) / 2);
                boxTop.store(r.top);
                boxLeft.store(r.left);
            }
            return 0;
        }
        return CKyrUcMoveDialog::WindowProc(message, wParam, lParam);
    }

    CKyrUcProgress m_progress;
    CKyrUcBusyIndicator m_busy;
    CKyrUcButton m_play;
    CKyrUcButton m_notes;
    CKyrUcButton m_exit;
    CKyrUcLangCombo m_lang;
};

// The options dialog's controls at their places.
class COptionsSkin : public CKyrUcMoveDialog
{
public:
    COptionsSkin()
        : CKyrUcMoveDialog(KYR_X_OPTIONS, nullptr), m_title(this), m_combo(this), m_list(this), m_film(this),
          m_screen(this), m_p2p(this), m_incoming(this), m_portLabel(this), m_port(this), m_ok(this), m_close(this)
    {
    }
    std::atomic<HWND> handle{nullptr};
    std::atomic<bool> painted{false};
    // Made in OnInitDialog, handed out on each WM_CTLCOLOREDIT and deleted in the destructor. The
    // dialog owns it throughout, as the receiver of a control colour brush does not delete it.
    HBRUSH m_brush = nullptr;

    BOOL OnInitDialog() override
    {
        // This leaves an inner area of 478 - 16 = 462 by 390 - 13 = 377. The title's width and the
        // place of the OK button below are worked out from these sizes.
        SetBackgroundImage(KYR_UC_BMP_OPTIONS_BG, RECT{16, 13, 478, 390});
        CKyrUcMoveDialog::OnInitDialog();
        m_title.SubclassDlgItem(1060, this);
        m_title.SetBackground(&m_pixmap);
        m_title.m_fontSpec.m_size = 16;
        m_title.m_textFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
        m_title.SetWindowPos(nullptr, 0, 5, 462, 24, SWP_NOZORDER);
        m_combo.SubclassDlgItem(1072, this);
        m_combo.Setup(268, 279, 280);
        m_combo.SetWindowPos(nullptr, 25, 62, 128, 50, SWP_NOZORDER);
        for (const wchar_t* mode : {L"800 x 600", L"1024 x 768", L"1280 x 1024", L"1920 x 1080"})
            m_combo.AddString(mode);
        m_combo.SetCurSel(1);
        m_list.SubclassDlgItem(1073, this);
        m_list.Setup(269, 0, 0);
        // The bar is premultiplied only when it was loaded, because alpha blending expects colours
        // already multiplied by their alpha. A failed load does not stop the dialog from opening.
        if (m_list.m_selectionBar.LoadFromResource(273))
            m_list.m_selectionBar.PremultiplyAlpha();
        // In a list with fixed owner-drawn rows the height set for index 0 holds for all rows.
        // Five rows of 25 take 125 of the 132 available, so the five entries fit without
        // scrolling.
        m_list.SetItemHeight(0, 25);
        m_list.SetWindowPos(nullptr, 25, 122, 128, 132, SWP_NOZORDER);
        for (const wchar_t* q : {L"Highest", L"Lowest", L"Low", L"Medium", L"High"})
            m_list.AddString(q);
        // Index 3 is "Medium" in this order, which begins with "Highest" and is not sorted by
        // quality. The film below is set to frame 3 as well.
        m_list.SetCurSel(3);
        m_film.SubclassDlgItem(1074, this);
        m_film.Setup(0, 267, 5);
        m_film.SetWindowPos(nullptr, 162, 62, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_film.m_frame = 3;
        struct SCheck
        {
            // A reference, so that copying the row in the loop still sets up the dialog's own
            // check box and not a copy of it.
            CKyrUcCheckBox& box;
            int id, x, y, w;
        };
        for (SCheck c : {SCheck{m_screen, 1063, 162, 41, 276}, SCheck{m_p2p, 1078, 25, 269, 400},
                         SCheck{m_incoming, 1079, 25, 296, 240}}) {
            c.box.SubclassDlgItem(c.id, this);
            c.box.Init();
            c.box.m_fontSpec.m_size = 12;
            c.box.m_fontSpec.m_style = 0;
            c.box.SetWindowPos(nullptr, c.x, c.y, c.w, 14, SWP_NOZORDER);
        }
        // The options test looks for this tick at (162, 41), so the box has to be checked. The box
        // for incoming peers stays unchecked, which puts both looks into the screenshot.
        m_screen.SetCheck(BST_CHECKED);
        m_p2p.SetCheck(BST_CHECKED);
        m_portLabel.SubclassDlgItem(1081, this);
        m_portLabel.SetBackground(&m_pixmap);
        m_portLabel.m_fontSpec.m_size = 12;
        m_portLabel.m_textColor = RGB(255, 255, 205);
        m_portLabel.SetWindowPos(nullptr, 262, 292, 80, 23, SWP_NOZORDER);
        m_port.SubclassDlgItem(1080, this);
        m_port.SetBackground(&m_pixmap);
        m_port.SetWindowPos(nullptr, 347, 292, 90, 23, SWP_NOZORDER);
        CKyrUcPixmap field(282);
        m_brush = CreatePatternBrush(field.m_bitmap);
        m_ok.SubclassDlgItem(1040, this);
        m_ok.Setup(212, 213, 214);
        // Centred and 8 above the lower edge: (462 - 104) / 2 = 179 and 377 - 30 - 8 = 339, for a
        // button taken to be 104 wide and 30 high.
        m_ok.SetWindowPos(nullptr, (462 - 104) / 2, 377 - 30 - 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        m_close.SubclassDlgItem(1041, this);
        m_close.Setup(274, 275, 277);
        m_close.SetWindowPos(nullptr, 439, 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        MoveWindowTo(280, 190);
        handle.store(m_hWnd);
        return TRUE;
    }
    void DrawLayer(CKyrUcPaintContext& context) override
    {
        CKyrUcMoveDialog::DrawLayer(context);
        painted.store(true);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TEST_RUN) {
            EndDialog(IDOK);
            return 0;
        }
        // wParam is the edit's device context, so the text colour set on it applies to the drawing
        // that follows. The returned brush fills the field's background. Returning here keeps the
        // base class from choosing other colours.
        if (message == WM_CTLCOLOREDIT) {
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 205));
            return reinterpret_cast<LRESULT>(m_brush);
        }
        return CKyrUcMoveDialog::WindowProc(message, wParam, lParam);
    }
    ~COptionsSkin() override
    {
        // The brush is null when OnInitDialog never ran or the brush could not be made.
        if (m_brush != nullptr)
            DeleteObject(m_brush);
    }

    CKyrUcStatic m_title;
    CKyrUcComboBox m_combo;
    CKyrUcListBox m_list;
    CKyrUcFilm m_film;
    CKyrUcCheckBox m_screen, m_p2p, m_incoming;
    CKyrUcStatic m_portLabel;
    CKyrUcEdit m_port;
    CKyrUcButton m_ok, m_close;
};

// The launcher's options dialog itself, ended by the driver.
class COptionsDialog : public CKyrUcOptionsDialog
{
public:
    using CKyrUcOptionsDialog::CKyrUcOptionsDialog;
    std::atomic<HWND> handle{nullptr};
    std::atomic<bool> painted{false};

    BOOL OnInitDialog() override
    {
        BOOL result = CKyrUcOptionsDialog::OnInitDialog();
        // The move comes after the base class has set the window up, so it has the last word on
        // the position. The test samples its pixels relative to (280, 190).
        MoveWindowTo(280, 190);
        handle.store(m_hWnd);
        return result;
    }
    void DrawLayer(CKyrUcPaintContext& context) override
    {
        CKyrUcOptionsDialog::DrawLayer(context);
        painted.store(true);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TEST_RUN) {
            // The dialog is ended directly and not through its OK button, so the test does not
            // depend on what the dialog does when the user confirms.
            EndDialog(IDOK);
            return 0;
        }
        return CKyrUcOptionsDialog::WindowProc(message, wParam, lParam);
    }
};

void ClickWithXTest(const std::string& display, int x, int y)
{
    // The click uses its own connection to the server, since it runs on the driver thread while
    // the dialog uses the backend's. A failed ASSERT leaves only this function: the caller goes on
    // and fails in its next wait.
    Display* dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(nullptr, dpy);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    // XSync returns once the server has handled the three events. That says nothing about the
    // dialog having reacted, so callers wait for a result after each click.
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

class CKyrUcControlsX11Test : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        // Each step needs the one before: the compositor and the backend both use the started
        // display. A machine without them skips the test instead of failing it. TearDown runs
        // after a skip too and must cope with a half-done SetUp.
        if (!m_display.Start(1024, 768, reason))
            GTEST_SKIP() << reason;
        if (!m_display.StartCompositor(reason))
            GTEST_SKIP() << reason;
        m_backend = CKyrGuiX11Backend::Open(m_display.Name().c_str());
        if (!m_backend)
            GTEST_SKIP() << "cannot open " << m_display.Name();
        KyrGuiSetBackend(m_backend);
        KyrRegisterDialogTemplate(&g_main);
        KyrRegisterDialogTemplate(&g_options);
        AfxSetResourceHandle(nullptr); // the program's own skin
        KyrTestEnv().Settings().SetValueW("Title", kTitle);
        // Each row holds a key and then one text per language, in the order of the language list.
        // STRING_OK is "Weiter" in the second text column, which is German. A new language needs
        // one more text in every row.
        m_lang = std::make_unique<CKyrTestGuiLang>(
            std::vector<SKyrTestLanguage>{{1033, "en", "English"}, {1031, "de", "Deutsch"}, {1049, "ru", "Russkij"},
                                          {1036, "fr", "Francais"}, {1045, "pl", "Polski"}},
            std::vector<std::vector<std::string>>{{"STRING_OK", "OK", "Weiter", "OK", "OK", "OK"},
                                                  {"STRING_MBYTES", "MB", "MB", "MB", "Mo", "MB"},
                                                  {"STRING_KBYTES", "KB", "KB", "KB", "Ko", "KB"},
                                                  {"STRING_SECONDS", "s", "s", "s", "s", "s"},
                                                  {"STRING_MINUTES", "min", "min", "min", "min", "min"},
                                                  {"STRING_HOURS", "h", "h", "h", "h", "h"},
                                                  {"STRING_DAYS", "days", "Tage", "dn", "jours", "dni"}});
        m_shotFolder = getenv("KYR_GUI_SCREENSHOTS") != nullptr ? getenv("KYR_GUI_SCREENSHOTS")
                                                                 : KyrTestEnv().RootFolderPath();
        // On a real display the window timers (the box's geometry probe, the busy indicator) need the
        // clock to move with real time.
        m_ticking = true;
        // Each round sleeps 10 ms and moves the test clock by 0.01 s, so the clock follows real
        // time closely. The flag is set before the thread starts; otherwise the loop could end
        // before its first round.
        m_ticker = std::thread([this] {
            while (m_ticking.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                KyrTestEnv().AdvanceTime(0.01);
            }
        });
    }
    void TearDown() override
    {
        // The ticker is stopped and joined first, so the clock no longer moves while the rest is
        // taken down. After a skipped SetUp the thread was never started and is not joinable. The
        // backend is unset before its last reference here is dropped.
        m_ticking = false;
        if (m_ticker.joinable())
            m_ticker.join();
        m_lang.reset();
        KyrGuiSetBackend(nullptr);
        m_backend.reset();
    }
    bool ShotUntil(const std::string& name, const std::function<bool()>& check)
    {
        return KyrTestShotUntil(m_display, m_shotFolder, name, check);
    }
    // Runs the dialog modally while the driver acts from another thread once it has painted.
    template <class D>
    void RunWithDriver(D& dialog, const std::function<void()>& driver)
    {
        // The thread captures the dialog and the driver by reference. That holds because this
        // function joins it before it returns.
        std::thread t([&] {
            if (!WaitFor([&] { return dialog.painted.load(); }))
                ADD_FAILURE() << "the dialog never painted";
            // The driver runs and the end message is posted even when the wait for the first paint
            // failed, so that DoModal can return. A failed ASSERT inside the driver returns only
            // from the driver, and the end message still follows.
            if (dialog.handle.load() != nullptr) {
                driver();
                ::PostMessageW(dialog.handle.load(), WM_TEST_RUN, 1, 0);
            }
        });
        EXPECT_EQ(IDOK, dialog.DoModal());
        t.join();
    }

    CKyrTestDisplay m_display;
    std::shared_ptr<CKyrGuiX11Backend> m_backend;
    std::unique_ptr<CKyrTestGuiLang> m_lang;
    std::string m_shotFolder;
    std::atomic<bool> m_ticking{false};
    std::thread m_ticker;
};

TEST_F(CKyrUcControlsX11Test, MessageBoxOverTheMainSkinBlendsItsBorderAndEndsByXTestClicks)
{
    CMainSkin main;
    RunWithDriver(main, [&] {
        // The main skin alone; then the box, centred over it (inner 346 x 176 over 742 x 574).
        const int boxX = 140 + (742 - 346) / 2, boxY = 90 + (574 - 176) / 2;
        // With boxX = 140 + 198 = 338 and boxY = 90 + 199 = 289 this is the point (332, 379), 6
        // pixels left of the box's window.
        const POINT shadow{boxX - 6, boxY + 90}; // in the box's soft border, over the main dialog
        uint32_t before = 0;
        // The check stores the pixel on each try, so "before" ends up with the value of the try
        // that passed. It needs an opaque window and a point that is not black, as a black one
        // could not get darker.
        ASSERT_TRUE(ShotUntil("main-window", [&] {
            before = m_display.Pixel(shadow.x, shadow.y);
            return Channel(m_display.Pixel(400, 300), 24) == 0xff && Sum(before) > 0;
        }));
        ::PostMessageW(main.handle.load(), WM_TEST_RUN, CMainSkin::SHOW_BOX, 0);
        ASSERT_TRUE(WaitFor([&] { return main.okX.load() >= 0; })) << main.lastResult.load();
        // The window rectangle starts at (338, 289), the inner area's corner, so the soft border
        // lies outside it.
        EXPECT_EQ(boxX, main.boxLeft.load());
        EXPECT_EQ(boxY, main.boxTop.load());
        // The border darkens the main dialog under it without hiding it.
        EXPECT_TRUE(ShotUntil("message-box", [&] {
            uint32_t over = m_display.Pixel(shadow.x, shadow.y);
            return Sum(over) < Sum(before) - 20 && Sum(over) > 0 && m_display.Pixel(boxX + 5, boxY + 100) != before;
        })) << std::hex << before << " " << m_display.Pixel(shadow.x, shadow.y);
        // lastResult is still 0 from its start, so IDYES can only come from this click.
        ClickWithXTest(m_display.Name(), main.okX.load(), main.okY.load());
        EXPECT_TRUE(WaitFor([&] { return main.lastResult.load() == IDYES; })) << main.lastResult.load();
        // Without this the next wait would succeed at once on the first box's coordinates. It is
        // done after the result has arrived, when the first box has closed.
        main.okX.store(-1);
        ::PostMessageW(main.handle.load(), WM_TEST_RUN, CMainSkin::SHOW_BOX, 0);
        ASSERT_TRUE(WaitFor([&] { return main.okX.load() >= 0; }));
        ClickWithXTest(m_display.Name(), main.closeX.load(), main.closeY.load());
        EXPECT_TRUE(WaitFor([&] { return main.lastResult.load() == IDCANCEL; })) << main.lastResult.load();
        EXPECT_TRUE(WaitFor([&] { return main.notices.load() == 2; }));
        // The language list dropped down over the web-page area.
        ::PostMessageW(main.handle.load(), WM_TEST_RUN, CMainSkin::DROP_LANG, 0);
        EXPECT_TRUE(ShotUntil("language-list", [&] { return Sum(m_display.Pixel(140 + 11 + 5, 90 + 7 + 20 + 14 * 2 + 7)) > 0; }));
        ::PostMessageW(main.handle.load(), WM_TEST_RUN, CMainSkin::CLOSE_LANG, 0);
    });
    EXPECT_EQ(0, main.counter);
}

TEST_F(CKyrUcControlsX11Test, OptionsControlsOverTheirDialog)
{
    COptionsSkin options;
    RunWithDriver(options, [&] {
        // The checked box at (162, 41) of the client shows its gold tick; the film its frame.
        EXPECT_TRUE(ShotUntil("options", [&] {
            // Gold has much red and little blue. A white or grey pixel of the same brightness
            // fails on its blue part, and a dark empty box fails on red. The point is (280 + 162 +
            // 7, 190 + 41 + 7) = (449, 238).
            uint32_t tick = m_display.Pixel(280 + 162 + 7, 190 + 41 + 7);
            return Channel(tick, 16) > 150 && Channel(tick, 0) < 150;
        }));
    });
}

TEST_F(CKyrUcControlsX11Test, OptionsDialogShowsTheOptions)
{
    m_lang.reset(); // its end uninstalls the tables
    // The old object must be gone before the new one is made. A plain assignment would build the
    // new tables first and then destroy the old object, whose end would uninstall the new ones.
    m_lang = std::make_unique<CKyrTestGuiLang>(
        std::vector<SKyrTestLanguage>{{1033, "en", "English"}},
        std::vector<std::vector<std::string>>{{"STRING_OK", "OK"},
                                              {"STRING_CANCEL", "Cancel"},
                                              {"STRING_OPTIONS_CAPTION", "Options"},
                                              {"STRING_OPTIONS_RESOLUTION", "Resolution"},
                                              {"STRING_OPTIONS_SPEC", "Quality"},
                                              {"STRING_OPTIONS_SPEC_1", "Lowest"},
                                              {"STRING_OPTIONS_SPEC_2", "Low"},
                                              {"STRING_OPTIONS_SPEC_3", "Medium"},
                                              {"STRING_OPTIONS_SPEC_4", "High"},
                                              {"STRING_OPTIONS_SPEC_5", "Highest"},
                                              {"STRING_OPTIONS_SCREEN", "Full screen"},
                                              {"STRING_OPTIONS_P2P_ALLOW_P2P", "Allow peer-to-peer transfers"},
                                              {"STRING_OPTIONS_P2P_ALLOW_INCOMING", "Allow incoming peers"},
                                              {"STRING_OPTIONS_P2P_PORT", "Port"}});
    // The full-screen flag is what the test sees: it has to travel from these values to the check
    // box for the tick to appear. The other values fill the controls for the screenshot.
    CKyrSmartPtr<CKyrUcOptions> values(new CKyrUcOptions());
    values->m_width = 1024;
    values->m_height = 768;
    values->m_sysSpec = 4;
    values->m_fullScreen = true;
    values->m_p2pPort = 39000;
    COptionsDialog options(nullptr, values, 800, 600);
    RunWithDriver(options, [&] {
        // The checked full-screen box at (162, 41) of the client shows its gold tick.
        EXPECT_TRUE(ShotUntil("options-dialog", [&] {
            uint32_t tick = m_display.Pixel(280 + 162 + 7, 190 + 41 + 7);
            return Channel(tick, 16) > 150 && Channel(tick, 0) < 150;
        }));
    });
}

} // namespace
