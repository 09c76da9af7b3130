#pragma once
// Drives the launcher's window as a player does, through XTest (CKyrTestXInput): logs in on the test
// login page (tests/Support/Pages/login.html, which CKyrTestLoginServer serves) and presses Play.
// The points are client coordinates of the launcher's window: the page area starts at
// (KYR_TEST_PAGE_LEFT, KYR_TEST_PAGE_TOP), the login page places its fields at fixed page
// coordinates, and Play (100 x 48) stands at (327, 487).

#include <string>

#include "tests/Support/CKyrTestXInput.h"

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

// Presses Play (shown and enabled once the install folder is up to date).
inline bool KyrTestClickPlay(CKyrTestXInput& input, const std::string& title = KYR_TEST_LAUNCHER_TITLE)
{
    return input.ClickAt(title, KYR_TEST_PLAY_BUTTON.x, KYR_TEST_PLAY_BUTTON.y);
}
