#pragma once
// CKyrUcRegistry: the launcher's small persistent preferences and counters in the registry, under
// the game's key that the settings record "Application registry path" names: the installer's tag
// under HKEY_LOCAL_MACHINE, everything else under HKEY_CURRENT_USER. Every operation reads the path
// from the environment's settings, opens the key, reads or writes one value and closes the key;
// nothing is cached. Getters never create the key and give their default when the key or value is
// missing; setters create the key when needed. No failure reaches the caller (the key wrapper logs
// it). With an empty key path (the hive's root) getters give their defaults and setters write
// nothing but one error line. Also decides the proxy mode of the web engine.
// No state; any thread, though the launcher calls it from the GUI thread.

#include <optional>
#include <string>

class CKyrUcRegistry
{
public:
    CKyrUcRegistry() = delete;

    // "auto" when a proxy variable (http_proxy, https_proxy, all_proxy, either case) is set and not
    // empty, else "none"; always set.
    static std::optional<std::string> GetProxyMode();
    static std::string GetAdvTag();

    static void SetFirstStart();
    static bool GetResolutionReset();
    static void SetResolutionReset();
    static int GetReleaseNotesVersion();
    static void SetReleaseNotesVersion(int version);
    static std::string GetLang();
    static void SetLang(std::string lang);
    static bool GetP2pEnabled();
    static void SetP2pEnabled(bool enabled);
    static bool GetP2pAllowIncomingConnections();
    static void SetP2pAllowIncomingConnections(bool allow);
    static int GetP2pListeningPort();
    static void SetP2pListeningPort(int port);
    static int GetTorrentRunCount();
    static void SetTorrentRunCount(int count);
    static int GetBlockerRunCount();
    static void SetBlockerRunCount(int count);
    static int GetSysSpecRunCount();
    static void SetSysSpecRunCount(int count);
    static int GetVideoRunCount();
    static void SetVideoRunCount(int count);
    static void ResetSaveLogin();
    // The remembered login; empty when there is none or the password cannot be unprotected (a blob
    // of another user, the two zero bytes that ClearSavedLogin leaves).
    static std::wstring GetSavedUserName();
    static std::wstring GetSavedPassword();
    static void ClearSavedLogin();

    static constexpr int DEFAULT_P2P_LISTENING_PORT = 39000;

private:
    static int GetInt(const char* name, int defaultValue);
    static void SetInt(const char* name, int value);
};
