#pragma once
// What the HTML renderers take from the launcher's environment: the launcher domain, the values of
// the request headers, the page load time-out, the system information the pages read, and the
// language texts of the edit menu. A program or test without the launcher's environment installs
// values of its own. GUI thread only.

#include <functional>
#include <string>

#include "KyrUc/Env/CKyrUcSysInfo.h"

struct SKyrUcHtmlEnv
{
    // The launcher site's URL without a trailing slash; header rules apply below it.
    std::wstring m_launcherDomain;
    // The values of "Http-Qel-System-Id" and "Http-Qel-Client-Id" (left out when empty).
    std::string m_machineId;
    std::string m_clientId;
    // Seconds a page may take to load ("Launcher page load timeout (s)"; 15 when absent or 0).
    int m_pageLoadTimeout = 15;
    // Collects the system information for a new view. Empty: the environment's record, collected on
    // its first use.
    std::function<CKyrUcSysInfo()> m_collectSysInfo;
};

// The installed values, else those of the launcher's environment (empty values without one).
SKyrUcHtmlEnv KyrUcHtmlEnv();
// The launcher's own pages are the documents of the launcher domain's origin (scheme, host and
// port; the domain's path is no boundary, as documents of one origin script each other anyway).
// Their origin, as the browser writes it ("http://launcher.test"); empty without a usable domain.
std::string KyrUcOwnOrigin(const SKyrUcHtmlEnv& env);
// The pattern of every address of that origin ("<origin>/*"): the requests that get the launcher's
// headers and the documents that get the saved login. Empty without a usable domain.
std::wstring KyrUcOwnPagesPattern(const SKyrUcHtmlEnv& env);
// Whether the address, as the web engine reports it, is one of the launcher's own pages (never
// without a launcher domain).
bool KyrUcIsOwnPage(const std::string& url);
// Installs values (borrowed until replaced; null goes back to the environment's).
void KyrUcSetHtmlEnv(const SKyrUcHtmlEnv* env);
// The system information a new view gets: m_collectSysInfo's when set, else the environment's record
// (collected on its first use).
CKyrUcSysInfo KyrUcHtmlSysInfo(const SKyrUcHtmlEnv& env);
