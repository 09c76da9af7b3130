#pragma once
// The walk of a folder tree that other users may change while it is walked (an install folder): each
// entry is opened beneath its folder's descriptor without following it, and the kind of what the
// descriptor holds must be the kind the listing saw; what is done to an entry is done through its
// descriptor, so nothing put in its place meanwhile is touched. Folders are opened for listing,
// regular files read-only and without blocking (a pipe that took a file's place must not hold the
// walk, nor a lease another holds on the file: such a file is visited unopened). Links, pipes,
// devices and sockets are not opened. Depth first, one descriptor a level;
// folders nested deeper than KYR_WALK_MAX_DEPTH are not entered (one descriptor is open a level, and
// a tree built to exhaust them must not take the process's): the visitor is told of such a folder
// and decides what becomes of it.
// Stateless; any thread.

#include <dirent.h>
#include <sys/stat.h>

#include <string>

// Folders nested deeper than this below the walked one are passed over.
constexpr int KYR_WALK_MAX_DEPTH = 128;

// What a visit tells the walk: go on (into a folder too), pass over what the folder holds, or stop
// the walk with the visitor's own code (any value above 0).
enum EKyrWalk : int {
    KYR_WALK_ON = 0,
    KYR_WALK_PASS = -1,
    // The walk's own failure: a listing or an open failed (errno set).
    KYR_WALK_FAILED = -2,
};

class IKyrTreeVisitor
{
public:
    virtual ~IKyrTreeVisitor() = default;
    // A folder (open for listing, before what it holds is visited) or a regular file, open. folder is
    // the descriptor of the folder that holds it, name its name there, path the walked folder's path
    // and the names below it, depth 0 for an entry of the walked folder. KYR_WALK_ON, KYR_WALK_PASS or
    // a code above 0 that ends the walk.
    virtual int Entry(int folder, const char* name, int fd, const struct stat& info, const std::string& path,
                      int depth) = 0;
    // Anything else (a link, a pipe, a device, a socket, or a regular file that another holds under a
    // lease), as lstat saw it; not opened. KYR_WALK_ON or a code above 0.
    virtual int Other(int folder, const char* name, const struct stat& info, const std::string& path)
    {
        (void)folder, (void)name, (void)info, (void)path;
        return KYR_WALK_ON;
    }
    // An entry whose kind changed between the listing and the open.
    virtual void Passed(const std::string& path) { (void)path; }
    // A folder nested deeper than KYR_WALK_MAX_DEPTH below the walked one, open for listing; what it
    // holds is not visited. Passed by default. KYR_WALK_ON or a code above 0.
    virtual int Deep(int folder, const char* name, int fd, const struct stat& info, const std::string& path)
    {
        (void)folder, (void)name, (void)fd, (void)info;
        Passed(path);
        return KYR_WALK_ON;
    }
    // A folder the walk leaves (the walked one too), still open: its entries were all visited, or
    // the walk ends early (then what it returns is not heeded). KYR_WALK_ON or a code above 0.
    virtual int Left(int fd, const std::string& path)
    {
        (void)fd, (void)path;
        return KYR_WALK_ON;
    }
};

// A listing of the open folder (an O_PATH descriptor will do) with a place of its own, which moves no
// other reader's: closedir closes it. Null with errno set.
DIR* KyrOpenListing(int folder);

// Walks what the open folder (fd fit for listing) holds, below its path. KYR_WALK_ON when the whole
// tree was visited, the code a visitor ended it with, or KYR_WALK_FAILED with errno set.
int KyrWalkTree(int folder, const std::string& path, IKyrTreeVisitor& visitor);
