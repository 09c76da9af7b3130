/*
 * Builds the launcher process's environment: install folder, log, role, settings, language,
 * options and page addresses, and later the Steam client. The constructor only creates the parts
 * and starts the clock; Init hands the program path and command line to InitFor, which fills the
 * members in an order where later steps read what earlier ones set. The file log is created
 * without a place: SettleInFolder tries LogBackups in the install folder and falls back to the
 * user's state folder, while SettleOutside goes straight to the latter. CreateSteamApi reads the
 * root folder and so must follow InitFor.
 */
#include "KyrUc/Env/CKyrUcEnv.h"

#include <cstdlib>
#include <limits>

#include "KyrUc/Env/CKyrUcAdvLog.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Env/KyrUcPcKey.h"
#include "KyrUc/Env/KyrUcRecordValues.h"
#include "KyrUc/Env/KyrUcWebEngine.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/CKyrFolderTrust.h"
#include "Platform/CKyrOwnedProgram.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrLibrary.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLocale.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrSecurity.h"
#include "Utils/CKyrCryptRandom.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrFileLogOutput.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

// The operator's account pages; the settings record "Launcher domain" overrides it.
const wchar_t kBuiltInLauncherDomain[] = L"https://account.orvane-studio.com/kyrpersonal";

// Factor by which GetAppTime runs faster or slower than the real clock; 1.0 when the variable is
// unset or empty.
double ClockScale()
{
    const char* value = getenv("KYR_UC_CLOCK_SCALE");
    if (value == nullptr || *value == '\0')
        return 1.0;
    char* end = nullptr;
    const double scale = strtod(value, &end);
    // The whole text must be a number above 0 and up to 1000: "2.5" gives 2.5, while "2x", "0",
    // "-1" and "1001" give 1.0. A NaN fails the comparisons and gives 1.0 too.
    return end != value && *end == '\0' && scale > 0.0 && scale <= 1000.0 ? scale : 1.0;
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The record's text, or the default when it is empty.
std::wstring Or(const std::wstring& text, const wchar_t* defaultText) { return text.empty() ? defaultText : text; }

} // namespace

// The start time taken here is the zero point of GetAppTime, and the clock scale is read once, so
// a later change of the variable has no effect. The log has no outputs until InitFor adds them.
CKyrUcEnv::CKyrUcEnv()
    : m_lockMon(new CKyrMtLockMonChecker()), m_settings(new CKyrUcSettings()), m_log(new CKyrNetLog()),
      m_startTime(KyrMonotonicSeconds()), m_clockScale(ClockScale()), m_options(new CKyrUcOptions()),
      m_lang(new CKyrUcLang()), m_netContainer(new CKyrUcNetContainer())
{
    KyrUcGeneratePcKey(m_pcKey);
    KyrSetUserLocale();
}

CKyrUcEnv::~CKyrUcEnv() = default;

void CKyrUcEnv::SetMainDialog(IKyrUcDialog* dialog) { CKyrUcNetEvent::SetMainDialog(dialog); }

// Takes the event over: it is gone for the caller whatever the result, so a failed post cannot be
// repeated with the same object.
bool CKyrUcEnv::PostToMainDialog(std::unique_ptr<CKyrUcNetEvent> event)
{
    return CKyrUcNetEvent::PostToDialog(std::move(event));
}

// Returns null, after logging, when the process environment is absent or of another type; the
// assertion text does not stop the program, so callers must expect null.
CKyrUcEnv* CKyrUcEnv::GetUcEnv()
{
    CKyrUcEnv* env = dynamic_cast<CKyrUcEnv*>(KyrEnv());
    if (env == nullptr)
        KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", "env != NULL");
    return env;
}

double CKyrUcEnv::GetAppTime()
{
    // Scaled seconds since construction: 3 real seconds at scale 10 give 30. The result is never
    // below zero.
    double elapsed = (KyrMonotonicSeconds() - m_startTime) * m_clockScale;
    return elapsed > 0 ? elapsed : 0.0;
}

int CKyrUcEnv::Init()
{
    std::wstring commandLine;
    // Without a readable command line the program's own path stands in for it.
    if (!KyrGetCommandLineW(commandLine))
        commandLine = CKyrMtProcess::GetModuleNameW();
    return InitFor(CKyrMtProcess::GetModuleNameW(), commandLine);
}

