#include "Utils/CKyrFileLogOutput.h"

#include <cwchar>

#include "Platform/KyrClock.h"
#include "Platform/KyrCrashHandler.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrStrConversion.h"

namespace {

// A file that another process holds for a moment (a log viewer, a virus scanner) is waited for.
constexpr double kMoveWaitSeconds = 5.0;
// Bytes kept free for the output's own line about removed pieces (it names at most a few).
constexpr int64_t kOwnLineReserve = 1024;
// The most an output without a place keeps of its lines.
constexpr size_t kKeptBytes = size_t(1) << 20;

// Replaces the last '.' of the last path component by insertion (which ends in '.'). A name without
// a '.' gets the insertion, without its final '.', at its end: a dot in a folder name is never used.
std::wstring ReplaceLastDot(const std::wstring& text, const std::wstring& insertion)
{
    size_t separator = text.find_last_of(L"\\/");
    size_t dot = text.rfind(L'.');
    if (dot == std::wstring::npos || (separator != std::wstring::npos && dot < separator))
        return text + insertion.substr(0, insertion.size() - 1);
    return text.substr(0, dot) + insertion + text.substr(dot + 1);
}

// "_utc<MMDD>_<hhmmss>_p<pid>." for the current UTC time and this process.
std::wstring TimeStamp()
{
    SKyrCalendarTime utc{};
    KyrToUtcTime(KyrWallClockNow().seconds, utc);
    wchar_t text[64];
    swprintf(text, sizeof(text) / sizeof(text[0]), L"_utc%02d%02d_%02d%02d%02d_p%d.", utc.month, utc.day, utc.hour,
             utc.minute, utc.second, static_cast<int>(KyrGetCurrentProcessId()));
    return text;
}

// Sets a flag for a scope and puts its earlier value back.
class CFlagScope
{
public:
    explicit CFlagScope(bool& flag) : m_flag(flag), m_saved(flag) { m_flag = true; }
    ~CFlagScope() { m_flag = m_saved; }
    CFlagScope(const CFlagScope&) = delete;
    CFlagScope& operator=(const CFlagScope&) = delete;

private:
    bool& m_flag;
    bool m_saved;
};

// Takes the thread's last failure (the file layer's words, the last error and its errno) for a
// scope and puts it back: the output's own file calls must not replace the failure of the code whose
// line it writes, which that code still has to report.
class CCallerFailureScope
{
public:
    CCallerFailureScope()
        : m_failure(CKyrFile::TakeLastFailure()), m_error(KyrGetLastError()), m_errno(KyrGetLastErrno())
    {
    }
    ~CCallerFailureScope()
    {
        CKyrFile::RestoreLastFailure(std::move(m_failure));
        KyrRestoreLastError(m_error, m_errno);
    }
    CCallerFailureScope(const CCallerFailureScope&) = delete;
    CCallerFailureScope& operator=(const CCallerFailureScope&) = delete;

private:
    std::string m_failure;
    DWORD m_error;
    int m_errno;
};

} // namespace

uint32_t CKyrFileLogOutput::WriterOf(const std::wstring& fileName)
{
    // "_utc<MMDD>_<hhmmss>_p<pid>" and then the '.' of the extension, or the '_' of a piece's number
    // or of a tag.
    const auto digits = [&fileName](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i) {
            if (i >= fileName.size() || fileName[i] < L'0' || fileName[i] > L'9')
                return false;
        }
        return true;
    };
    for (size_t at = fileName.find(L"_utc"); at != std::wstring::npos; at = fileName.find(L"_utc", at + 1)) {
        if (!digits(at + 4, 4) || fileName.compare(at + 8, 1, L"_") != 0 || !digits(at + 9, 6) ||
            fileName.compare(at + 15, 2, L"_p") != 0)
            continue;
        uint64_t pid = 0;
        size_t end = at + 17;
        for (; digits(end, 1) && pid <= 0xffffffffu; ++end)
            pid = pid * 10 + static_cast<uint64_t>(fileName[end] - L'0');
        const bool stampEnds = end < fileName.size() && (fileName[end] == L'.' || fileName[end] == L'_');
        if (end > at + 17 && stampEnds && pid != 0 && pid <= 0xffffffffu)
            return static_cast<uint32_t>(pid);
    }
    return 0;
}

CKyrFileLogOutput::CKyrFileLogOutput(const std::wstring& folder, const std::wstring& name, int mode,
                                     const std::wstring& backupFolderName, bool compress, double compressorPeriod)
    : m_compress(compress), m_mode(mode), m_compressorThread(new CKyrMtThreadWrapper())
{
    m_name = mode == KYR_FILELOG_TIMESTAMPED ? ReplaceLastDot(name, TimeStamp()) : name;
    SetFolder(folder, backupFolderName);
    if (m_compress)
        m_compressorThread->Start(new CKyrFileLogCompressor(compressorPeriod), false);
}

