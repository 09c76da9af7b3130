#pragma once
// Gives a group of users modify rights on a folder and everything below it, and makes new files
// and folders created there inherit them: a POSIX ACL entry for the group with rwX (execute on
// folders and on files some class may already execute) in each access list, and in each folder's
// default list. The entry is merged into what is there: the owner's, the owning group's and the
// others' entries stay as they are, so nothing becomes world-writable; the mask is recalculated.
//
// Members of that group may change the tree while it is granted (after the first grant they can).
// So the walk never acts on a path: it opens each entry beneath its folder's descriptor without
// following it, checks the kind of what it holds open, and reads and writes the lists through that
// descriptor. Symbolic links, pipes and devices are left alone; an entry that changed its kind
// between the listing and the open, and folders nested deeper than 128 levels, are skipped and
// named in skipped. Stateless; any thread may call it.

#include <string>
#include <vector>

enum EKyrGrantStep : int {
    KYR_GRANT_OK = 0,
    KYR_GRANT_READ_FAILED = 1,  // the folder's access list cannot be read
    KYR_GRANT_GROUP_FAILED = 2, // no such group
    KYR_GRANT_MERGE_FAILED = 3, // the new list cannot be built
    KYR_GRANT_WRITE_FAILED = 4, // a list cannot be written (the tree may be partly done)
};

// KYR_GRANT_OK, or the step that failed with the last error set from errno. skipped (may be null)
// gets the paths of the entries passed over because they changed while the walk met them.
int KyrGrantGroupModifyTree(const std::string& folder, const std::string& group,
                            std::vector<std::string>* skipped = nullptr);