// Everything is derived from the two arguments, not from the process, except the root folder. The
// steps depend on their order: the settings supply the paths, the language file's path comes from
// them, and ChooseLanguage needs both the loaded languages and the default.
int CKyrUcEnv::InitFor(const std::wstring& programPath, const std::wstring& commandLine)
{
    size_t slash = programPath.find_last_of(L"/\\");
    // For "/opt/kyr/Launcher.exe" the folder is "/opt/kyr/" and the base name "Launcher", which
    // names Launcher.log and Launcher.xml. A path without a separator gives the folder "." and a
    // name without a dot is kept whole.
    std::wstring programFolder = slash == std::wstring::npos ? std::wstring(L".") : programPath.substr(0, slash + 1);
    std::wstring baseName = programPath.substr(slash == std::wstring::npos ? 0 : slash + 1);
    baseName = baseName.substr(0, baseName.find_last_of(L'.'));

    (void)CKyrMtProcess::SetCurrentDir(programFolder);
    m_rootFolder = CKyrMtProcess::GetCurrentDir();
    // Paths are built by appending text that starts with its own separator, so trailing ones are
    // dropped here. At least one character stays, which keeps a root of "/" intact.
    while (m_rootFolder.size() > 1 && IsSeparator(m_rootFolder.back()))
        m_rootFolder.pop_back();
    m_rootProtection.Protect(m_rootFolder);

    // Must be known before the outputs are added: a renderer child gets no file log. m_fileLog
    // then stays null, and SettleInFolder and SettleOutside return at once on that.
    bool rendererChild = KyrUcWebIsChildProcess(commandLine);
    if (!rendererChild) {
        // Compression off: the pieces a long run rotates out stay plain "*.log" files in LogBackups,
        // which the next run's upload treats as any other log; the output keeps the run within its limit.
        // It has no place until the run knows whether it may write in the install folder.
        m_fileLog = new CKyrFileLogOutput(baseName + L".log", CKyrFileLogOutput::KYR_FILELOG_TIMESTAMPED, false);
        m_log->AddOutput(m_fileLog.Get());
    }
    m_log->AddOutput(new CKyrUcAdvLog());
    m_random = new CKyrCryptRandom();
    KYR_LOG(KYR_LOG_LINE, "[MAIN] Initializing Update Client's environment...");

    CKyrUpdCmdLineParser parser(commandLine);
    // A renderer child stops here with success: its settings, pages, language and options are not
    // loaded.
    if (rendererChild) {
        m_role = ROLE_RENDERER;
        return INIT_OK;
    }
    parser.ParseCommandLine();
    m_oldPid = parser.GetPid();
    // A process id on the command line is what makes this run the updater; 0 means the master.
    m_role = m_oldPid != 0 ? ROLE_UPDATER : ROLE_MASTER;

    std::wstring settingsFile = parser.GetSettingsFile().empty() ? baseName + L".xml" : parser.GetSettingsFile();
    if (!m_settings->Load(m_rootFolder + L"/" + settingsFile))
        return INIT_SETTINGS_FAILED;
    KYR_LOG(KYR_LOG_LINE, "[MAIN] Update Update's settings were initialized.");
    // Router nodes and accounts go to the logging database when the settings switch it on.
    (void)m_log->StartDbLogging();

    (void)CKyrStrConversion::TryAtob(m_settings->GetValue(CKyrUcSettings::KYR_UCS_FAST_LOGIN_MODE), m_fastLoginMode);
    (void)CKyrStrConversion::TryAtob(m_settings->GetValue(CKyrUcSettings::KYR_UCS_GAME_CLIENT_FORCE_SINGLE_INSTANCE),
                                     m_forceSingleInstance);
    m_advTag = CKyrUcRegistry::GetAdvTag();
    ReadPagesAndPaths();
    m_title = Or(m_settings->GetValueW(CKyrUcSettings::KYR_UCS_TITLE), L"Orvane");
    m_profileFolder = m_rootFolder + L"\\USER\\Profiles\\default";
    ReadCounts();

    if (!m_lang->Load(m_langFilePath, *m_settings))
        return INIT_LANGUAGE_FAILED;
    // The settings' default wins; without one, the language that is current right after loading is
    // used. ChooseLanguage reads this value, so it has to be set before that call.
    m_defaultLanguage = m_settings->GetValue(CKyrUcSettings::KYR_UCS_DEFAULT_LANGUAGE);
    if (m_defaultLanguage.empty())
        m_defaultLanguage = m_lang->GetCurrentLanguage().m_code;
    m_region = m_settings->GetValue(CKyrUcSettings::KYR_UCS_REGION);
    if (m_region.empty())
        m_region = "com";

    // Must come before Load, so that the options write nothing in the install folder until
    // SettleInFolder allows it.
    m_options->HoldFolderWrites();
    m_options->Load();
    LoadBlockers(*m_settings, m_blockers);
    m_sysInfo.m_qualitySpec = m_options->m_sysSpec;
    m_options->GetResolutionText(m_sysInfo.m_lastResolution);
    ChooseLanguage();
    KYR_LOG(KYR_LOG_LINE, "[MAIN] Updater Client's environment were initialized.");
    return INIT_OK;
}

