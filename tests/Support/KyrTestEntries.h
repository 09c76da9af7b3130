#pragma once
// What tests compare to see that nothing outside a folder changed, and what a group may do with an
// entry: entries as lstat sees them (links never followed) with their access lists.

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// The entry's mode bits as four octal digits ("0640"); "missing" when there is none.
inline std::string KyrTestModeOf(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// The group's permissions in the entry's access (or default) list as rwx bits (4 2 1); -1 without an
// entry for the group.
inline int KyrTestGroupPermissions(const std::string& path, acl_type_t type, gid_t group)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr)
        return -1;
    int permissions = -1;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        auto* qualifier = tag == ACL_GROUP ? static_cast<gid_t*>(acl_get_qualifier(entry)) : nullptr;
        if (qualifier != nullptr && *qualifier == group) {
            acl_permset_t set;
            acl_get_permset(entry, &set);
            permissions = (acl_get_perm(set, ACL_READ) ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) ? 2 : 0) |
                          (acl_get_perm(set, ACL_EXECUTE) ? 1 : 0);
        }
        acl_free(qualifier);
    }
    acl_free(acl);
    return permissions;
}

// Gives the entry the access list of the text ("u::rw-,g::---,o::---,m::rw-,user:4731:rw-"); false
// when it cannot.
inline bool KyrTestSetAccessList(const std::string& path, const std::string& text)
{
    acl_t acl = acl_from_text(text.c_str());
    const bool set = acl != nullptr && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    return set;
}

// One entry: mode, owner, both access lists (of what is no link), and a file's content or a link's
// target; "missing" when there is none.
inline std::string KyrTestDescribeEntry(const std::filesystem::path& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        acl_t acl = S_ISLNK(st.st_mode) ? nullptr : acl_get_file(path.c_str(), type);
        char* listed = acl != nullptr ? acl_to_text(acl, nullptr) : nullptr;
        text += std::string(" | ") + (listed != nullptr ? listed : "-");
        acl_free(listed);
        acl_free(acl);
    }
    if (S_ISREG(st.st_mode)) {
        // A large file (the launcher's program, some 100 MiB in a sanitizer build) by its size and a
        // digest of its bytes, read a block at a time: copied into the text whole it takes seconds
        // of a loaded machine for each look, and two looks are compared.
        std::ifstream in(path, std::ios::binary);
        constexpr size_t kWhole = 64 * 1024;
        if (static_cast<uint64_t>(st.st_size) <= kWhole) {
            std::string content(kWhole, '\0');
            in.read(content.data(), static_cast<std::streamsize>(content.size()));
            content.resize(static_cast<size_t>(in.gcount()));
            text += " " + content;
        } else {
            uint64_t digest = 14695981039346656037ULL; // FNV-1a
            uint64_t size = 0;
            std::vector<char> block(1 << 20);
            while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
                const size_t got = static_cast<size_t>(in.gcount());
                for (size_t i = 0; i < got; ++i)
                    digest = (digest ^ static_cast<unsigned char>(block[i])) * 1099511628211ULL;
                size += got;
            }
            char described[64];
            snprintf(described, sizeof(described), " %llu bytes, digest %016llx", static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(digest));
            text += described;
        }
    } else if (S_ISLNK(st.st_mode)) {
        text += " -> " + std::filesystem::read_symlink(path).string();
    }
    return text;
}

// Every entry below the folder (links not followed) by its relative path, the folder itself as "".
inline std::map<std::string, std::string> KyrTestSnapshot(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries{{"", KyrTestDescribeEntry(folder)}};
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries[fs::relative(it->path(), folder).string()] = KyrTestDescribeEntry(it->path());
    return entries;
}
