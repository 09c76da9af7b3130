#pragma once
// CKyrUcOptions: the player's display and network choices, kept in step with the game's profile
// files. The game reads its console variables from "attributes.xml" in the profile folder (root
// folder + "\USER\Profiles\default"); the launcher reads and rewrites the resolution, full-screen
// and quality variables there. The three peer-to-peer choices live in the registry. The game's
// compiled-shader cache (root folder + "\User\Shaders") is erased, at most once per process, when
// the quality changes or the game reports a changed quality.
//
// The root folder is the environment's. Owned by the environment, loaded once during its
// initialisation; the options dialog and the dialog logic read and write the fields directly. The
// environment loads them before the run may write in the install folder (before it holds the
// folder's lock): until AllowFolderWrites, what would be written there (the profile's folders and
// files, the attributes, the erased cache) waits, and is done then.
// GUI thread only.

#include <string>

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrXmlSettings.h"

class CKyrUcOptions : public CKyrRefTarget
{
public:
    // A profile file of the game: records "Attr" with "name" and "value" under one root element.
    class XmlSettings : public CKyrXmlSettings
    {
    public:
        // Loads with the 17 variable names and the record tag "Attr".
        bool Load(const std::wstring& path);
        // Writes the file whole or not at all: a temporary file beside it, flushed to disk, then
        // renamed over it. False (logged) when any step fails; the old file then stays as it was.
        bool SaveSafely(const std::wstring& path);
    };

    enum EAttribute : int {
        KYR_ATTR_WIDTH = 0,
        KYR_ATTR_HEIGHT = 1,
        KYR_ATTR_SYS_SPEC = 2,
        KYR_ATTR_FULLSCREEN = 3,
        KYR_ATTR_SYS_SPEC_CUSTOM = 4,
        KYR_ATTR_FIRST_SYS_SPEC_PART = 5, // ids 5 to 16: "sys_spec_..." of each area
        KYR_ATTR_COUNT = 17,
    };
    static const char* const* GetAttributeNames();

    CKyrUcOptions() = default;

    // Creates the default profile on a first run, reads the attributes file, the registry and the
    // screen, applies defaults and limits, saves, and erases the shader cache when the game marked
    // its quality as changed.
    void Load();
    // Writes resolution, full screen and (when it differs from the file's) the quality into the
    // attributes file, and the peer-to-peer values and the resolution mark into the registry.
    void Save();
    // A different quality is stored and the shader cache erased; an equal one changes nothing.
    void SetSysSpec(int spec);
    void EraseUserShaders();
    // "1280x1024".
    void GetResolutionText(std::wstring& out) const;
    // The settings record "Default Sys Spec": below 1 gives 3, above 5 gives 5.
    static int GetDefaultSysSpec();

    // From now on nothing is written in the install folder until AllowFolderWrites, which writes
    // what waited.
    void HoldFolderWrites() { m_folderWrites = false; }
    void AllowFolderWrites();

    std::wstring GetProfileFolder() const;
    std::wstring GetAttributesPath();

    XmlSettings m_attributes;
    int m_width = 1280;
    int m_height = 1024;
    int m_sysSpec = 3;
    bool m_fullScreen = false;
    bool m_p2pEnabled = true;
    bool m_p2pAllowIncoming = true;
    int m_p2pPort = 0;
    bool m_shadersErased = false;

private:
    // Writes a profile file holding only its root element, unless the file exists: a file the
    // game wrote (its key bindings, its profile) is never rewritten.
    static void CreateProfileFile(const std::wstring& path, const char* rootName, const char* attribute,
                                  const char* value);
    std::wstring RootFolder() const;
    int FileValue(int id);
    // Makes the profile's folders and its files real (a link in the place of one removed rather
    // than followed) and writes the files a first run lacks; firstRun: the attributes file was
    // missing.
    void PrepareProfile(bool firstRun);

    std::wstring m_attributesPath; // built on first use
    // Whether the install folder may be written now, and what waits until it may.
    bool m_folderWrites = true;
    bool m_profileWaits = false;
    bool m_firstRun = false;
    bool m_saveWaits = false;
    bool m_eraseWaits = false;
};
