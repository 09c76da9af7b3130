#pragma once
// Drives the launcher's window as a player does, through XTest (CKyrTestXInput): logs in on the test
// login page (tests/Support/Pages/login.html, which CKyrTestLoginServer serves) and presses Play.
// The points are client coordinates of the launcher's window: the page area starts at
// (KYR_TEST_PAGE_LEFT, KYR_TEST_PAGE_TOP), the login page places its fields at fixed page
// coordinates, and Play (100 x 48) stands at (327, 487).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestXInput.h"

// The browser the window tests run the launcher with.
constexpr const char* KYR_TEST_BROWSER = "/usr/lib/chromium/chromium-headless-shell";

// An X server of 1024 x 768 with a compositor for a test of the launcher's window, and the test's
// own artifact folder below artifactRoot, emptied. False with the reason when the browser, Xvfb or
// picom cannot be had.
inline bool KyrTestStartLauncherDisplay(CKyrTestDisplay& display, const std::string& artifactRoot,
                                        const std::string& testName, std::string& artifacts, std::string& reason)
{
    if (!std::filesystem::exists(KYR_TEST_BROWSER)) {
        reason = std::string("no browser at ") + KYR_TEST_BROWSER;
        return false;
    }
    if (!display.Start(1024, 768, reason) || !display.StartCompositor(reason))
        return false;
    artifacts = artifactRoot + "/" + testName;
    std::filesystem::remove_all(artifacts);
    std::filesystem::create_directories(artifacts);
    return true;
}

// The window's title with the fixture's settings (tests/Support/Launcher/start.xml).
constexpr const char* KYR_TEST_LAUNCHER_TITLE = "Emberfall";
constexpr int KYR_TEST_PAGE_LEFT = 11;
constexpr int KYR_TEST_PAGE_TOP = 81;

struct SKyrTestPoint
{
    int x;
    int y;
};

// The middle of the login page's user field, password field and Log in button, and of Play.
constexpr SKyrTestPoint KYR_TEST_LOGIN_USER{KYR_TEST_PAGE_LEFT + 360, KYR_TEST_PAGE_TOP + 132};
constexpr SKyrTestPoint KYR_TEST_LOGIN_PASSWORD{KYR_TEST_PAGE_LEFT + 360, KYR_TEST_PAGE_TOP + 182};
constexpr SKyrTestPoint KYR_TEST_LOGIN_BUTTON{KYR_TEST_PAGE_LEFT + 360, KYR_TEST_PAGE_TOP + 236};
constexpr SKyrTestPoint KYR_TEST_PLAY_BUTTON{327 + 50, 487 + 24};
// A point of the login page's empty background and its colour (0xAARRGGBB): once a screenshot shows
// it there, the page is in the window and takes clicks.
constexpr SKyrTestPoint KYR_TEST_LOGIN_BACKGROUND{KYR_TEST_PAGE_LEFT + 40, KYR_TEST_PAGE_TOP + 300};
constexpr uint32_t KYR_TEST_LOGIN_COLOUR = 0xff1d2b3au;
// The news page's colour, flat over the whole page but its heading (the same point tells it).
constexpr uint32_t KYR_TEST_NEWS_COLOUR = 0xff2f8f4fu;

// Drags the launcher's window by its top, outside the page, as a player moves it: by
// (KYR_TEST_DRAG_X, KYR_TEST_DRAG_Y) in four steps; the window stands there once it has followed.
constexpr int KYR_TEST_DRAG_X = 60;
constexpr int KYR_TEST_DRAG_Y = 40;
inline void KyrTestDragWindow(CKyrTestXInput& input, const CKyrTestXInput::SGeometry& window)
{
    input.MoveTo(window.x + 400, window.y + 20);
    input.Button(true);
    for (int step = 1; step <= 4; ++step)
        input.MoveTo(window.x + 400 + KYR_TEST_DRAG_X * step / 4, window.y + 20 + KYR_TEST_DRAG_Y * step / 4);
    input.Button(false);
}

// Types the user and password into the login page's fields (letters, digits and the punctuation
// CKyrTestXInput::Type knows); false when the window is not there or a character cannot be typed.
inline bool KyrTestTypeCredentials(CKyrTestXInput& input, const std::string& user, const std::string& password,
                                   const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    return input.ClickAt(title, KYR_TEST_LOGIN_USER.x, KYR_TEST_LOGIN_USER.y) && input.Type(user) &&
           input.ClickAt(title, KYR_TEST_LOGIN_PASSWORD.x, KYR_TEST_LOGIN_PASSWORD.y) && input.Type(password);
}

// Presses the login page's Log in button.
inline bool KyrTestClickLogIn(CKyrTestXInput& input, const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    return input.ClickAt(title, KYR_TEST_LOGIN_BUTTON.x, KYR_TEST_LOGIN_BUTTON.y);
}

// Both of the above: the whole login as a player makes it.
inline bool KyrTestLogInOnWindow(CKyrTestXInput& input, const std::string& user, const std::string& password,
                                 const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    return KyrTestTypeCredentials(input, user, password, title) && KyrTestClickLogIn(input, title);
}

// A control of the launcher's window as the window layer publishes it (property "_KYR_CONTROLS").
struct SKyrTestControl
{
    bool m_shown = false;
    bool m_enabled = false;
    std::string m_text;
};

// The ids of Play, the progress bar and the busy indicator in the launcher's window, and of the
// text of its message box.
constexpr int KYR_TEST_ID_PROGRESS = 1000;
constexpr int KYR_TEST_ID_PLAY = 1002;
constexpr int KYR_TEST_ID_BUSY = 1071;
constexpr int KYR_TEST_ID_MESSAGE_TEXT = 1051;

typedef std::map<int, SKyrTestControl> TKyrTestControls;

// The controls by id of a published controls text.
inline TKyrTestControls KyrTestParseControls(const std::string& text)
{
    TKyrTestControls controls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "<id> <shown> <enabled> <text>"
        char* end = nullptr;
        const int id = static_cast<int>(strtol(line.c_str(), &end, 10));
        if (end == line.c_str() || line.size() < static_cast<size_t>(end - line.c_str()) + 4)
            continue;
        const size_t at = static_cast<size_t>(end - line.c_str());
        SKyrTestControl& control = controls[id];
        control.m_shown = line[at + 1] == '1';
        control.m_enabled = line[at + 3] == '1';
        control.m_text = line.size() > at + 5 ? line.substr(at + 5) : std::string();
    }
    return controls;
}

// The controls of the window with the title that has a control of the id (the launcher's window and
// its message boxes share their title); empty when there is none.
inline TKyrTestControls KyrTestReadControls(CKyrTestXInput& input, int withId = KYR_TEST_ID_PLAY,
                                            const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    for (const std::string& text : input.TextProperties(title, "_KYR_CONTROLS")) {
        TKyrTestControls controls = KyrTestParseControls(text);
        if (controls.count(withId) != 0)
            return controls;
    }
    return TKyrTestControls();
}

// Presses Play (shown and enabled once the install folder is up to date).
inline bool KyrTestClickPlay(CKyrTestXInput& input, const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    return input.ClickAt(title, KYR_TEST_PLAY_BUTTON.x, KYR_TEST_PLAY_BUTTON.y);
}
