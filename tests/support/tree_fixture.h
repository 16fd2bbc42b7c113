// Archives and trees for extraction tests: gzip tar archives written from a list of entries (hostile
// ones included), snapshots of extracted trees to compare, and running code as an ordinary user.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One entry of an archive written with libarchive (any path, hostile ones included).
struct ArchiveEntry {
    ArchiveEntry(std::string path_, char type_ = 'f', int mode_ = 0644, std::string data_ = std::string(),
                 long uid_ = 0, long gid_ = 0, std::map<std::string, std::string> xattrs_ = {})
        : path(std::move(path_)), type(type_), mode(mode_), data(std::move(data_)), uid(uid_), gid(gid_),
          xattrs(std::move(xattrs_))
    {
    }
    std::string path;
    char type;  // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link, 'c' device (1, 3)
    int mode;
    std::string data;  // file content, or the target of a link
    long uid;          // owner and group the archive names
    long gid;
    std::map<std::string, std::string> xattrs;  // extended attributes, by name
};
// Writes a gzip-compressed tar (pax) archive of the entries, in order. True on success.
bool write_tgz(const std::string& path, const std::vector<ArchiveEntry>& entries);

// What a tree holds, by relative path: type, permission bits, content or link target, the hard-link
// group (the first path of the group) and, when asked, modification times of files and directories.
struct TreeNode {
    char type = '?';
    mode_t mode = 0;
    std::string content;
    std::string link_group;
    long long mtime = -1;
    bool operator==(const TreeNode& other) const;
};
using Tree = std::map<std::string, TreeNode>;
// Snapshot of everything below `root` (root itself included as ""). `dir_times` records the
// modification times of directories as well as those of files.
Tree snapshot(const std::string& root, bool dir_times);
// The differences between two snapshots, one line each; "" when they are equal.
std::string tree_diff(const Tree& expected, const Tree& actual);

// Writes "keep" to the file `victim` and makes `link` a symbolic link to it: a write that follows
// the link changes the victim.
void plant_link(const std::string& link, const std::string& victim);

// Shell lines that make the tree of one package below `root`: text and binary files in modes
// 0600-0755, a hard-link group, relative links, an empty directory and a file large enough to need
// the extraction's worker thread.
std::string package_tree(const std::string& root);

// Makes the folder and gives it to the user that `as_ordinary_user` runs as, and opens its parent
// for search, so that that user can work there.
void give_to_ordinary_user(const std::string& folder);

} // namespace testsupport