CKyrFileLogOutput::CKyrFileLogOutput(const std::wstring& name, int mode, bool compress)
    : m_compress(compress), m_mode(mode), m_compressorThread(new CKyrMtThreadWrapper())
{
    m_name = mode == KYR_FILELOG_TIMESTAMPED ? ReplaceLastDot(name, TimeStamp()) : name;
    m_placed = false;
    if (m_compress)
        m_compressorThread->Start(new CKyrFileLogCompressor(), false);
}

void CKyrFileLogOutput::SetFolder(const std::wstring& folder, const std::wstring& backupFolderName)
{
    m_path = folder;
    m_backupFolder = folder;
    if (!folder.empty())
        m_path += L'\\';
    if (!backupFolderName.empty()) {
        m_path += backupFolderName;
        m_backupFolder = m_path;
        // A link (or a file) planted where the folder belongs is replaced by the folder; below a
        // protected folder the file layer would not follow it, and the log would go nowhere.
        std::vector<std::wstring> removed;
        (void)CKyrDirectory::CreateReal(folder, m_backupFolder, &removed);
        for (const std::wstring& path : removed)
            m_notes.push_back(L"A link or a file stands where the log folder belongs, it was removed. Path: " + path);
        m_path += L'\\';
    }
    m_path += m_name;
    if (m_mode == KYR_FILELOG_PLAIN_DELETE)
        CKyrFile::Delete(m_path, true, true, false, 0.0);
}

bool CKyrFileLogOutput::Place(const std::wstring& folder, const std::wstring& backupFolderName)
{
    if (m_placed)
        return true;
    CFlagScope busy(m_busy);
    SetFolder(folder, backupFolderName);
    if (!OpenFile()) {
        m_notes.clear();
        return false;
    }
    m_placed = true;
    if (!m_kept.empty() && m_file.Write(m_kept.data(), static_cast<int>(m_kept.size())) > 0)
        m_size += static_cast<int64_t>(m_kept.size());
    if (m_keptDropped > 0)
        WriteOwnLine(L"The log kept its first " + std::to_wstring(m_kept.size()) + L" bytes until it had its place; " +
                     std::to_wstring(m_keptDropped) + L" more were dropped");
    m_kept.clear();
    m_kept.shrink_to_fit();
    return true;
}

CKyrFileLogOutput::~CKyrFileLogOutput()
{
    if (CKyrSmartPtr<CKyrFileLogCompressor> compressor = GetCompressor())
        compressor->Stop();
    m_compressorThread->Clear();
    m_file.Close();
}

CKyrSmartPtr<CKyrFileLogCompressor> CKyrFileLogOutput::GetCompressor()
{
    CKyrSmartPtr<CKyrMtThread> thread = m_compressorThread->GetFirstThread();
    return CKyrSmartPtr<CKyrFileLogCompressor>(dynamic_cast<CKyrFileLogCompressor*>(thread.Get()));
}

bool CKyrFileLogOutput::OpenFile()
{
    bool startAnew = !m_openedBefore || !CKyrFile::Exists(m_path);
    // A file made anew is made for its owner (and the folder's granted group) only.
    if (!m_file.Open(m_path, GENERIC_WRITE | KYR_FILE_PRIVATE, startAnew, FILE_SHARE_READ, true)) {
        // A link in the file's place (it is never followed): the link goes and the file is made there.
        if (KyrGetLastError() != ERROR_CANT_RESOLVE_FILENAME || !CKyrFile::RemoveLink(m_path) ||
            !m_file.Open(m_path, GENERIC_WRITE | KYR_FILE_PRIVATE, true, FILE_SHARE_READ, true))
            return false;
        m_notes.push_back(L"A link stands where the log file belongs, it was removed. Path: " + m_path);
    }
    m_openedBefore = true;
    int64_t end = m_file.Seek(0, FILE_END);
    m_size = end >= 0 ? end : 0;
    // What was repaired on the way is written first, as warnings of this output.
    for (const std::wstring& note : m_notes)
        WriteOwnLine(note);
    m_notes.clear();
    return true;
}

void CKyrFileLogOutput::WriteOwnLine(const std::wstring& text)
{
    CLogMessage message(KYR_LOG_WARNING, __FILE__, __LINE__);
    message.m_text = text;
    const std::string line = CKyrStrConversion::WideToStr(message.FormatLine());
    m_size += m_file.Write(line.data(), static_cast<int>(line.size())) > 0 ? static_cast<int64_t>(line.size()) : 0;
}

