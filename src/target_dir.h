// target_dir: a directory that entries are created in, found in and removed from without ever
// leaving it, for archive extraction and for removing an installed package by its list file.
//
// The directory is held by a descriptor; every path below it is a relative path of components,
// walked one component at a time with *at calls and O_NOFOLLOW. A ".." component is refused
// (`split`); a symbolic link met on the way to a directory is followed only when its text resolves
// inside the directory ("." and ".." of the text worked out against the walked components, an
// absolute text taken inside only when it begins with the directory's own path or its real path);
// the last component of a path is never followed. The directory itself is reached under the link
// rule (trusted_path.h), through a link only root or the engine's user can have put there; once it
// is open, how it was reached does not matter.
//
// The descriptors of the last directory path walked without links are kept for the next walk, so
// that the entries of one directory cost one openat each. A caller that removes a directory or a
// link below a walked path calls `clear`, which forgets what that removal may have changed.
//
// Recording (an unpack that can be undone): after `record`, every change below the directory is
// kept in a journal. Directories made by `open` and by a walk that creates are noted; whatever a
// walk or `clear` has to take out of the way is moved aside to a temporary name beside it instead
// of being removed; entries are made at temporary names ("<name>;<tag><8 random hex digits>", the
// tag eight hex digits of its own for the extraction; what is moved aside "<name>;<8 random hex
// digits>") and wait there
// (`staged`) until `commit` moves them to their names, or are moved there at once (`place`). What
// a moved entry replaces waits at the temporary name until `settle`, so that `rollback` can undo
// every change, last first, and put back what stood before. Only where the file system can
// neither exchange two names nor give the old entry a second name is it replaced for good (the
// new entry then stays after a rollback).
//
// The journal on disk (`journal`): the same changes as lines of an open file, each written before
// its change is made (a directory once it is made), so that `undo_journal` can take back in a later
// run what a killed one left. Paths are relative to the directory; TEMP is a temporary name in the
// folder of PATH:
//   "s DIR/TEMP"              a new entry is made at the temporary name
//   "x DIR/TEMP"              that name was taken already: what stands there is not ours
//   "d PATH"                  a directory was made at PATH
//   "a PATH<tab>TEMP"         what stands at PATH moves aside to TEMP
//   "k PATH<tab>TEMP"         what stands at PATH gets the second name TEMP (a commit that cannot
//                             exchange names keeps it there)
//   "i DEV:INO PATH<tab>TEMP" the entry staged at TEMP is that inode and goes to PATH, changing
//                             places with what stands there: one block of these for every staged
//                             entry, written (and flushed) before the commit's first rename, and
//                             one for a link before it takes its name. DEV is the device number
//                             when written; a later run also takes the inode in its folder's file
//                             system as mounted now (another number after a remount)
//   "m MODE PATH"             the directory PATH had that mode (octal) before the extraction set one
//   "t TAG"                   the tag of the staged names: written and flushed before the first
//                             entry is made, so that after a power cut that lost the "s" lines
//                             `undo_journal` still finds every entry at a name with that tag
//   "w PATH"                  (written by the caller) a file the step writes itself at PATH, which
//                             a take-back removes
// The inode is what tells, after a kill at any point of the commit, whether an entry took its name
// (then what stood there waits at its temporary name) or still waits at the temporary name. A "w"
// line whose file was written over one moved aside ("a") is passed over when that one no longer
// waits aside: a take-back by the run itself put it back.
//
// Ownership: the object owns its descriptors; a descriptor returned by `dir_at` belongs to the
// object or to the caller's `holder`, and stays valid until the next call on the object.
// Failure: results say what happened; the text `why` explains a failure for the caller's log line.
// Nothing here logs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fileops.h"

// For tests: the answer to whether the file system of the open directory `fd` has a journal
// whose commit covers every change made before it (empty, the default: the file system is asked).
void target_dir_set_journal_answer(std::function<bool(int fd)> answer);

class TargetDir {
public:
    TargetDir() = default;
    TargetDir(const TargetDir&) = delete;
    TargetDir& operator=(const TargetDir&) = delete;

