/*
 * Keeps the user's resolution, full-screen flag, quality level and peer-to-peer choices in step
 * between memory, the profile's attributes file and the registry. Load comes first: it takes the
 * values from the file or from defaults and ends with Save, which writes them back. Until
 * AllowFolderWrites is called, work in the root folder is only noted in the three "waits" flags,
 * and that call then carries it out. Registry writes do not wait.
 */
#include "KyrUc/Env/CKyrUcOptions.h"

#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrScreen.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrSettings.h"

namespace {

// Indexed by attribute id, so the order must follow the KYR_ATTR ids. Save writes the quality
// level to each entry from KYR_ATTR_FIRST_SYS_SPEC_PART to the end, so a name that is no part of
// the quality must not be added there.
const char* const kAttributeNames[CKyrUcOptions::KYR_ATTR_COUNT] = {
    "r_Width",
    "r_Height",
    "sys_spec",
    "r_Fullscreen",
    "kyr_sys_spec_custom",
    "sys_spec_gameEffects",
    "sys_spec_objectDetail",
    "sys_spec_particles",
    "sys_spec_quality",
    "sys_spec_shading",
    "sys_spec_volumetricEffects",
    "sys_spec_water",
    "sys_spec_motionBlur",
    "sys_spec_shadows",
    "sys_spec_texture",
    "sys_spec_physics",
    "sys_spec_postProcessing",
};

std::string SettingsValue(int id)
{
    IKyrEnv* env = KyrEnv();
    IKyrSettings* settings = env != nullptr ? env->GetSettings() : nullptr;
    return settings != nullptr ? settings->GetValue(id) : std::string();
}

} // namespace

const char* const* CKyrUcOptions::GetAttributeNames() { return kAttributeNames; }

bool CKyrUcOptions::XmlSettings::Load(const std::wstring& path)
{
    return LoadFile(path, kAttributeNames, KYR_ATTR_COUNT, "Attr");
}

// Writes a temporary file beside the target and moves it into place only when complete, so a
// failed save leaves the previous file as it was.
bool CKyrUcOptions::XmlSettings::SaveSafely(const std::wstring& path)
{
    IKyrFileSystem& fs = KyrFileSystem();
    const std::wstring temporary = path + L".tmp";
    // A link planted under the temporary name is removed first; otherwise the save could write to
    // the link's target.
    bool saved = CKyrFile::RemoveLink(temporary) && SaveFile(temporary);
    if (saved) {
        // Opened again only to flush the contents to disk before the move; without that, a crash
        // could leave the new name on incomplete data.
        HANDLE file = fs.OpenFile(temporary, GENERIC_WRITE, false, 0);
        saved = file != INVALID_HANDLE_VALUE;
        if (saved) {
            saved = fs.FlushFile(file);
            // CloseFile stands first in the condition so that the handle is closed even when the
            // flush failed.
            saved = fs.CloseFile(file) && saved;
        }
    }
    if (saved && fs.MoveFile(temporary, path))
        return true;
    // Read before logging and deleting, since either may change the last error.
    DWORD error = KyrGetLastError();
    KYR_LOG(KYR_LOG_ERROR, "Failed to save '%ls': %d", path.c_str(), static_cast<int>(error));
    (void)fs.DeleteFile(temporary);
    return false;
}

std::wstring CKyrUcOptions::RootFolder() const
{
    IKyrEnv* env = KyrEnv();
    const wchar_t* root = env != nullptr ? env->GetRootFolder() : nullptr;
    return root != nullptr ? std::wstring(root) : std::wstring();
}

std::wstring CKyrUcOptions::GetProfileFolder() const { return RootFolder() + L"\\USER\\Profiles\\default"; }

std::wstring CKyrUcOptions::GetAttributesPath()
{
    // Built once and then kept, so the root folder must be known before the first call.
    if (m_attributesPath.empty())
        m_attributesPath = GetProfileFolder() + L"\\attributes.xml";
    return m_attributesPath;
}

int CKyrUcOptions::GetDefaultSysSpec()
{
    // Brings the setting into the range 1 to 5: 0 or -2 gives 3, the middle level, while 7 gives
    // 5.
    int spec = CKyrStrConversion::Atoi(SettingsValue(CKyrUcSettings::KYR_UCS_DEFAULT_SYS_SPEC));
    if (spec < 1)
        return 3;
    return spec > 5 ? 5 : spec;
}

void CKyrUcOptions::CreateProfileFile(const std::wstring& path, const char* rootName, const char* attribute,
                                      const char* value)
{
    // An existing file is left alone, so the user's own profile and key bindings are not
    // overwritten.
    if (CKyrFile::Exists(path))
        return;
    XmlSettings file;
    CKyrSmartPtr<IKyrXmlDocument> document = file.GetXmlDocument();
    document->SetRootName(rootName);
    if (attribute != nullptr)
        document->SetRootAttribute(attribute, value);
    (void)file.SaveSafely(path);
}

