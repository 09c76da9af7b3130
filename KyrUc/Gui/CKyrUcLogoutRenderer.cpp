#include "KyrUc/Gui/CKyrUcLogoutRenderer.h"

#include "Platform/KyrLogByteBudget.h"
#include "Utils/IKyrEnv.h"

CKyrUcLogoutRenderer::CKyrUcLogoutRenderer(const std::wstring& url, const std::wstring& script, int requestId,
                                           CKyrUcHtmlListener* listener)
    : CKyrUcHtmlRenderer(url, kRendExtLogoff, listener), m_requestId(requestId), m_logoutScript(script), m_startTime(KyrNow())
{
    m_webOnly = true;
}

bool CKyrUcLogoutRenderer::IsFinished(double now) const
{
    // Failed: no answer at all (or an address that was not loaded), or no end in time.
    return m_completed || m_state == kStateTimeout || (m_state == kStateFailed && m_statusCode == 0) || now - m_startTime >= LOGOUT_SECONDS;
}

// A page that failed to load counts as loaded too: the script runs in whatever the view holds.
void CKyrUcLogoutRenderer::OnPageLoaded()
{
    if (!m_logoutScript.empty() && !m_logoutDone) {
        if (m_view != nullptr)
            m_view->executeJavascript(m_logoutScript);
        return;
    }
    CKyrUcHtmlRenderer::OnPageLoaded();
}

void CKyrUcLogoutRenderer::AfterPageLoaded()
{
    if (!m_logoutScript.empty() && !m_logoutDone)
        return;
    m_completed = true;
    if (m_listener != nullptr)
        m_listener->OnExtLogoffCompleted(CKyrUcHtmlListener::TRenderer(this));
}

void CKyrUcLogoutRenderer::OnGenericCallback(const KyrWeb::JSArguments& args)
{
    if (args.size() != 1)
        return;
    if (!args[0].isString()) {
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Bad parameters passed to logout callback: not a string");
        return;
    }
    m_logoutDone = true;
    m_completed = false;
    m_url = args[0].toString();
    m_statusCode = 0;
    // An empty address marks the logoff done and loads nothing; a load still running keeps going and
    // the address waits for a later StartLoad.
    if (IsLoadOver() && !m_url.empty())
        StartLoad();
}