// For the run that may write in the install folder. Returns an empty text when the log is placed
// there or the run has no file log, else the warning that was logged, for the caller to show.
std::string CKyrUcEnv::SettleInFolder()
{
    m_options->AllowFolderWrites();
    if (!m_fileLog)
        return std::string();
    const std::wstring folder = m_rootFolder + L"\\LogBackups";
    bool placed = false;
    std::string cause = LogBackupsOfAnotherUser();
    if (cause.empty()) {
        // Placing under the outputs' lock keeps other threads from writing to the log while its
        // file changes. The error is described right after the failed call, before another call
        // can overwrite it. A log already placed is left where it is.
        m_log->WithOutputsLocked([&] {
            placed = m_fileLog->IsPlaced() || m_fileLog->Place(m_rootFolder, L"LogBackups");
            if (!placed)
                cause = KyrDescribeLastError();
        });
    }
    if (placed) {
        m_logFilePath = m_fileLog->GetPath();
        return std::string();
    }
    std::string words = "Warning: this run's log cannot be kept in " + KyrNativePath(folder) + " (" + cause + "); ";
    std::string why;
    if (PlaceLogOutside(why)) {
        words += "it is kept in " + KyrNativePath(m_logFilePath) + ".";
    } else {
        words += "it cannot be kept in the user's own folder either (" + why + "), so this run keeps no log.";
        // Keeps a later SettleOutside from trying again and repeating the warning.
        m_saidNoLog = true;
    }
    KYR_LOG(KYR_LOG_WARNING, "%s", words.c_str());
    return words;
}

// An empty result means no objection to using LogBackups. Otherwise the text is the cause that
// SettleInFolder puts in brackets in its warning, so it is a clause without a capital or a full
// stop.
std::string CKyrUcEnv::LogBackupsOfAnotherUser() const
{
    const std::string root = KyrNativePath(m_rootFolder);
    bool exists = false;
    DWORD attributes = 0;
    // A link or a file there is replaced by the folder (CKyrDirectory::CreateReal); one that cannot
    // be looked at fails the log's own open, with its cause.
    if (!CKyrFile::GetAttributes(m_rootFolder + L"\\LogBackups", exists, &attributes) || !exists ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY)
        return std::string();
    // One that a sharer's launcher made with the sharing's rights is every sharer's; one that anyone
    // else owns or may write counts for nothing, as another user's KyrTools does.
    SKyrFolderSharing sharing;
    std::string entry;
    SKyrOutsider outsider;
    // A finding counts only when it names both an outsider and an entry.
    if (!KyrFindOutsiderBelow(root, "LogBackups", true, sharing, entry, outsider) || !outsider || entry.empty())
        return std::string();
    return outsider.m_kind == SKyrOutsider::OWNER
               ? "it is " + outsider.Who() + "'s folder, whom the install folder is not shared with and who may open "
                 "what is made there to anyone"
               : outsider.Words() + ", not only those the install folder is shared with";
}

std::string CKyrUcEnv::SettleOutside()
{
    // Nothing is left to do for a renderer child, for a log that already has its place, or when
    // the run has already said that it keeps none. Repeated calls therefore add no second warning.
    if (!m_fileLog || m_fileLog->IsPlaced() || m_saidNoLog)
        return std::string();
    std::string why;
    if (PlaceLogOutside(why)) {
        KYR_LOG(KYR_LOG_LINE, "This run does not hold the install folder's lock: its log is kept in %s",
                KyrNativePath(m_logFilePath).c_str());
        return std::string();
    }
    m_saidNoLog = true;
    const std::string words = "Warning: this run keeps no log: without the install folder's lock it writes nothing "
                              "there, and its log cannot be kept in the user's own folder either (" +
                              why + ").";
    KYR_LOG(KYR_LOG_WARNING, "%s", words.c_str());
    return words;
}