int CKyrUcOptions::FileValue(int id) { return CKyrStrConversion::Atoi(m_attributes.GetValue(id)); }

void CKyrUcOptions::PrepareProfile(bool firstRun)
{
    const std::wstring attributesPath = GetAttributesPath();
    const std::wstring profile = GetProfileFolder();
    // The profile's folders and files are made real: a link planted in place of one of them is
    // removed rather than followed (below the protected root folder the file layer would refuse it).
    (void)CKyrDirectory::CreateReal(RootFolder(), profile);
    // These flags make a file that was a link be created anew on a later run too. The attributes
    // file needs none, because Load already counts a link there as a first run.
    bool profileWasLink = false;
    bool actionMapsWasLink = false;
    (void)CKyrFile::RemoveLink(attributesPath);
    (void)CKyrFile::RemoveLink(profile + L"\\profile.xml", &profileWasLink);
    (void)CKyrFile::RemoveLink(profile + L"\\actionmaps.xml", &actionMapsWasLink);
    if (firstRun && !CKyrFile::Exists(attributesPath))
        (void)m_attributes.SaveSafely(attributesPath);
    if (firstRun || profileWasLink)
        CreateProfileFile(profile + L"\\profile.xml", "Profile", "Name", "default");
    if (firstRun || actionMapsWasLink)
        CreateProfileFile(profile + L"\\actionmaps.xml", "ActionMaps", nullptr, nullptr);
}

void CKyrUcOptions::AllowFolderWrites()
{
    // Set before the waiting work, because EraseUserShaders checks it and would otherwise only
    // note the erase again. The profile comes before the save, which needs its folder to exist.
    m_folderWrites = true;
    if (m_profileWaits)
        PrepareProfile(m_firstRun);
    if (m_saveWaits)
        (void)m_attributes.SaveSafely(GetAttributesPath());
    if (m_eraseWaits)
        EraseUserShaders();
    // Cleared so that a second call does not repeat the work.
    m_profileWaits = m_saveWaits = m_eraseWaits = false;
}

