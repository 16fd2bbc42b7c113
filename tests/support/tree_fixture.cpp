/*
 * Writes gzip tar archives from lists of entries and records folder trees as sorted maps that
 * tests can compare. snapshot starts walk at the root; the recursion fills one Tree and shares one
 * map of inodes, which gives hard links a common group name. tree_diff then sets two such trees
 * side by side and describes the nodes that differ. The other helpers prepare the ground: a link
 * with its victim, shell text that the caller has to run, and a folder handed to the ordinary
 * user.
 */
#include "tree_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "process.h"
#include "test_support.h"

namespace testsupport {

bool write_tgz(const std::string& path, const std::vector<ArchiveEntry>& entries)
{
    struct archive* a = archive_write_new();
    // Each step runs only if the one before it succeeded. After a failure the loop below stops at
    // its first entry, and the close and free are still reached.
    bool ok = a && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
              archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const ArchiveEntry& e : entries) {
        if (!ok)
            break;
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, mode_t(e.mode));
        // One fixed time for every entry, so a test knows the modification time to expect after
        // extraction.
        archive_entry_set_mtime(entry, 1600000000, 0);
        archive_entry_set_uid(entry, la_int64_t(e.uid));
        archive_entry_set_gid(entry, la_int64_t(e.gid));
        for (const auto& attribute : e.xattrs)
            archive_entry_xattr_add_entry(entry, attribute.first.c_str(), attribute.second.data(), attribute.second.size());
        switch (e.type) {
        case 'd':
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case 'l':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case 'h':
            // A hard link is a regular entry that names its target. It gets no size, and no data
            // follows its header.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case 'c':
            // Only a header is written, so no device node is made and no special rights are needed
            // here.
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        default:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size has to be set before the header goes out, because a tar header carries it
            // ahead of the data.
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
        }
        // Only ARCHIVE_OK counts, so a mere warning from libarchive also makes the result false.
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
        if (ok && e.type == 'f')
            ok = archive_write_data(a, e.data.data(), e.data.size()) == la_ssize_t(e.data.size());
        archive_entry_free(entry);
    }
    if (a) {
        // The close comes first in the expression so that it also runs after an earlier failure.
        // It writes out what is still buffered, so its own failure counts, and its success does
        // not hide an earlier one.
        ok = archive_write_close(a) == ARCHIVE_OK && ok;
        archive_write_free(a);
    }
    return ok;
}

bool TreeNode::operator==(const TreeNode& other) const
{
    // Times that were not recorded are -1 on both sides, so two snapshots should be taken with the
    // same dir_times.
    return type == other.type && mode == other.mode && content == other.content &&
           link_group == other.link_group && mtime == other.mtime;
}

