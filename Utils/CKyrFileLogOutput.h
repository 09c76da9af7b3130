#pragma once
// CKyrFileLogOutput: the log output that appends formatted lines to a text file. The file is named
// after the given name (in the time-stamped mode with the UTC start time and the process id, e.g.
// "start_utc0305_090702_p4242.log") and lives in the backup folder below the given folder. A file
// that reaches 100 MiB is renamed to a numbered piece ("..._001.log"), which a background thread
// gzips when compression is on and which stays plain otherwise, and the next line starts the file of
// the first name again. The run's first piece is cut early, at 4 MiB: it holds the run's start (the
// banner, the settings, the update's first lines) and stays while the limit holds it. The run's
// pieces and its current file together stay within 200 MiB: before a line would pass that, the
// oldest pieces after the first are removed, and one line in the file says which. A rotation whose
// move fails is tried again after another 100 MiB; a file that would pass the limit with no piece
// but the first to remove (no piece could be made) starts again, with a line saying so. The
// file and its pieces are the owner's (mode 0600; in a granted folder also its group's, see
// KYR_FILE_PRIVATE): the next player's launcher reads them to upload them, no one else.
// An output made without a folder has no place yet: it keeps its lines (the first 1 MiB of them,
// and how many more there were) until Place gives it one, and writes them there first; until then
// it makes nothing anywhere.
//
// Owned by the log (through CKyrSmartPtr) and called with the log's lock held, so one record at a
// time; the busy flag drops a line produced while a line is written (a failure logged by the file
// layer). The compressor thread is started by the constructor and stopped by the destructor.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Utils/CKyrFile.h"
#include "Utils/CKyrFileLogCompressor.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/IKyrLogOutput.h"

class CKyrFileLogOutput : public IKyrLogOutput
{
public:
    // Naming modes.
    enum : int {
        KYR_FILELOG_PLAIN_DELETE = 0, // the given name; an existing file is deleted at construction
        KYR_FILELOG_PLAIN = 1,        // the given name; the first line starts the file anew
        KYR_FILELOG_TIMESTAMPED = 2,  // the given name with the UTC start time and the process id
    };
    // A file reaching this size is rotated.
    static constexpr int64_t KYR_FILELOG_ROTATION_SIZE = 0x6400000;
    // The run's first piece is rotated at this size already.
    static constexpr int64_t KYR_FILELOG_FIRST_PIECE_SIZE = 0x400000;
    // The most that one output keeps on disk: its pieces and its current file.
    static constexpr int64_t KYR_FILELOG_TOTAL_LIMIT = 0xC800000;

    // compressorPeriod: the compressor's wake-up period (tests pass a short one).
    CKyrFileLogOutput(const std::wstring& folder, const std::wstring& name, int mode,
                      const std::wstring& backupFolderName, bool compress,
                      double compressorPeriod = CKyrFileLogCompressor::KYR_COMPRESSOR_PERIOD);
    // An output without a place yet (see above).
    CKyrFileLogOutput(const std::wstring& name, int mode, bool compress);
    ~CKyrFileLogOutput() override;

    // Gives an output without a place its folder (and backup folder below it, made real first) and
    // opens its file there, the kept lines first. False with the last error set when the file cannot
    // be opened there: the output keeps its lines and may be given another place. With the log's
    // lock held (CKyrLog::WithOutputsLocked).
    bool Place(const std::wstring& folder, const std::wstring& backupFolderName);
    bool IsPlaced() const { return m_placed; }

    void Write(const CLogMessage& message) override;
    // Renames the file to carry "_(tag)" before its extension; lines go on in the renamed file.
    void TagFileName(const std::wstring& tag) override;

    // The id of the process that a time-stamped name was made for ("..._p4242.log", its pieces
    // "..._p4242_001.log" and a tagged "..._p4242_(tag).log"); 0 for a name of another shape.
    static uint32_t WriterOf(const std::wstring& fileName);

    const std::wstring& GetName() const { return m_name; }
    const std::wstring& GetPath() const { return m_path; }
    const std::wstring& GetBackupFolder() const { return m_backupFolder; }
    // Test seams, before the first line: the rotation size (the first piece's too, when smaller), the
    // first piece's size and the total limit.
    void SetRotationSize(int64_t bytes)
    {
        m_rotationSize = bytes;
        m_nextRotation = std::min(bytes, KYR_FILELOG_FIRST_PIECE_SIZE);
    }
    void SetFirstPieceSize(int64_t bytes) { m_nextRotation = bytes; }
    void SetTotalLimit(int64_t bytes) { m_totalLimit = bytes; }

private:
    // The output's folder and backup folder (made real first, what was repaired on the way noted).
    void SetFolder(const std::wstring& folder, const std::wstring& backupFolderName);
    // Opens m_path: the first open of the output starts the file anew, every later one (after a
    // rotation, a failed rotation or a tag) appends to what is there.
    bool OpenFile();
    void Rotate();
    // Removes the oldest pieces after the first while they and the current file with a line of
    // lineBytes more would pass the total limit; one line in the file names what went. With no such
    // piece left the current file starts again.
    void MakeRoom(int64_t lineBytes);
    // Appends one line of this output's own (a warning) to the open file.
    void WriteOwnLine(const std::wstring& text);
    CKyrSmartPtr<CKyrFileLogCompressor> GetCompressor();

    // Set at construction.
    const bool m_compress;
    const int m_mode;
    CKyrSmartPtr<CKyrMtThreadWrapper> m_compressorThread;

    // Touched under the log's lock only.
    std::wstring m_backupFolder;
    bool m_placed = true;
    // The lines kept until the output has its place, and how many more there were.
    std::string m_kept;
    int64_t m_keptDropped = 0;
    uint32_t m_rotationCounter = 0;
    std::wstring m_name;
    std::wstring m_path;
    bool m_busy = false;
    // Warnings about links replaced on the way to the file, written once it is open.
    std::vector<std::wstring> m_notes;
    bool m_openedBefore = false;
    CKyrFile m_file;
    int64_t m_size = 0;
    int64_t m_rotationSize = KYR_FILELOG_ROTATION_SIZE;
    // The size at which the file is rotated next: the first piece's size, then the rotation size, or
    // further after a failed move.
    int64_t m_nextRotation = KYR_FILELOG_FIRST_PIECE_SIZE;
    int64_t m_totalLimit = KYR_FILELOG_TOTAL_LIMIT;
    // This output's pieces still on disk, oldest first, with their sizes when they were made.
    struct SPiece
    {
        std::wstring m_path;
        int64_t m_size;
    };
    std::vector<SPiece> m_pieces;
    int64_t m_piecesSize = 0;
};
