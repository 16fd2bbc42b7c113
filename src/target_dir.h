// target_dir: a directory that entries are created in, found in and removed from without ever
// leaving it, for archive extraction and for removing an installed package by its list file.
//
// The directory is held by a descriptor; every path below it is a relative path of components,
// walked one component at a time with *at calls and O_NOFOLLOW. A ".." component is refused
// (`split`); a symbolic link met on the way to a directory is followed only when its text resolves
// inside the directory ("." and ".." of the text worked out against the walked components, an
// absolute text taken inside only when it begins with the directory's own path or its real path);
// the last component of a path is never followed. How the directory itself was reached (through
// linked ancestors) does not matter once it is open.
//
// The descriptors of the last directory path walked without links are kept for the next walk, so
// that the entries of one directory cost one openat each. A caller that removes a directory or a
// link below a walked path calls `clear`, which forgets what that removal may have changed.
//
// Ownership: the object owns its descriptors; a descriptor returned by `dir_at` belongs to the
// object or to the caller's `holder`, and stays valid until the next call on the object.
// Failure: results say what happened; the text `why` explains a failure for the caller's log line.
// Nothing here logs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fileops.h"

class TargetDir {
public:
    TargetDir() = default;
    TargetDir(const TargetDir&) = delete;
    TargetDir& operator=(const TargetDir&) = delete;

    // Opens the directory `dir` (links on the way followed: the caller chose it). With `create` a
    // missing one is made first, with its missing parents (0777 less the umask). 0 or -1 (why set).
    int open(const std::string& dir, bool create, std::string& why);
    // Opens the directory `dir` walking it from "/" (or the working directory) without following
    // any link: 0; -2 when a component is a symbolic link; -1 on any other failure (why set).
    int open_without_links(const std::string& dir, std::string& why);
    bool is_open() const { return m_root.ok(); }
    int fd() const { return m_root.get(); }
    // The real path of the open directory (from its descriptor); "" when none is open.
    std::string real_path() const;

    // The components of a relative path ("" and "." dropped; a leading "/" means the directory
    // itself). False when a component is ".." or holds a NUL byte.
    static bool split(const std::string& rel, std::vector<std::string>& components);

    // The directory named by the first `count` components, as a descriptor owned by the object or
    // by `holder`; -1 with `why` set on failure. With `create`, missing directories are made
    // (0777 less the umask) and a non-directory in the way of one is replaced.
    int dir_at(const std::vector<std::string>& components, size_t count, bool create, unique_fd& holder,
               std::string& why);

    // Removes what stands at `name` in the directory `parent` (a descriptor from the last `dir_at`,
    // which walked `depth` components), so that a new entry can take its place: a directory only
    // when it is empty, anything else unlinked without being followed. 0 or -1 (why set).
    int clear(int parent, size_t depth, const std::string& name, std::string& why);

    // Removes the entry at the relative path: a file or link is unlinked (never followed), a
    // directory only when it is empty. 0 removed, 1 nothing there, -1 failure (why set).
    int remove(const std::string& rel, std::string& why);
    // Removes the empty directories that hold `rel`, deepest first, up to the first that is missing
    // or not empty. The directory itself is never removed.
    void prune(const std::string& rel);

private:
    enum class Step { Dir, Link, Fail };
    struct Level {
        std::string name;
        unique_fd fd;
    };

    // Forgets the open directory and takes `dir` (normalised) as the next one; false when empty.
    bool start(const std::string& dir, std::string& why);
    Step step(int at, const std::string& name, bool create, unique_fd& out, std::string& link,
              std::string& why);
    int resolve(std::vector<std::string> base, std::vector<std::string> rest, const std::string& link, bool create,
                unique_fd& holder, std::string& why);
    int remove_at(const std::vector<std::string>& parts, bool directory_only, std::string& why);
    bool map_absolute(const std::string& text, std::vector<std::string>& rel);

    unique_fd m_root;
    std::string m_path;  // as given, normalised
    std::string m_real;  // real path, worked out on first need
    std::vector<Level> m_stack;  // directories of the last walk without links, from the root down
    bool m_last_cached = true;   // the last dir_at walked no link
    int m_error = 0;             // errno of the last failed step
};