namespace {

void walk(const std::string& root, const std::string& rel, bool dir_times, Tree& tree,
          std::map<std::pair<dev_t, ino_t>, std::string>& groups)
{
    const std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    // lstat keeps links from being followed, so a link to a parent folder cannot cause endless
    // recursion. An entry that cannot be examined is left out, and tree_diff then reports it as
    // missing.
    if (lstat(full.c_str(), &st) != 0)
        return;
    TreeNode node;
    node.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        node.type = 'l';
        node.mode = 0;
        char target[4096];
        ssize_t n = readlink(full.c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the returned length decides; a failure gives an
        // empty target.
        node.content.assign(target, n > 0 ? size_t(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        node.type = 'f';
        node.content = read_file(full);
        node.mtime = st.st_mtime;
        if (st.st_nlink > 1) {
            // Paths are visited in sorted order, so the group is named by its first path.
            auto key = std::make_pair(st.st_dev, st.st_ino);
            // emplace keeps an existing entry. With bin/tool, bin/tool-hard and lib/tool-hard2 on
            // one inode, all three get the group "bin/tool".
            auto found = groups.emplace(key, rel).first;
            node.link_group = found->second;
        }
    } else if (S_ISDIR(st.st_mode)) {
        node.type = 'd';
        if (dir_times)
            node.mtime = st.st_mtime;
    }
    tree[rel] = node;
    if (!S_ISDIR(st.st_mode))
        return;
    std::vector<std::string> names;
    if (DIR* d = opendir(full.c_str())) {
        // The names are collected and the folder closed before descending, so deep trees do not
        // hold a descriptor open per level.
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        walk(root, rel.empty() ? name : rel + "/" + name, dir_times, tree, groups);
}

std::string describe(const TreeNode& n)
{
    std::ostringstream out;
    // std::oct stays in force on the stream, hence the switch back to decimal before the time.
    out << n.type << " mode " << std::oct << n.mode << std::dec << " mtime " << n.mtime;
    if (!n.link_group.empty())
        out << " group " << n.link_group;
    if (n.type == 'l')
        out << " -> " << n.content;
    else if (n.type == 'f')
        out << " " << n.content.size() << " bytes";
    return out.str();
}

} // namespace

Tree snapshot(const std::string& root, bool dir_times)
{
    Tree tree;
    // The map is new for each snapshot: inode numbers are never compared between trees, only the
    // group names made from them.
    std::map<std::pair<dev_t, ino_t>, std::string> groups;
    walk(root, "", dir_times, tree, groups);
    return tree;
}

// A "differs" line whose two descriptions are the same means that the bytes of a file differ,
// since only its size is printed.
std::string tree_diff(const Tree& expected, const Tree& actual)
{
    std::string out;
    for (const auto& e : expected) {
        auto found = actual.find(e.first);
        if (found == actual.end())
            out += "missing: /" + e.first + "\n";
        else if (!(found->second == e.second))
            out += "differs: /" + e.first + ": expected " + describe(e.second) + ", got " +
                   describe(found->second) + "\n";
    }
    for (const auto& a : actual)
        if (!expected.count(a.first))
            out += "extra: /" + a.first + "\n";
    return out;
}

void plant_link(const std::string& link, const std::string& victim)
{
    write_file(victim, "keep");
    if (symlink(victim.c_str(), link.c_str()) != 0)
        ADD_FAILURE() << "cannot make the link " << link;
}

std::string package_tree(const std::string& root)
{
    // The root is put in unquoted, so it must hold no blanks or shell characters. The blob is
    // random: compare an extracted tree with its own source, not with a second run of these lines.
    return "d=" + root + "\n"
           "mkdir -p $d/bin $d/lib/sub $d/empty $d/share/doc\n"
           "printf 'readme\\n' > $d/share/doc/README; chmod 0644 $d/share/doc/README\n"
           "printf 'secret\\n' > $d/share/private; chmod 0600 $d/share/private\n"
           "printf 'group\\n' > $d/share/group; chmod 0640 $d/share/group\n"
           "printf '#!/bin/sh\\necho hi\\n' > $d/bin/tool; chmod 0755 $d/bin/tool\n"
           "printf 'own\\n' > $d/bin/own; chmod 0700 $d/bin/own\n"
           "printf 'x\\n' > $d/bin/grp; chmod 0750 $d/bin/grp\n"
           "ln $d/bin/tool $d/bin/tool-hard; ln $d/bin/tool $d/lib/tool-hard2\n"
           "ln -s tool $d/bin/tool-link; ln -s ../share/doc/README $d/lib/sub/readme\n"
           "head -c 1300000 /dev/urandom > $d/lib/blob.bin; chmod 0644 $d/lib/blob.bin\n"
           "seq 1 20000 > $d/lib/numbers.txt\n";
}

void give_to_ordinary_user(const std::string& folder)
{
    run_shell("mkdir -p " + shell_quote(folder));
    // Without root the folder already belongs to the user the checks run as.
    if (geteuid() != 0)
        return;
    // For "/tmp/x/out" the parent is "/tmp/x". The path must therefore contain a slash with a
    // folder before it.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (chmod(parent.c_str(), 0755) != 0 || chown(folder.c_str(), 65534, 65534) != 0)
        ADD_FAILURE() << "cannot give " << folder << " to the ordinary user";
}

} // namespace testsupport
