// Test packages built at test time: RPM files from a readable spec through rpmbuild, gzip tar
// archives and file trees from a list of entries, and snapshots of extracted trees to compare.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The readable source of one RPM package. `install` is the shell text of the %install section
// (it fills %{buildroot}); `files` the lines of %files; `scripts` maps a section head ("%post",
// "%preun -p /bin/bash" ...) to its body.
struct RpmSpec {
    std::string name = "tpkg";
    std::string version = "1.0";
    std::string summary = "test package";
    std::vector<std::string> prefixes;
    std::string compressor = "gzip";  // gzip, xz or zstd
    std::string install;
    std::vector<std::string> files;
    std::map<std::string, std::string> scripts;
};

// Builds the package with rpmbuild below `work` (a private _topdir, HOME and .rpmmacros there) and
// returns the path of the .rpm file; "" when rpmbuild failed (its output is then in work/rpmbuild.log).
std::string build_rpm(const RpmSpec& spec, const std::string& work);

// One entry of an archive written with libarchive (any path, hostile ones included).
struct ArchiveEntry {
    std::string path;
    char type = 'f';  // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
    int mode = 0644;
    std::string data;  // file content, or the target of a link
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

// Runs `fn` as an ordinary user: when the test runs as root, in a forked child that has dropped to
// the "nobody" user; otherwise in this process. Returns what `fn` returned (0-255; -1 when the
// child could not be run). The folder `owned` is made and given to that user, and its parent is
// opened for search, so that the user can work there.
int run_unprivileged(const std::string& owned, const std::function<int()>& fn);

} // namespace testsupport