// Needs a file log, which both callers check first. Fills why only on failure, and on success sets
// the path before trimming, since TrimStateLogs passes it on.
bool CKyrUcEnv::PlaceLogOutside(std::string& why)
{
    // The user's state folder, not the runtime folder, which the end of the login may empty.
    const std::string state = KyrStateDir();
    if (state.empty()) {
        why = KyrStateDirProblem();
        return false;
    }
    bool placed = false;
    m_log->WithOutputsLocked([&] {
        placed = m_fileLog->Place(CKyrStrConversion::Utf8ToWide(state), L"logs");
        if (!placed)
            why = "its log file cannot be opened in " + state + "/logs: " + KyrDescribeLastError();
    });
    if (!placed)
        return false;
    m_logFilePath = m_fileLog->GetPath();
    TrimStateLogs();
    return true;
}

void CKyrUcEnv::TrimStateLogs()
{
    // No upload takes these: every run that keeps its log here keeps the folder within LogBackups'
    // limits, or the built-in ones where the settings set none that keep anything within bounds.
    CKyrUpdClientDumps::SLimits limits = m_uploadLimits;
    // One limit at zero or below replaces the whole set: 10 logs with a file size of 0 become
    // STATE_LOGS_KEPT logs of at most the rotation size. The sum is then left at the largest int,
    // so the count and the file size do the bounding.
    if (limits.m_maxNumLogs <= 0 || limits.m_maxFileSize <= 0 || limits.m_maxSumSize <= 0) {
        limits = CKyrUpdClientDumps::SLimits();
        limits.m_maxNumLogs = STATE_LOGS_KEPT;
        limits.m_maxFileSize = static_cast<int>(CKyrFileLogOutput::KYR_FILELOG_ROTATION_SIZE);
        limits.m_maxSumSize = std::numeric_limits<int>::max();
    }
    // A log that another run of this user still writes stays, whatever its size or age.
    CKyrUpdClientDumps::TrimLogs(m_fileLog->GetBackupFolder(), m_logFilePath, limits, [](const std::wstring& name) {
        // A writer of 0 means the name tells of no process, so such a log gets no protection;
        // otherwise it is kept while that process runs.
        const uint32_t writer = CKyrFileLogOutput::WriterOf(name);
        return writer != 0 && CKyrMtProcess(writer, 0, false).IsRunning();
    });
}

// A record replaces only the part after the root folder or the domain, so it must bring its own
// leading separator. With an empty news record the address is the domain followed by
// "/%s/home/news"; the "%s" is stored as it is and not filled in here.
void CKyrUcEnv::ReadPagesAndPaths()
{
    auto record = [&](int id) { return m_settings->GetValueW(id); };
    m_langFilePath = m_rootFolder + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_LANGUAGE_FILE),
                                       L"\\KyrTools\\Launcher\\localized\\text_resources.xml");
    m_defaultPagePath = m_rootFolder + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_DEFAULT), L"\\KyrTools\\Launcher\\default.html");
    m_troublePagePath = m_rootFolder + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_TROUBLE), L"\\KyrTools\\Launcher\\trouble.html");
    m_launcherDomain = Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_DOMAIN), kBuiltInLauncherDomain);
    m_loginUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_LOGIN), L"/%s/");
    m_sysSpecUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_SYSSPEC), L"/%s/home/sysspec");
    m_videoUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_VIDEO), L"/%s/home/youtube");
    m_newsUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_NEWS), L"/%s/home/news");
    m_homeUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_HOME), L"/%s/navigate/home");
    m_forumUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_FORUM), L"/%s/navigate/forum");
    m_beginnersUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_BEGINNERS), L"/%s/navigate/beginners");
    m_releaseNotesUrl = m_launcherDomain + Or(record(CKyrUcSettings::KYR_UCS_LAUNCHER_RELEASE_NOTES), L"/%s/rn");
}

