#pragma once
// WebCoreConfig: how the web core is set up (proxy, user agent, cache and cookies, process model).
// Filled by the application before it builds the core; the core keeps a copy. A plain value.

#include <string>

#include "Platform/Web/KyrWebTypes.h"

namespace KyrWeb {

class WebCoreConfig
{
public:
    void setEnablePlugins(bool value) { m_enablePlugins = value; }
    // On: cache and cookies live in the per-user data folder and outlast the core; off: a private
    // folder is made for the core and removed with it.
    void setSaveCacheAndCookies(bool value) { m_saveCacheAndCookies = value; }
    // "host:port" or a full proxy URL; empty: direct connections.
    void setProxyServer(const std::string& value) { m_proxyServer = value; }
    void setUserAgentOverride(const std::string& value) { m_userAgent = value; }
    void setLogLevel(LogLevel value) { m_logLevel = value; }
    void setLocalePath(const std::wstring& value) { m_localePath = value; }
    // On: the launcher's own process starts and talks to the browser; off: the engine's child role
    // (ChildProcessMain) runs it.
    void setForceSingleProcess(bool value) { m_forceSingleProcess = value; }
    // "self": the launcher's program is its own child.
    void setChildProcessPath(const std::wstring& value) { m_childProcessPath = value; }
    // Bytes; 0 leaves the engine's default.
    void setMaxCacheSize(int value) { m_maxCacheSize = value; }
    // The data folder used when cache and cookies are saved; empty: the per-user default.
    void setUserDataPath(const std::wstring& value) { m_userDataPath = value; }

    bool enablePlugins() const { return m_enablePlugins; }
    bool saveCacheAndCookies() const { return m_saveCacheAndCookies; }
    const std::string& proxyServer() const { return m_proxyServer; }
    const std::string& userAgentOverride() const { return m_userAgent; }
    LogLevel logLevel() const { return m_logLevel; }
    const std::wstring& localePath() const { return m_localePath; }
    bool forceSingleProcess() const { return m_forceSingleProcess; }
    const std::wstring& childProcessPath() const { return m_childProcessPath; }
    int maxCacheSize() const { return m_maxCacheSize; }
    const std::wstring& userDataPath() const { return m_userDataPath; }

private:
    bool m_enablePlugins = false;
    bool m_saveCacheAndCookies = false;
    std::string m_proxyServer;
    std::string m_userAgent;
    LogLevel m_logLevel = LOG_NORMAL;
    std::wstring m_localePath;
    bool m_forceSingleProcess = false;
    std::wstring m_childProcessPath;
    int m_maxCacheSize = 0;
    std::wstring m_userDataPath;
};

} // namespace KyrWeb
