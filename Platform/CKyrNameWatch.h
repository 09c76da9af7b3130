#pragma once
// CKyrNameWatch: watches that a path keeps naming one file (the install folder's lock file while it
// is held, CKyrFileLock): from Start on, the moment another entry or none stands at the name (the
// file moved, replaced, removed, a folder on the way moved), the file has left it, for good, even if
// it comes back. The system's reports of the name and of the folders on the way are read as they
// come, and the path is resolved again every half second for what they cannot tell (a folder above
// the owning folder moved). Its own thread reads them and calls the given function once the file has
// left; Stands reads them too before it answers, so a file moved away and back just before is seen to
// have left. Owned by one thread; Stands and OnLeaving may be called from any thread.
//
// SKyrNamePlace: the folder of a path as a new taker reaches it, open, and the last component.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The folder of the native path, open (O_PATH), and the path's last component. Below the owning
// folder (when given) no link is followed, nor below a protected folder (KyrProtectFolder);
// elsewhere the folder is resolved as the system resolves it.
struct SKyrNamePlace
{
    SKyrNamePlace() = default;
    ~SKyrNamePlace();
    SKyrNamePlace(const SKyrNamePlace&) = delete;
    SKyrNamePlace& operator=(const SKyrNamePlace&) = delete;

    // False with errno set.
    bool Set(const std::string& native, const std::string& owningPath);

    int m_folder = -1;
    std::string m_folderPath;
    std::string m_name;
};

// Whether the name in the folder names the file: 1 it does, 0 not (another entry or none stands
// there), -1 it cannot be looked at (the last error set).
int KyrNameNames(int folder, const std::string& name, const struct stat& file);
// The part of the native path below the folder ("a/b" of "/f/a/b" below "/f"); false when the path
// does not lie below it (or the folder is empty).
bool KyrPathBelow(const std::string& path, const std::string& folder, std::string& rest);

class CKyrNameWatch
{
public:
    // The file held (its identity) at the native path, below owningPath (may be empty).
    CKyrNameWatch(std::string path, std::string owningPath, const struct stat& held);
    // Ends the thread; a call of the function in progress ends first (never from within it).
    ~CKyrNameWatch();
    CKyrNameWatch(const CKyrNameWatch&) = delete;
    CKyrNameWatch& operator=(const CKyrNameWatch&) = delete;

    // Watches the name in the folder (a descriptor, as SKyrNamePlace gives it) and the folders on
    // the way between the owning folder and it (their descriptors, only read here), looks at the
    // path once and starts the thread.
    void Start(int folder, const std::string& name, const std::vector<int>& onTheWay);
    // 1 when the file has stood at its name ever since the start; 0 once it has left (the last error
    // ERROR_FILE_INVALID); -1 when the path cannot be looked at now (the last error set).
    int Stands();
    // The function is called once, on the watch's thread, when the file has left (at once when it
    // has left already); null: no call. A call in progress ends before this returns.
    void OnLeaving(std::function<void()> call);

private:
    // Reads the reports that came, then, unless the file has left already, resolves the path
    // again. With m_mutex held.
    void Look();
    // Reads every report that came. With m_mutex held.
    void Drain();
    void Run();
    // Calls the function once the file has left.
    void Tell();

    // Set at construction and by Start, before the thread starts.
    const std::string m_path;
    const std::string m_owningPath;
    const struct stat m_held;
    std::string m_name;
    int m_inotify = -1;
    int m_nameWatch = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;

    // Reading the reports and looking at the path, by the thread and by Stands.
    std::mutex m_mutex;
    // Once true, true for good.
    std::atomic<bool> m_left{false};

    // Guarded by m_callMutex, which a call in progress holds.
    std::mutex m_callMutex;
    std::function<void()> m_call;
    bool m_called = false;
};