    // Opens the directory `dir`, links on the way followed only as the link rule allows
    // (trusted_path.h). With `create` a missing one is made first, with its missing parents (0755).
    // 0; -2 when a link on the way is refused; -1 on any other failure (why set).
    int open(const std::string& dir, bool create, std::string& why);
    bool is_open() const { return m_root.ok(); }
    // While recording: whether `open` made the directory (it was missing).
    bool made_itself() const { return !m_made_root.empty(); }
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
    // directory only when it is empty. 0 removed, 1 nothing there, -1 failure (why set; `error`
    // gives the errno, ENOTEMPTY for a directory that holds something).
    int remove(const std::string& rel, std::string& why);
    // Whether something stands at the relative path (not followed).
    bool present(const std::string& rel);
    // Removes the empty directories that hold `rel`, deepest first, up to the first that is missing
    // or not empty. The directory itself is never removed. The relative path of an empty directory
    // that could not be removed otherwise (not allowed, a failing disk), "" when none.
    std::string prune(const std::string& rel);
    // The errno of the last failed step.
    int error() const { return m_error; }
    // Notes that an entry of the folder `folder` (components) was removed another way.
    void removed_in(const std::vector<std::string>& folder) { m_emptied.insert(folder); }
    // Makes the removals of `remove`, `prune`, `removed_in`, `undo_journal` and `settle_journal`
    // since the last call last, by the
    // route of `flush_staged` (one journal commit, one sync of the file system, or each folder
    // that lost an entry flushed). 0, or -1 (why).
    int flush_removed(std::string& why);

    // Recording (see above); call before `open`.
    void record() { m_recording = true; }
    // A temporary name for an entry to be called `path`'s last component in its directory: the
    // name with ";" and 8 hex digits of a fresh random number, so that nobody can plant it
    // beforehand. The caller makes the entry with it exclusively and asks again when the name is
    // taken (`disown`). With a journal the name is written to it first, as a new entry's ("s").
    std::string temp_name(const std::vector<std::string>& path);
    // With a journal: the temporary name `temp` for `path` was taken already ("x").
    void disown(const std::vector<std::string>& path, const std::string& temp);
    // Writes the journal (see above) to the open file `fd`. Not owned; -1: none.
    void journal(int fd) { m_journal = fd; }
    // Flushes the data of every staged regular file (before `commit`, so that no name leads to a
    // file whose data is not on disk), and after it every folder that got or lost a name. Where
    // the file system commits its journal in order (XFS, ext3/ext4 with a journal) the files are
    // written back in batches and waited for, and one journal commit (a flushed unnamed file) makes
    // all of it last; where it has no journal (ext2, ext4 without one, and any other) one sync of
    // the file system (syncfs) does; where either fails, each file is flushed (fdatasync) and each
    // folder (fsync). `flush_staged` also writes the journal's block of inodes and flushes the
    // journal. 0, or -1 (why).
    int flush_staged(std::string& why);
    int flush_folders(std::string& why);
    // Notes an entry made at `temp` in the directory of `path` (all components but the last, as
    // `dir_at` walks them) that `commit` moves to the path's last component. An entry staged
    // earlier for the same path goes first.
    void staged(const std::vector<std::string>& path, const std::string& temp);
    // The temporary name of the entry staged for `path`; "" when none waits.
    std::string staged_name(const std::vector<std::string>& path) const;
    // What stood at `path` before an entry was placed there by `place`: the temporary name it waits
    // at; "" when nothing was placed over anything there. `gone` is set when what stood there (an
    // empty directory) was removed instead.
    std::string displaced_name(const std::vector<std::string>& path, bool& gone) const;
    // The paths whose entries were moved aside to make room for a directory (a file or link stood
    // where one is wanted), joined by "/".
    std::vector<std::string> moved_aside() const;
    // Gives the entry staged for `path` the last component `name` instead, in the same directory:
    // the commit moves it there (an entry staged for that name earlier goes first). False when
    // nothing waits for `path`.
    bool restage(const std::vector<std::string>& path, const std::string& name);
    // Drops the entries staged for `path` and for each of its leading parts (a later entry of that
    // name, or a directory wanted there, takes their place); their temporary files are removed.
    void unstage_path(const std::vector<std::string>& path);
    // Moves the entry staged for `path` to its name at once; `parent` is a descriptor of path's
    // directory from `dir_at`. A directory standing there is replaced only when it is empty. 0, or
    // -1 (why) with the entry still staged.
    int place(int parent, const std::vector<std::string>& path, std::string& why);
    // A directory made outside a walk: `making_dir` names it in the journal before it is made
    // (a later run takes back an empty one of ours, and passes over one that was never made),
    // `made_dir` notes it once made, for the rollback.
    void making_dir(const std::vector<std::string>& path);
    void made_dir(const std::vector<std::string>& path);
    // Moves every staged entry to its name, in the order they were staged. 0, or -1 (why) with
    // the entries moved so far still undoable.
    int commit(std::string& why);
    // Makes the changes final: what was kept aside is removed (the folders it left noted for
    // `flush_removed`), the journal forgotten.
    void settle();
    // Undoes every change of the journal, last first, and removes the directories `open` made.
    // What cannot be undone is described in `problems`, one line each.
    void rollback(std::vector<std::string>& problems);

