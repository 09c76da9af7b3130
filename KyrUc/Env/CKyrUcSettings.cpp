/*
 * Ties the launcher's record names to their numeric ids and hands that table to the base class's
 * file loader, so that callers can ask for a setting by enum value instead of by text.
 */
#include "KyrUc/Env/CKyrUcSettings.h"

namespace {

// The order must match ERecord, since an id is an index here: id 8,
// KYR_UCS_APPLICATION_REGISTRY_PATH, picks "Application registry path". A name left out shifts
// those after it and leaves a null pointer in the last slot; one too many does not compile.
const char* const kRecordNames[CKyrUcSettings::KYR_UCS_RECORD_COUNT] = {
    "Launcher domain",
    "Connection timeout (s)",
    "Checksum read buffer size",
    "Enable UPnP",
    "Game client path x86",
    "Game client path x64",
    "Game client parameters",
    "Game client force single instance",
    "Application registry path",
    "Title",
    "Launcher language file",
    "Launcher default",
    "Launcher trouble",
    "Launcher release notes",
    "Launcher login",
    "Launcher sysspec",
    "Launcher video",
    "Launcher news",
    "Launcher home",
    "Launcher forum",
    "Launcher beginners",
    "Launcher page load timeout (s)",
    "Launcher reconnect pause no answer (s)",
    "Launcher reconnect pause server error (s)",
    "Launcher video load timeout (s)",
    "Launcher torrent run count",
    "Launcher blocker run count",
    "Launcher sysspec run count",
    "Launcher video run count",
    "Min Resolution Width",
    "Min Resolution Height",
    "Default Sys Spec",
    "Default Full Screen",
    "Fast login mode",
    "Upload dumps",
    "Upload dumps - max num dumps",
    "Upload dumps - max num logs",
    "Upload dumps - max days old",
    "Upload dumps - max file size",
    "Upload dumps - max sum size",
    "Default language",
    "Region",
};

} // namespace

const char* const* CKyrUcSettings::GetRecordNames() { return kRecordNames; }

bool CKyrUcSettings::Load(const std::wstring& path)
{
    return LoadFile(path, kRecordNames, KYR_UCS_RECORD_COUNT, "record");
}
