#pragma once
// CKyrUcSettings: the launcher's settings file (start.xml beside the program): an XML settings
// object loaded with the launcher's table of record names and the record tag "record". Code asks
// for a record by its id, the position of its name in the table (KYR_UCS_... below). The file also
// holds the sections "languages" (the offered languages) and "barriers" (the blocker list).
// Owned by the environment; any thread may read it (the settings object locks itself).

#include <string>

#include "Utils/CKyrXmlSettings.h"

class CKyrUcSettings : public CKyrXmlSettings
{
public:
    enum ERecord : int {
        KYR_UCS_LAUNCHER_DOMAIN = 0,
        KYR_UCS_CONNECTION_TIMEOUT = 1,
        KYR_UCS_CHECKSUM_READ_BUFFER_SIZE = 2,
        KYR_UCS_ENABLE_UPNP = 3,
        KYR_UCS_GAME_CLIENT_PATH_X86 = 4,
        KYR_UCS_GAME_CLIENT_PATH_X64 = 5,
        KYR_UCS_GAME_CLIENT_PARAMETERS = 6,
        KYR_UCS_GAME_CLIENT_FORCE_SINGLE_INSTANCE = 7,
        KYR_UCS_APPLICATION_REGISTRY_PATH = 8,
        KYR_UCS_TITLE = 9,
        KYR_UCS_LAUNCHER_LANGUAGE_FILE = 10,
        KYR_UCS_LAUNCHER_DEFAULT = 11,
        KYR_UCS_LAUNCHER_TROUBLE = 12,
        KYR_UCS_LAUNCHER_RELEASE_NOTES = 13,
        KYR_UCS_LAUNCHER_LOGIN = 14,
        KYR_UCS_LAUNCHER_SYSSPEC = 15,
        KYR_UCS_LAUNCHER_VIDEO = 16,
        KYR_UCS_LAUNCHER_NEWS = 17,
        KYR_UCS_LAUNCHER_HOME = 18,
        KYR_UCS_LAUNCHER_FORUM = 19,
        KYR_UCS_LAUNCHER_BEGINNERS = 20,
        KYR_UCS_PAGE_LOAD_TIMEOUT = 21,
        KYR_UCS_RECONNECT_PAUSE_NO_ANSWER = 22,
        KYR_UCS_RECONNECT_PAUSE_SERVER_ERROR = 23,
        KYR_UCS_VIDEO_LOAD_TIMEOUT = 24,
        KYR_UCS_TORRENT_RUN_COUNT = 25,
        KYR_UCS_BLOCKER_RUN_COUNT = 26,
        KYR_UCS_SYSSPEC_RUN_COUNT = 27,
        KYR_UCS_VIDEO_RUN_COUNT = 28,
        KYR_UCS_MIN_RESOLUTION_WIDTH = 29,
        KYR_UCS_MIN_RESOLUTION_HEIGHT = 30,
        KYR_UCS_DEFAULT_SYS_SPEC = 31,
        KYR_UCS_DEFAULT_FULL_SCREEN = 32,
        KYR_UCS_FAST_LOGIN_MODE = 33,
        KYR_UCS_UPLOAD_DUMPS = 34,
        KYR_UCS_UPLOAD_DUMPS_MAX_DUMPS = 35,
        KYR_UCS_UPLOAD_DUMPS_MAX_LOGS = 36,
        KYR_UCS_UPLOAD_DUMPS_MAX_DAYS_OLD = 37,
        KYR_UCS_UPLOAD_DUMPS_MAX_FILE_SIZE = 38,
        KYR_UCS_UPLOAD_DUMPS_MAX_SUM_SIZE = 39,
        KYR_UCS_DEFAULT_LANGUAGE = 40,
        KYR_UCS_REGION = 41,
        KYR_UCS_RECORD_COUNT = 42,
    };

    // The record names, indexed by ERecord.
    static const char* const* GetRecordNames();

    // Reads the file with the launcher's names and record tag; false (logged) when it is missing
    // or cannot be read.
    bool Load(const std::wstring& path);
};
