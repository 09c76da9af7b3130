#pragma once
// The login page's requests for an external login or logout, as the login renderer hands them to
// its listener. The id answers the request later (CKyrUcLoginRenderer::AcceptAuthData, CancelLogin,
// LogoffCompleted). Plain values.

#include <string>

struct SKyrUcExtLoginRequest
{
    int m_id = 0;
    std::wstring m_requestUrl;
    std::wstring m_successUrl;
    std::wstring m_cancelUrl;
    std::wstring m_script; // run in every page of the external login; may be empty
};

struct SKyrUcExtLogoutRequest
{
    int m_id = 0;
    std::wstring m_logoutUrl;
    std::wstring m_script; // run in the logout page once it has loaded; may be empty
};
