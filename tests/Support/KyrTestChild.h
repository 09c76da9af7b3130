#pragma once
// Runs part of a test in a forked child and gets back the text the body returns: for what must not
// outlive the child (a library that stays loaded, a resource limit), or to act as another user
// (user nobody, uid and gid 65534, or one of the test users below). Acting as another user needs
// root; the caller skips the test (with the reason) when KyrTestCanActAsNobody or KyrTestCanActAs
// says no. Files the body needs must then be reachable by that user (folders searchable by others).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

constexpr unsigned KYR_TEST_NOBODY = 65534;

// A local user no account holds (an id well above those systems hand out; its group id is the same
// number), with or without the group "users" as a supplementary group: a player who may change a
// granted install folder, and a stranger who may not.
struct SKyrTestUser
{
    unsigned m_uid;
    bool m_inUsers;
};
constexpr SKyrTestUser KYR_TEST_MEMBER{4731, true};
constexpr SKyrTestUser KYR_TEST_STRANGER{4732, false};
constexpr SKyrTestUser KYR_TEST_VICTIM{4733, false};

bool KyrTestCanActAsNobody();
// Empty when the test can act as the user; else why not (not root, an account of the system holds
// the id, no group "users").
std::string KyrTestCannotActAs(const SKyrTestUser& user);
// Gives the test users accounts (and each a group of its own; the member a member of "users") that
// only this process and the children it forks afterwards see: the user and group databases are
// copied with them added and mounted over the system's in a mount namespace of the process's own,
// so that whoever asks the databases (a launcher judging whom an install folder trusts) learns who
// is a member of which group. Their names are KyrTestAccountName's. Empty when done (now or
// before); else why not. Call it from the test's main thread, before it forks the children.
std::string KyrTestGiveUsersAccounts();
// The name of the test user's account ("kyrmember", "kyrstranger", "kyrvictim").
std::string KyrTestAccountName(const SKyrTestUser& user);
// Makes the calling process the user (groups, group id, user id). For a forked child only.
bool KyrTestBecome(const SKyrTestUser& user);

// False when the child could not become nobody or died; out holds what the body returned.
bool KyrTestRunInChild(const std::function<std::string()>& body, std::string& out, bool asNobody = false);
inline bool KyrTestRunAsNobody(const std::function<std::string()>& body, std::string& out)
{
    return KyrTestRunInChild(body, out, true);
}
// The same as the test user.
bool KyrTestRunAs(const SKyrTestUser& user, const std::function<std::string()>& body, std::string& out);

// What the user may do with the file, as the system answers it: read, write and run ("rw", "rx",
// "r", ...) or "-" ("failed" when the child could not act as the user).
std::string KyrTestAccessAs(const SKyrTestUser& user, const std::string& path);

// A child that acts as the user and keeps what its body made (open descriptors, locks) until the
// test releases it: the body runs at once, its text comes back from Ready, and the child stays until
// Release (or the object's end).
class CKyrTestHolder
{
public:
    CKyrTestHolder(const SKyrTestUser& user, const std::function<std::string()>& body);
    // The same, except that the child, once it is the user, waits until every copy of the gate's
    // write end (gate[1]) is closed before it runs the body, and the constructor returns at once:
    // holders made so run their bodies at the same moment when the test closes the gate.
    CKyrTestHolder(const SKyrTestUser& user, const std::function<std::string()>& body, const int (&gate)[2]);
    ~CKyrTestHolder() { Release(); }
    CKyrTestHolder(const CKyrTestHolder&) = delete;
    CKyrTestHolder& operator=(const CKyrTestHolder&) = delete;

    // What the body returned ("" when the child failed before or in it); waits for it.
    const std::string& Ready();
    // Lets the child go without waiting for its end: holders let go one after another end side by
    // side, so a test that releases several waits for one end, not for each in turn.
    void LetGo();
    // Lets the child go (when not yet) and waits for its end.
    void Release();

private:
    void Start(const SKyrTestUser& user, const std::function<std::string()>& body, const int* gate);