void CKyrUcOptions::Load()
{
    const std::wstring attributesPath = GetAttributesPath();
    // A link in the file's place is no file (it is removed before the profile is written).
    bool exists = false;
    DWORD attributes = 0;
    // Attributes that cannot be read count as a first run as well, just like a missing file.
    m_firstRun = !(CKyrFile::GetAttributes(attributesPath, exists, &attributes) && exists &&
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
    if (m_firstRun) {
        CKyrSmartPtr<IKyrXmlDocument> document = m_attributes.GetXmlDocument();
        document->SetRootName("Attributes");
        document->SetRootAttribute("Version", "8");
    }
    if (m_folderWrites)
        PrepareProfile(m_firstRun);
    else
        m_profileWaits = true;
    // A first run that may not write yet has nothing to read: its defaults are in memory.
    const bool fileWaits = m_firstRun && !m_folderWrites;
    // Loading would have supplied the names; without it they are set here, because Save stores its
    // values by id.
    if (fileWaits)
        m_attributes.SetRecordNames(kAttributeNames, KYR_ATTR_COUNT, "Attr");
    bool loaded = !fileWaits && m_attributes.Load(attributesPath);

    int defaultSpec = GetDefaultSysSpec();
    bool defaultFullScreen = CKyrStrConversion::Atoi(SettingsValue(CKyrUcSettings::KYR_UCS_DEFAULT_FULL_SCREEN)) != 0;
    // Start from the members' values, so that there is a size to use if the screen's cannot be
    // read.
    int screenWidth = m_width;
    int screenHeight = m_height;
    (void)KyrGetPrimaryScreenSize(screenWidth, screenHeight);

    // The registry flag decides the source. Unset, the defaults and the screen size apply, even if
    // a file was loaded; set, the file's values apply, and without a loaded file the members keep
    // theirs. Save sets the flag, so later loads follow the file.
    bool resolutionReset = CKyrUcRegistry::GetResolutionReset();
    if (loaded && resolutionReset) {
        KYR_LOG(KYR_LOG_LINE, "User settings opened, try to read");
        bool widthPresent = m_attributes.GetValuesCount(KYR_ATTR_WIDTH) > 0;
        bool heightPresent = m_attributes.GetValuesCount(KYR_ATTR_HEIGHT) > 0;
        if (widthPresent)
            m_width = FileValue(KYR_ATTR_WIDTH);
        if (heightPresent)
            m_height = FileValue(KYR_ATTR_HEIGHT);
        if (widthPresent && heightPresent)
            KYR_LOG(KYR_LOG_LINE, "User settings read, resolution reset to %dx%d", m_width, m_height);
        else
            KYR_LOG(KYR_LOG_LINE, "Partial user resolution settings found, resolution reset to %dx%d", m_width,
                    m_height);
        // Taking the file's quality is no change of quality: the cache stays.
        if (m_attributes.GetValuesCount(KYR_ATTR_SYS_SPEC) > 0)
            m_sysSpec = FileValue(KYR_ATTR_SYS_SPEC);
        if (m_attributes.GetValuesCount(KYR_ATTR_FULLSCREEN) > 0)
            m_fullScreen = FileValue(KYR_ATTR_FULLSCREEN) != 0;
    } else if (!resolutionReset) {
        m_sysSpec = defaultSpec;
        m_fullScreen = defaultFullScreen;
        m_width = screenWidth;
        m_height = screenHeight;
        KYR_LOG(KYR_LOG_LINE, "Resolution has not been reset yet, reset to %dx%d", m_width, m_height);
    }
    // Catches an unusable level from the file, such as 0 or 9. Assigned directly, not through
    // SetSysSpec, so no shaders are erased.
    if (m_sysSpec < 1 || m_sysSpec > 5)
        m_sysSpec = defaultSpec;

    // Must be read before Save, which writes these three members back to the registry and would
    // replace the user's choices with their initial values.
    m_p2pEnabled = CKyrUcRegistry::GetP2pEnabled();
    m_p2pAllowIncoming = CKyrUcRegistry::GetP2pAllowIncomingConnections();
    m_p2pPort = CKyrUcRegistry::GetP2pListeningPort();

    Save();

    // A stored non-zero value asks for one erase; it is reset to 0 so that the next start does not
    // repeat it.
    CKyrVariant<int> changed = KyrReadGameHistoryValue("SysSpecChanged");
    if (!changed.IsNull() && changed.GetStored() != 0) {
        KyrWriteGameHistoryValue("SysSpecChanged", 0);
        EraseUserShaders();
    }
}

void CKyrUcOptions::Save()
{
    m_attributes.SetValue(KYR_ATTR_WIDTH, CKyrStrConversion::Itoa(m_width));
    m_attributes.SetValue(KYR_ATTR_HEIGHT, CKyrStrConversion::Itoa(m_height));
    m_attributes.SetValue(KYR_ATTR_FULLSCREEN, m_fullScreen ? "1" : "0");

    // The parts are overwritten only when the level differs from the file's, or from the default
    // where the file has none. With 3 in the file and 5 chosen, the level and each part become 5
    // and the custom mark 0; with 3 chosen, parts the user tuned singly stay.
    int fileSpec = GetDefaultSysSpec();
    if (m_attributes.GetValuesCount(KYR_ATTR_SYS_SPEC) > 0)
        fileSpec = FileValue(KYR_ATTR_SYS_SPEC);
    if (fileSpec != m_sysSpec) {
        std::string spec = CKyrStrConversion::Itoa(m_sysSpec);
        m_attributes.SetValue(KYR_ATTR_SYS_SPEC, spec);
        m_attributes.SetValue(KYR_ATTR_SYS_SPEC_CUSTOM, "0");
        for (int id = KYR_ATTR_FIRST_SYS_SPEC_PART; id < KYR_ATTR_COUNT; ++id)
            m_attributes.SetValue(id, spec);
    }
    // Nothing is lost by waiting: the values are already in m_attributes, and the later save
    // writes whatever it holds by then.
    if (m_folderWrites)
        (void)m_attributes.SaveSafely(GetAttributesPath());
    else
        m_saveWaits = true;

    CKyrUcRegistry::SetResolutionReset();
    CKyrUcRegistry::SetP2pEnabled(m_p2pEnabled);
    CKyrUcRegistry::SetP2pAllowIncomingConnections(m_p2pAllowIncoming);
    CKyrUcRegistry::SetP2pListeningPort(m_p2pPort);
}

void CKyrUcOptions::SetSysSpec(int spec)
{
    // Choosing the same level again must not cost the user the shader cache. A new level reaches
    // the file and the registry only with the next Save.
    if (spec == m_sysSpec)
        return;
    m_sysSpec = spec;
    EraseUserShaders();
}

void CKyrUcOptions::EraseUserShaders()
{
    // One erase is enough for this object's lifetime. The mark is set only after the deletion has
    // been tried, so an erase that is still waiting does not count as done.
    if (m_shadersErased)
        return;
    if (!m_folderWrites) {
        m_eraseWaits = true;
        return;
    }
    std::wstring path = RootFolder() + L"\\" + L"User\\Shaders";
    KYR_LOG(KYR_LOG_LINE, "Erasing shaders");
    (void)CKyrDirectory::Delete(path, true, true, true);
    m_shadersErased = true;
}

void CKyrUcOptions::GetResolutionText(std::wstring& out) const
{
    // A width of 1920 and a height of 1080 give "1920x1080".
    out = CKyrStrConversion::Itow(m_width) + L"x" + CKyrStrConversion::Itow(m_height);
}
