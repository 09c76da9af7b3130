#pragma once
// The launcher environment the main-window tests run the window against: page addresses under the
// test domain, no first-start page due, the user options loaded. A first start: the login page
// finds no saved login, which the caller's test expects as an assertion line.

#include "KyrUc/Env/CKyrUcEnv.h"
#include "tests/Support/CKyrTestEnv.h"

inline void KyrUcPrepareDialogEnv(CKyrUcEnv& env)
{
    env.m_defaultPagePath = L"file:///install/KyrTools/Launcher/default.html";
    env.m_troublePagePath = L"file:///install/KyrTools/Launcher/trouble.html";
    env.m_loginUrl = L"http://launcher.test/%s/login";
    env.m_newsUrl = L"http://launcher.test/%s/home/news";
    env.m_releaseNotesUrl = L"http://launcher.test/%s/rn";
    env.m_sysSpecUrl = L"http://launcher.test/%s/home/sysspec";
    env.m_videoUrl = L"http://launcher.test/%s/home/youtube";
    env.m_homeUrl = L"http://launcher.test/%s/navigate/home";
    env.m_title = L"Emberfall launcher";
    env.m_sysSpecRunCount = 0;
    env.m_blockerRunCount = 0;
    env.m_torrentRunCount = 0;
    env.m_videoRunCount = 0;
    env.m_videoLoadTimeout = 2;
    env.m_options->Load();
    KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
}