    pid_t m_pid = -1;
    int m_release = -1;
    int m_readyFd = -1;
    std::string m_ready;
};

// A child that acts as the user and runs the step again and again, from its making until the test
// releases it (Release, or the object's end).
class CKyrTestRepeater
{
public:
    CKyrTestRepeater(const SKyrTestUser& user, const std::function<void()>& step);
    ~CKyrTestRepeater() { (void)Release(); }
    CKyrTestRepeater(const CKyrTestRepeater&) = delete;
    CKyrTestRepeater& operator=(const CKyrTestRepeater&) = delete;

    // Ends the loop and the child; how many steps it ran (0 when the child failed, -1 once released).
    long Release();

private:
    pid_t m_pid = -1;
    int m_stop = -1;  // closing it ends the loop
    int m_count = -1; // the child's count of steps comes back here
};

// A child that acts as the user, opens the file at the path for writing (while it may) and keeps
// that descriptor; Write later writes through it, whatever was done to the file's rights or name
// meanwhile, as a user who opened a file while he could would.
class CKyrTestHeldWriter
{
public:
    CKyrTestHeldWriter(const SKyrTestUser& user, const std::string& path);
    ~CKyrTestHeldWriter();
    CKyrTestHeldWriter(const CKyrTestHeldWriter&) = delete;
    CKyrTestHeldWriter& operator=(const CKyrTestHeldWriter&) = delete;

    // Whether the child holds the descriptor (else why not, in Error).
    bool Holds() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    // Writes the text at the start of the file through the held descriptor and ends the child;
    // "written", or the child's error.
    std::string Write(const std::string& text);

private:
    pid_t m_pid = -1;
    int m_request = -1; // the text to write goes here
    int m_answer = -1;  // the child's answers come back here
    std::string m_error;
};

// Makes the file at the path as the user, with the mode (whatever the umask) and the extended
// attribute "user.kyr" set to mark: "" when done, else why not.
std::string KyrTestMakeMarkedFile(const SKyrTestUser& user, const std::string& path, mode_t mode, const std::string& mark);

// Makes, as the calling process's user, the pipe and the socket (bound, its server left behind) at
// the paths, each with the mode: "" when done, else what failed.
std::string KyrTestMakePipeAndSocket(const std::string& pipe, const std::string& socket, mode_t mode);

// A repeater, as the user, that appends numbered lines ("1\n", "2\n", ...) to the file at the path
// through one descriptor, a line about every pause microseconds, as a running program keeps its log:
// its count of steps is the count of lines written (a write that fails ends the child).
std::unique_ptr<CKyrTestRepeater> KyrTestAppendLines(const SKyrTestUser& user, const std::string& path, unsigned pause);
// What such a repeater wrote in count steps.
std::string KyrTestNumberedLines(long count);

// A repeater, as the user, that watches the folder (inotify) and, the moment the attributes of a
// file in it change, opens that file for writing and keeps the descriptor (up to 8,192 of them), as
// one who wants to hold every file that a grant is changing. It makes the file at ready once it
// watches.
std::unique_ptr<CKyrTestRepeater> KyrTestOpenWhenChanged(const SKyrTestUser& user, const std::string& folder,
                                                         const std::string& ready);

// What other local users can leave at the path of a lock file.
enum class EKyrTestPlant
{
    READ_LOCK,   // a stranger's read lock on the file there; where none stands, a file of root's that
                 // everyone may read is made first (as an older launcher left it)
    PIPE,        // a pipe anyone may open
    FOLDER,      // a folder with a file in it
    OPEN_FILE,   // a member's file of mode 0666, write-locked by a stranger
    CLOSED_FILE, // the same, then set to mode 0600 by the member: the stranger's descriptor stays
    MEMBERS,     // a member's own lock file, hers and the group's to write and everyone's to read
};
// Plants it. The holder it returns (none for a pipe or a folder) keeps the descriptor and its lock
// until it is released. error: empty when planted, else the cause.
std::unique_ptr<CKyrTestHolder> KyrTestPlant(const std::string& path, EKyrTestPlant what, std::string& error);