void CKyrFileLogOutput::Write(const CLogMessage& message)
{
    if (m_busy)
        return;
    CFlagScope busy(m_busy);
    CCallerFailureScope callerFailure;
    std::string line = CKyrStrConversion::WideToStr(message.FormatLine());
    if (!m_placed) {
        if (m_kept.size() + line.size() <= kKeptBytes)
            m_kept += line;
        else
            m_keptDropped += static_cast<int64_t>(line.size());
        return;
    }
    if (!m_file.IsOpen() && !OpenFile())
        return;
    MakeRoom(static_cast<int64_t>(line.size()));
    m_file.Write(line.data(), static_cast<int>(line.size()));
    m_size += static_cast<int64_t>(line.size());
    if (m_size >= m_nextRotation)
        Rotate();
}

void CKyrFileLogOutput::MakeRoom(int64_t lineBytes)
{
    // Room for the lines that say what was removed, too.
    const int64_t needed = lineBytes + kOwnLineReserve;
    const auto over = [&] { return m_piecesSize + m_size + needed > m_totalLimit; };
    if (!over())
        return;
    std::wstring removed;
    int64_t freed = 0;
    const auto remove = [&](std::vector<SPiece>::iterator piece) {
        const SPiece oldest = *piece;
        m_pieces.erase(piece);
        m_piecesSize -= oldest.m_size;
        // Gone already (the upload took it) counts as removed; a compressed piece goes as well.
        (void)CKyrFile::Delete(oldest.m_path, true, true, false, 0.0);
        if (m_compress)
            (void)CKyrFile::Delete(oldest.m_path + L".gz", true, true, false, 0.0);
        const size_t separator = oldest.m_path.find_last_of(L"\\/");
        removed += (removed.empty() ? L"" : L", ") +
                   (separator == std::wstring::npos ? oldest.m_path : oldest.m_path.substr(separator + 1));
        freed += oldest.m_size;
    };
    // The run's first piece holds its start (the banner, the settings, the update's first lines): the
    // pieces after it go, oldest first. It goes only when it would pass the limit with the line on its
    // own, which a limit below the first piece's size could make.
    while (m_pieces.size() > 1 && over())
        remove(m_pieces.begin() + 1);
    if (m_pieces.size() == 1 && m_pieces.front().m_size + needed > m_totalLimit)
        remove(m_pieces.begin());
    if (over()) {
        // No piece left to remove: the rotation keeps failing (something stands at the pieces'
        // names). The disk is kept rather than the current file's lines: the file starts again.
        if (m_file.Seek(0, FILE_BEGIN) == 0 && m_file.SetEndOfFile()) {
            const int64_t dropped = m_size;
            m_size = 0;
            m_nextRotation = m_rotationSize;
            WriteOwnLine(L"This run's log keeps at most " + std::to_wstring(m_totalLimit) +
                         L" bytes and could not be rotated: its earlier " + std::to_wstring(dropped) +
                         L" bytes were dropped");
        }
    }
    if (!removed.empty())
        WriteOwnLine(L"This run's log keeps at most " + std::to_wstring(m_totalLimit) + L" bytes: its oldest pieces (" +
                     std::to_wstring(freed) + L" bytes) were removed: " + removed);
}

void CKyrFileLogOutput::Rotate()
{
    // Without its compressor (it could not be started) a piece stays plain, as without compression.
    CKyrSmartPtr<CKyrFileLogCompressor> compressor = m_compress ? GetCompressor() : nullptr;
    m_file.Close();
    ++m_rotationCounter;
    wchar_t piece[32];
    if (swprintf(piece, sizeof(piece) / sizeof(piece[0]), L"_%03u.", m_rotationCounter) < 0)
        return;
    std::wstring newPath = ReplaceLastDot(m_path, piece);
    // When the move fails the piece keeps the current name; the next line appends to it. The move is
    // tried again only after another rotation size of lines, not with every line (each try may wait).
    if (!CKyrFile::Move(m_path, newPath, false, kMoveWaitSeconds)) {
        m_nextRotation = m_size + m_rotationSize;
        m_notes.push_back(L"The log could not be rotated to " + newPath + L" (" +
                          CKyrStrConversion::Utf8ToWide(KyrDescribeLastError()) + L"); it goes on in this file");
        return;
    }
    m_pieces.push_back(SPiece{newPath, m_size});
    m_piecesSize += m_size;
    m_size = 0;
    m_nextRotation = m_rotationSize;
    if (compressor)
        compressor->Queue(newPath);
}

void CKyrFileLogOutput::TagFileName(const std::wstring& tag)
{
    // Lines logged by the move itself are dropped for this file instead of reopening it meanwhile.
    CFlagScope busy(m_busy);
    CCallerFailureScope callerFailure;
    std::wstring insertion = L"_(" + tag + L").";
    std::wstring newName = ReplaceLastDot(m_name, insertion);
    std::wstring newPath = ReplaceLastDot(m_path, insertion);
    if (!m_file.IsOpen()) {
        m_name = newName;
        m_path = newPath;
        return;
    }
    m_file.Close();
    if (CKyrFile::Move(m_path, newPath, false, kMoveWaitSeconds)) {
        m_name = newName;
        m_path = newPath;
    }
    OpenFile();
}