    // Takes back, last first, what the lines of a journal on disk (see above) say a killed
    // extraction into this directory did: the entries it placed or staged go (found by their
    // inode, or at a temporary name only this engine made, and then only when they belong to the
    // running user), what they replaced or moved aside comes back, the directories it made go when
    // empty, directory modes are set back. Lines it cannot read are passed over. What cannot be
    // undone is described in `problems`, one line each. The folders it changed are noted for
    // `flush_removed`. Not while recording.
    void undo_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems);
    // Finishes, by the lines of a journal on disk, an extraction that was committed (its entries
    // have their names) when a killed run left it: what it kept aside goes, as `settle` would
    // have removed it, the folders noted for `flush_removed`. What cannot be removed is described
    // in `problems`. Not while recording.
    void settle_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems);
    // Moves what stands at `path` (its last component in the directory `parent` from `dir_at`)
    // aside to a temporary name beside it, the "a" line written to the open file `journal` and
    // flushed first, so that undo_journal puts it back. 0 (`temp` the name), or -1 (why).
    int keep_aside(int parent, const std::vector<std::string>& path, int journal, std::string& temp,
                   std::string& why);

private:
    enum class Step { Dir, Link, Fail };
    struct Level {
        std::string name;
        unique_fd fd;
    };
    // One change of the journal. `temp` is a name in the same directory as `path`'s last component.
    struct Change {
        enum Kind : unsigned char {
            MadeDir,     // a directory made at path
            Aside,       // what stood at path waits at temp
            Staged,      // a new entry waits at temp
            Placed,      // a new entry at path; nothing stood there
            PlacedOver,  // a new entry at path; what stood there waits at temp
            Replaced,    // a new entry at path; what stood there is gone
            Dropped,     // nothing (left by unstage)
        };
        Kind kind;
        std::vector<std::string> path;
        std::string temp;
    };

    // Forgets the open directory and takes `dir` (normalised) as the next one; false when empty.
    bool start(const std::string& dir, std::string& why);
    Step step(int at, const std::string& name, bool create, unique_fd& out, std::string& link,
              std::string& why, const std::vector<std::string>& where, size_t depth);
    // Moves what stands at `name` in `at` aside (recording) and notes it under `path`.
    int move_aside(int at, const std::string& name, std::vector<std::string> path, std::string& why);
    // Moves what stands at `name` in `at` to a new temporary name of `path` (its "a" line in the
    // journal, flushed first with `flush`), another name tried when one is taken. 0 (`temp` the
    // name), or -1 (why, m_error).
    int rename_aside(int at, const std::string& name, const std::vector<std::string>& path, bool flush,
                     std::string& temp, std::string& why);
    // Undoes and forgets the entry staged under the joined path `key`, when one waits there.
    void drop_staged(const std::string& key);
    // Moves a staged change's entry to its name in `parent`.
    int move_into_place(int parent, Change& change, std::string& why);
    // Undoes one change.
    void undo(const Change& change, std::vector<std::string>& problems);
    // Forgets the kept descriptors that a change at `depth` components may have made stale.
    void forget_below(size_t depth);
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
    std::vector<std::string> m_last_walk;  // recording: the components the last dir_at walked

    std::set<std::vector<std::string>> m_emptied;  // folders that lost an entry (not recording)

    bool m_recording = false;
    std::vector<Change> m_changes;
    std::map<std::string, size_t> m_staged;  // path joined by "/" -> its Staged change
    std::vector<std::string> m_made_root;    // directories `open` made, outermost first
    int m_journal = -1;
    bool m_inodes_noted = false;  // the journal's block of inodes is written
    std::string m_tag;            // the tag of this extraction's staged names (eight hex digits)
    // How the flushes reach the disk on the directory's file system (`flush_staged` finds out,
    // `flush_folders` goes by it): one journal commit that covers every change before it (XFS,
    // ext3/ext4 with a journal); one sync of the whole file system (syncfs) where no such commit
    // exists; each file and folder by itself where neither can be had.
    enum class Route { commit, sync, each };
    std::optional<Route> m_route;
    static Route route_of(int fd);
    // syncfs of the directory's file system; false when it failed.
    bool sync_file_system();
    // The names given or taken below the directory made to last at once by the route (a journal
    // commit, a sync of the file system); false where the route has no such way or it failed.
    bool names_flushed_whole(Route route);
    // After a sync of the directory's file system: the journal flushed on its own where it lies on
    // another one. False (why) when that failed.
    bool journal_flushed_with_root(std::string& why);
    // A temporary name as `temp_name` makes it, written to the journal as a `kind` line.
    std::string make_temp_name(const std::vector<std::string>& path, char kind);
    // Writes one journal line: `kind`, the path of `dir` joined and `leaf`. False when it could
    // not be written.
    bool note(char kind, const std::vector<std::string>& dir, const std::string& leaf);
    // Writes a journal line about the entry `path` and the temporary name `temp` beside it ("a",
    // "k").
    bool note_pair(char kind, const std::vector<std::string>& path, const std::string& temp);
    // "HEAD PATH<tab>TEMP\n".
    static std::string pair_line(const std::string& head, const std::vector<std::string>& path, const std::string& temp);
    // The "i" line of a staged entry whose status is `st`.
    static std::string inode_line(const Change& change, const struct stat& st);
    // The staged entry of `change`, open for reading (never followed), with its status. 0, or -1
    // (why).
    int open_staged(const Change& change, unique_fd& fd, struct stat& st, std::string& why);
    // Writes the block of "i" lines for the entries still staged (by `flush_staged`, else by
    // `commit`). 0, or -1 (why).
    int note_inodes(std::string& why);
    // Writes the "i" lines `inodes` (none: nothing) to the journal. 0, or -1 (why).
    int write_inodes(const std::string& inodes, std::string& why);
    // Calls `each` with every staged regular file, open for reading, in the order staged, and
    // adds the "i" line of every staged entry to `inodes` (when given); -1 as soon as one cannot
    // be opened (why) or `each` says false (it sets why), else 0.
    int each_staged_file(std::string& why, std::string* inodes,
                         const std::function<bool(const Change&, unique_fd&)>& each);
    // Flushes each staged regular file (fdatasync), adding the "i" lines as `each_staged_file`.
    // 0, or -1 (why).
    int flush_each_staged(std::string& why, std::string* inodes);
    // Flushes the folder holding the directory and those holding the folders `open` made.
    void flush_above();
    // Flushes the journal when there is one. 0, or -1 (why).
    int flush_journal(std::string& why);
    // Removes, below the directory, the entries of ours at staged names tagged `tag` that no line
    // of the journal speaks for (`spoken_for`, paths of temporary names).
    void remove_tagged(const std::string& tag, const std::set<std::string>& spoken_for);
    // One line of `undo_journal`.
    struct JournalLine;
    void undo_line(const JournalLine& line, bool ours, std::vector<std::string>& problems);
};