void CKyrUcEnv::ReadCounts()
{
    // An empty record keeps the default; other text goes through the conversion (which logs text
    // that is no number and gives 0).
    auto read = [&](int id, int& target) {
        std::string text = m_settings->GetValue(id);
        if (!text.empty())
            target = CKyrStrConversion::Atoi(text);
    };
    read(CKyrUcSettings::KYR_UCS_MIN_RESOLUTION_HEIGHT, m_minResolutionHeight);
    read(CKyrUcSettings::KYR_UCS_MIN_RESOLUTION_WIDTH, m_minResolutionWidth);
    read(CKyrUcSettings::KYR_UCS_VIDEO_LOAD_TIMEOUT, m_videoLoadTimeout);
    read(CKyrUcSettings::KYR_UCS_TORRENT_RUN_COUNT, m_torrentRunCount);
    read(CKyrUcSettings::KYR_UCS_BLOCKER_RUN_COUNT, m_blockerRunCount);
    read(CKyrUcSettings::KYR_UCS_SYSSPEC_RUN_COUNT, m_sysSpecRunCount);
    read(CKyrUcSettings::KYR_UCS_VIDEO_RUN_COUNT, m_videoRunCount);
    const int most = std::numeric_limits<int>::max();
    // These limits also bound the state folder's logs: TrimStateLogs falls back to its built-in
    // set when the log count, file size or sum size is 0.
    m_uploadLimits.m_maxNumDumps = KyrUcRecordCount(this, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_DUMPS, 0, most, 0);
    m_uploadLimits.m_maxNumLogs = KyrUcRecordCount(this, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_LOGS, 0, most, 0);
    m_uploadLimits.m_maxDaysOld = KyrUcRecordCount(this, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_DAYS_OLD, 0, most, 0);
    m_uploadLimits.m_maxFileSize = KyrUcRecordCount(this, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_FILE_SIZE, 0, most, 0);
    m_uploadLimits.m_maxSumSize = KyrUcRecordCount(this, CKyrUcSettings::KYR_UCS_UPLOAD_DUMPS_MAX_SUM_SIZE, 0, most, 0);
}

// The user's stored language wins if the language file has it. Otherwise the default is used and
// also stored, so the next run finds a language it knows.
void CKyrUcEnv::ChooseLanguage()
{
    std::string language = CKyrUcRegistry::GetLang();
    if (!m_lang->HasLanguage(language)) {
        language = m_defaultLanguage;
        CKyrUcRegistry::SetLang(language);
    }
    (void)m_lang->SetLanguageByName(language);
}

// True does not mean that there is a Steam client: a library refused by either check is logged and
// returns true without touching m_steamClient, so the launcher goes on. False means that loading,
// the entry point or the client's Init failed.
bool CKyrUcEnv::CreateSteamApi(const std::vector<unsigned char>& serverKey)
{
    std::string error;
    void* library = nullptr;
    if (!KyrUpdChecksProgramStarts()) {
        // Its code runs as this user: none that someone outside the folder's sharing may change.
        std::string why;
        const std::wstring path = m_rootFolder + L"/KyrSteamWrapper.so";
        if (!KyrUpdOutsidersCannotChange(path, why)) {
            KYR_LOG(KYR_LOG_WARNING, "'%s' is not loaded: %s; the launcher goes on without Steam",
                    KyrLogText(CKyrStrConversion::WideToUtf8(path), KYR_LOG_PATH_BYTES).c_str(),
                    KyrLogText(why, KYR_LOG_MESSAGE_BYTES).c_str());
            return true;
        }
        // This relative name stands for the path checked above only while the current directory is
        // the root folder, as InitFor set it.
        library = KyrLoadLibrary("./KyrSteamWrapper.so", error);
    } else {
        // As root only the build's own library is loaded, and from the file that was checked: a
        // member of the group may have put her own at its name (the folder grant lets her), and its
        // constructor would run as root.
        CKyrOwnedProgram file;
        std::string why;
        const std::wstring path = m_rootFolder + L"/KyrSteamWrapper.so";
        if (!KyrUpdCheckProgram(path, KyrUpdBuildForStart(nullptr, serverKey).Get(), file, why)) {
            KYR_LOG(KYR_LOG_WARNING, "'%s' is not loaded as root: %s; the launcher goes on without Steam",
                    KyrLogText(CKyrStrConversion::WideToUtf8(path), KYR_LOG_PATH_BYTES).c_str(),
                    KyrLogText(why, KYR_LOG_MESSAGE_BYTES).c_str());
            return true;
        }
        KYR_LOG(KYR_LOG_LINE, "KyrSteamWrapper.so equals the build; the checked file is loaded as root");
        library = file.Load(error);
    }
    if (library == nullptr) {
        KYR_LOG(KYR_LOG_ERROR, "Failed to load library KyrSteamWrapper.so");
        return false;
    }
    auto getClient = reinterpret_cast<FKyrGetSteamClient>(KyrGetProcAddress(library, "KyrGetSteamClient"));
    if (getClient == nullptr) {
        KYR_LOG(KYR_LOG_ERROR, "Failed to find proc address 'KyrGetSteamClient' in KyrSteamWrapper.so");
        return false;
    }
    m_steamClient = getClient();
    // Start may follow only a successful Init, which also hands this environment to the client;
    // the environment must therefore outlive its use there.
    if (m_steamClient == nullptr || !m_steamClient->Init(1, STEAM_APP_ID, this))
        return false;
    m_steamClient->Start();
    return true;
}
