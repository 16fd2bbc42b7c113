// fileops: creating, copying, moving, removing and testing files and directories, plus the
// path-text helpers that go with them (dirname, basename, extension, length check, octal modes).
//
// Contract: free functions on path text (bytes, no character set assumed); none throws. Truth
// results are int 1/0, status results 0 for success and -1 for failure unless a function says
// otherwise. Logging: each function says what it logs; one that says nothing logs nothing (its
// result and errno tell the caller). "Error line" means one `error` line, "note" one `print_log`
// line. Functions that say "normalised" pass the path through `path` (pathutil) first; the others
// use the text unchanged.
// Symbolic links: removal never follows a link (a link is removed itself, never what it points
// to); copies recreate a link as a link with the same target text. Files this module writes are
// opened without following a link at the final name, so a planted link is never written through.
// Nothing here keeps state or owns memory beyond the call; the owners at the end (unique_fd,
// unique_dir, unique_file) are how the engine holds descriptors and streams.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Creates every missing directory of the normalised path with `mode` (subject to the umask).
// 0 when the last one was created or an entry of that name already exists, else -1. Silent.
int folder_create(std::string path, unsigned int mode);
// As folder_create; the directories this call made are appended to `made`, outermost first, so that
// `remove_made_dirs` can take them away again.
int folder_create(std::string path, unsigned int mode, std::vector<std::string>& made);
// Removes the directories a folder_create made (`made` as it filled it), deepest first, each only
// when it is an empty folder of the engine's user reached under the link rule (trusted_path.h:
// removed through its parent's descriptor); one that stays keeps its parents. `made` is emptied.
// Logs nothing.
void remove_made_dirs(std::vector<std::string>& made);
// As folder_create; every directory this call makes gets exactly `mode`, whatever the umask, and
// its name is flushed in its parent (flush_dir), so that a record made in it outlasts a power cut
// (the engine's own folders: records, settings, markers). 0 or -1 as folder_create (also when a
// mode cannot be set or a parent cannot be flushed). Silent.
int folder_create_exact(std::string path, unsigned int mode);
// As folder_create with mode 0755, refusing an empty name or one of at most one byte ("/") with a
// note naming the function; a failing creation is silent as in folder_create.
int folder_create_protected(std::string path);

// Truth tests, silent. is_dir and is_file follow symbolic links; is_link does not.
int is_dir(const std::string& path);
int is_file(const std::string& path);
int is_link(const std::string& path);
// An existing regular file: can it be opened for writing (content untouched); else access(W_OK).
int is_writable(std::string path);
// Can programs run from `dir`? Probes with a small script whose name begins with `probe_name`,
// created exclusively in `dir` and removed afterwards. An empty probe name only tests the
// directory's search permission. Logs an error line naming the function when the probe name holds
// a "/" or the probe cannot be created or written; running it leaves execute_args' notes, removing
// it remove_file's line when that fails.
int is_executable(std::string dir, std::string probe_name);

// Size in bytes (links followed), -1 on failure with an error line: "file_size: path is empty", or
// `Can't stat file "<path>": <reason>`.
int64_t file_size(const std::string& path);
// Writes `length` bytes of `data` (0 = all of it) to the file, created (0666 & ~umask) or
// truncated; never writes through a symbolic link at `path`. 0 or -1 with the error line
// `Can't write file "<path>": <reason>`.
int write_file(std::string path, std::string data, long long length);

// Copies one file in 4096-byte blocks and gives the copy the source's permission bits. A source
// that is a symbolic link is recreated as a link (link_copy). Copying a text onto itself is
// skipped (0); with `skip_existing` an existing destination is left alone (0). A missing
// destination parent is created with mode 0775. The last flag has no effect; plug-ins pass it, so
// it stays. Notes (naming the function) tell each step: a skip, a created parent, the copy, the
// permissions, the end. A failure gives an error line naming the function; a failed read or write
// followed by a failed close gives two. A link source leaves link_copy's lines instead.
int file_copy(std::string source, std::string destination, bool skip_existing, bool unused);
// Recreates the symbolic link `source` at `destination` with the same target text. A note names the
// target; a failure to read the link gives an error line naming the function; then link_create's
// lines.
int link_copy(const std::string& source, const std::string& destination);
// Creates the symbolic link `link` -> `target` (target text unchanged). With `create_parent` a
// missing parent directory is created (0775); without it that is a failure. A missing parent gives a
// note either way; a failed symlink an error line naming the function (with "0" for the reason).
int link_create(const std::string& link, const std::string& target, int create_parent);
// Copy followed by removal of the source; the lines of file_copy and remove_file.
int file_move(std::string source, std::string destination);

// Recursive copy in the engine: regular files and links of `source` go to `destination`, files
// whose extension equals `banned_extension` (when non-empty) are skipped, and the destination
// paths copied are appended to `copied` when it is not null. Stops at the first failure and
// returns its code; 0 when every entry went through. Directories are created only as parents.
// Logs file_copy's lines for each file, a note (naming file_copy) for each banned file, and an
// error line naming the function for a link where a destination directory belongs.
int dir_copy(const std::string& source, const std::string& destination, const bool& skip_existing,
             const std::string& banned_extension, std::vector<std::string>* copied);
// dir_copy with existing destination files overwritten.
int dir_copy_except_extension(const std::string& source, const std::string& destination,
                              const std::string& banned_extension, std::vector<std::string>* copied);
// Bulk copy of the normalised directory `source` (a trailing "/*" is allowed and means the same)
// into the existing directory `destination`: every entry whose name does not begin with "." and,
// below them, everything - files, directories and symbolic links (as links) - with its owner (where
// the engine may set it), mode and times; entries already in the destination are replaced. Names
// are taken literally. Below the two named directories no link is followed: a link or hard link
// at a destination name is replaced, never written through, and a link where a directory belongs
// is not entered. Every entry is tried; 0 when all were copied, 1 when any failed, the source or
// destination could not be opened, or the source held nothing to copy. One error line naming the
// function per failure.
int dir_copy(std::string source, std::string destination);

// How dir_copy_at copies.
struct dir_copy_rules {
    bool keep_owner = true;  // each copy gets the owner of its source, where the engine may set it
    mode_t clear = 0;        // permission bits the copies do not get (022: nobody else may write)
    bool only_own = false;   // an entry at a destination name is replaced or entered only when it
                             // belongs to the engine's user; any other stays, and its copy fails
    std::vector<std::pair<dev_t, ino_t>> left_out;  // files not copied, by identity
};
// dir_copy between two open folders by `rules`: every entry of `from` whose name does not begin
// with "." and everything below it, as dir_copy copies it, never through a link. `source` and
// `destination` name the two folders in the lines. 0 when every entry was copied; 1 otherwise,
// with `failed` naming the first copy that failed and why ("<destination>/rpm/a.rpm: Input/output
// error"), or the source holding nothing to copy. One error line naming dir_copy per failure. The
// fault injector is asked before each file's content is written ("write", the copy's name).
int dir_copy_at(int from, int to, const std::string& source, const std::string& destination,
                const dir_copy_rules& rules, std::string& failed);

// The text with a backslash before every blank. Silent, as are the other path-text helpers below
// unless they say otherwise.
std::string escape_path(const std::string& text);

// Unlinks the normalised path (a link itself, never its target). With `tolerate_missing` a missing
// file is success. 0 or -1; an empty path fails silently, another failure gives the error line
// `remove_file: can't delete file "<path>": <reason>`. The flush observer sees the unlink.
int remove_file(std::string path, int tolerate_missing);
// remove_file (a missing file is success), then the folder flushed: the name is gone on disk
// before any later change. On a file system without a journal a name whose removal was not written
// out comes back after a power cut, leading to whatever file got the freed inode meanwhile. 0, or
// -1 with remove_file's line or `remove_file: can't flush the folder of "<path>": <reason>`.
int remove_file_flushed(const std::string& path);
// Removes the normalised directory tree; links inside are removed, never followed. 0 or -1. Every
// entry that cannot be removed gives an error line of its own, and so does the directory itself;
// the lines name remove_file ("can't delete file" / "can't delete directory").
int remove_dir(std::string path);
// Removes the entry `name` of the directory open as `dir` (a link itself) and, for a directory,
// everything in it, as remove_dir does: never through a link, one error line per entry that stays
// (`shown` names the entry in the lines). 0 or -1.
int remove_entry_at(int dir, const std::string& name, const std::string& shown);
// Removes everything in the directory open as `dir` (the descriptor stays the caller's), as
// remove_entry_at does for each entry. 0, or -1 when an entry stayed.
int remove_dir_contents(int dir, const std::string& shown);
// Removes the normalised path when it is an empty directory (recursive: first every empty
// directory below it). 0 removed, 1 the path doesn't exist, -1 failure (a link, not empty, ...).
// Lines naming the function: an error line for a link, for a path that cannot be read as a link
// (a missing one included, with its errno) and for a directory that cannot be listed; a note with
// the errno when the directory itself is not removed (missing or not empty included).
int remove_dir_if_empty(std::string path, int recursive);
// Removes empty directories from `start` upwards, stopping at `stop` (compared as text), at the
// first directory that can't be removed, or at a missing one. A note naming the function at the
// start and for each step, an error line when `start` is no directory, and remove_dir_if_empty's
// lines.
void remove_empty_dir_tree(std::string start, std::string stop);
// A directory: remove_dir_if_empty; anything else: remove_file, missing tolerated. Their lines.
void remove_fs_entry(std::string path);

// Path text; a separator is "/" or "\".
// Text before the last separator; kept with it when it is also the first one ("/usr" -> "/",
// "usr/lib" -> "usr/"); "" without a separator.
std::string get_dirname(const std::string& path);
// Text after the last separator; the whole text without one.
std::string get_basename(const std::string& path);
// Text after the last "." anywhere in the path; "" without one.
std::string getExtension(const std::string& path);
// False (with an error line) for a path over 4096 bytes or one of its last 16 components over
// 255 bytes. The error line names the function.
int is_valid_path_length(const std::string& path);
// Value of an octal permission text ("755" -> 493, trailing non-digits ignored); 0 on error, with
// the note "Incorrect permissions string: <text>" for a bad digit or a value beyond int.
int oct_string2dec(const char* text);

// Owns a file descriptor and closes it when it goes.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : m_fd(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    // Closes what this one owns and takes over the other's descriptor.
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes now; the close result, 0 when nothing was open.
    int reset();

private:
    int m_fd;
};

namespace fileops_detail {
struct dir_closer {
    void operator()(DIR* dir) const
    {
        if (dir)
            closedir(dir);
    }
};
struct stream_closer {
    void operator()(std::FILE* file) const
    {
        if (file)
            std::fclose(file);
    }
};
} // namespace fileops_detail

// Owns a directory stream and closes it when it goes.
using unique_dir = std::unique_ptr<DIR, fileops_detail::dir_closer>;
// Owns a C stream and closes it when it goes (without a look at the close result: a writer that
// must know closes it itself, `std::fclose(file.release())`).
using unique_file = std::unique_ptr<std::FILE, fileops_detail::stream_closer>;
// The directory open as `fd` as a stream that owns the descriptor from now on; empty (errno set,
// the descriptor closed) when `fd` is not open or not a directory.
unique_dir open_dir_stream(unique_fd fd);

// What create_new_file does with an entry that already stands at the name.
enum class existing_entry {
    fail,                   // nothing is removed; the call fails with EEXIST
    replace_file_or_link,   // a regular file or a link (the link itself) is removed first; any
                            // other entry stays and the call fails with EEXIST
    replace_non_directory,  // anything but a directory is removed first (a link itself)
};
// Creates `name` in the directory open as `dir` as a new file with `mode` (less the creation mask),
// open for writing (with `readable` for reading too) and closed on exec. The file is created
// exclusively and never through a link, so nothing that stood at the name is written to.
// Logs nothing: on failure the result is not ok() and errno says why (EEXIST: an entry stands at
// the name and `existing` kept it).
unique_fd create_new_file(int dir, const std::string& name, unsigned int mode, existing_entry existing,
                          bool readable = false);
// The same for a path (relative to the working directory).
unique_fd create_new_file(const std::string& path, unsigned int mode, existing_entry existing,
                          bool readable = false);

// The level `name` of the folder open as `at`, opened with O_PATH: looked at without following a
// link first, and followed only when it is one (as a lookup of the whole name would follow it). Not
// ok() with errno when it is missing. Silent.
unique_fd open_path_level(int at, const std::string& name);
// Makes `prefix` followed by six random letters or digits in the folder open as `dir`,
// exclusively and never through a link: a folder of mode 0700 (opened) with `directory`, else a
// file of mode 0600 (open for reading and writing). `name` gets the name made. Silent; not ok()
// with errno on failure.
unique_fd create_unique_at(int dir, const std::string& prefix, bool directory, std::string& name);
// The same, locked (flock, LOCK_EX) through the descriptor given back before the caller gets it: a
// private entry of a living run, which a later run of the same user tells from one a dead run left
// (tempfolder_remove_left). A name another run's clean-up took in between is given up for a new one.
unique_fd create_locked_at(int dir, const std::string& prefix, bool directory, std::string& name);

// The name by which this process reaches the file open as `fd` ("/proc/self/fd/<n>"): opening it
// opens that very file, whatever stands at the file's path by now. For calls that take a name only
// (dlopen).
std::string descriptor_path(int fd);

// Fills the buffer from an open descriptor, retrying short reads and interrupts: the bytes read
// (fewer only at the end of the file), or -1 on an error (errno set). Silent.
ssize_t fd_read_full(int fd, char* data, std::size_t length);
// Fills the buffer from `offset` of an open file (pread), retrying short reads and interrupts: true
// when every byte was read, false at an error or where the file ends first. Silent.
bool fd_pread_all(int fd, void* buffer, std::size_t length, int64_t offset);
// Writes the whole buffer to an open descriptor, retrying short writes and interrupts; returns the
// bytes written (fewer only on an error, errno set). Silent: safe to call from a signal handler.
std::size_t fd_write_all(int fd, const char* data, std::size_t length);
// The same for a text; true when all of it was written.
bool fd_write_all(int fd, const std::string& text);
// Writes `text` to a new file beside `target` and renames it over `target`, so that a reader sees
// the old content or the new, never a part, and a link at the name is replaced, never written
// through. Durable: the new file is flushed before the rename and the folder after it, so that a
// power cut leaves the old file or the new one, never an empty one. The temporary file,
// "<target>.XXXXXX", is locked (flock) while it is written: `remove_stale_temps` can tell one left
// by a killed run from one being written. With `mode` >= 0 the file gets that mode; otherwise it
// keeps the mode and owner of the regular file it replaces, and a new one gets 0666 less the
// creation mask. True on success; on failure the temporary file is gone, `target` untouched, and
// one error line names the function. A folder that cannot be flushed after the rename fails the call
// too (the error line says so): the new file then stands at the name, but may not outlast a power
// cut.
bool file_replace(const std::string& target, const std::string& text, int mode = -1);
// The mode for a record the engine rewrites at `target` (a file it reads back later): that of the
// regular file there within `most`, else `most` less the creation mask; never a bit outside
// `most` (0644: nobody else can write it, whatever the umask). Silent.
int record_mode(const std::string& target, unsigned int most);
// file_replace, keeping the new file open (read and write) and locked; not ok() on failure.
unique_fd file_replace_kept(const std::string& target, const std::string& text, int mode = -1);

// Through the descriptor `dir` of a folder the run holds, whose entries another user may make
// (a sticky one), file_replace's ways with one more rule: only an entry of the engine's user is
// ever replaced. `file_temp_at` makes file_replace's locked temporary file "<name>.XXXXXX" there
// exclusively (mode 0600; not ok() with errno on failure). `file_put_own_at` renames the file
// `temp` of the folder to `name`: over a regular file or a link of the engine's user (the link
// itself, never what it leads to); where nothing stands, without replacing what someone else may
// have put there meanwhile; anything else stays where it is (another user's entry, a folder), and
// the call is false with `why` saying what stands there ("user 4242 owns /tmp/a.cfg") or what
// failed (`shown` names the entry). `file_replace_own_at` writes `text` that way with `mode`,
// flushed, the folder flushed after the rename; false with `why`, the temporary file gone and
// whatever stood at the name unchanged. All three are silent.
unique_fd file_temp_at(int dir, const std::string& name, std::string& temp);
bool file_put_own_at(int dir, const std::string& temp, const std::string& name, const std::string& shown,
                     std::string& why);
bool file_replace_own_at(int dir, const std::string& name, const std::string& shown, const std::string& text,
                         int mode, std::string& why);

// Removes from `dir` the temporary files of file_replace ("<base>.XXXXXX", six letters or
// digits) whose base `ours` accepts, that are regular files of the running user and that nobody
// holds (their writer ended before renaming them); with `any`, held or not (the caller holds the
// lock under which such files are made, so none is being written). A note per file removed, and
// the folder flushed after the last (see remove_file_flushed). The number removed. `left_text`, when given, gets the text of each such file before it goes (what the
// killed writer meant to put in place).
int remove_stale_temps(const std::string& dir, const std::function<bool(const std::string&)>& ours, bool any = false,
                       const std::function<void(const std::string&)>& left_text = nullptr);
// The same in the folder open as `at` (named `dir` in the lines), never looked up by its name.
int remove_stale_temps_at(int at, const std::string& dir, const std::function<bool(const std::string&)>& ours,
                          bool any = false, const std::function<void(const std::string&)>& left_text = nullptr);

// Flushing. `flush_file` writes a file's data (and the metadata needed to read it) to the disk
// (fdatasync), `flush_dir` a folder's entries (fsync), so that a name made or renamed in it
// survives a power cut. True when flushed, or when the file system has nothing it can flush.
bool flush_file(int fd, const std::string& name);
bool flush_dir(int fd, const std::string& name);
bool flush_dir(const std::string& dir);
// Writes everything of the file system that holds `fd` to the disk (syncfs): where no journal
// commit covers earlier changes, one call in place of a flush per file and folder. True when done.
bool flush_fs(int fd, const std::string& name);
// Renames `from` to `to` in the folder `at` without replacing what stands at `to` (errno EEXIST);
// where the file system cannot be asked that, the name is tested first. 0 or -1 (errno).
int rename_noreplace(int at, const std::string& from, const std::string& to);
// renameat, seen by the flush observer.
int rename_observed(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Whether one journal commit of the file system of the open file or folder `fd` covers every
// change made on it before, in the order made (XFS, ext3 and ext4 with a journal; ext2 and an ext4
// without one share ext4's type but have no such commit): the answer of
// `fileops_set_journal_answer` when one is set (tests), else the file system's.
bool fileops_commits_in_order(int fd);
// For tests: the answer to `fileops_commits_in_order` (empty, the default: the file system is asked).
void fileops_set_journal_answer(std::function<bool(int fd)> answer);
// A journal commit of the file system of the folder `fd` that covers everything changed on it
// before: a new unnamed file there is given a byte and flushed (flush_file: within a batch on that
// file system it waits for the batch's commit), then it goes. False where the file system cannot
// make such a file.
bool fileops_commit_journal(int fd, const std::string& shown);

// A step's flushes gathered into one. Where every folder a step writes in lies on one file system
// whose journal commits in order (fileops_commits_in_order), the step's changes last in the order
// they were made whatever a power cut keeps: a later one lasts only with every earlier one, so the
// step looks afterwards as if a kill had ended it at some moment, which the next run finishes as
// it finishes a killed one. While a batch made for such folders lives, `flush_file` of a file on
// that file system only writes its data back and waits for it (sync_file_range), `flush_dir` of
// a folder there does nothing, and at the batch's end one journal commit (fileops_commit_journal
// in the first of the folders that allows it, else a sync of the file system) makes all of it
// last. A flush on another file system meanwhile commits the batch's changes first and then
// flushes as without a batch; `flush_fs` of the batch's file system stands for the commit. Where
// the folders lie on more than one file system (their nearest existing ancestors), or on one
// without such a commit, the batch changes nothing. Batches nest: an inner one joins the outer one
// on the same file system, else it stays idle and only the outer one commits. Process-wide, for
// the engine's own thread.
class flush_batch {
public:
    explicit flush_batch(const std::vector<std::string>& folders);
    ~flush_batch();
    flush_batch(const flush_batch&) = delete;
    flush_batch& operator=(const flush_batch&) = delete;
    // Makes what the batch gathered last now. True, or false when the commit failed (logged).
    bool settle();

private:
    bool m_owner = false;  // this batch began the gathering and ends it
};

// For tests: the order in which the engine flushes, renames and unlinks. The observer is called
// with each step before it is taken (the name of the file, folder, file system, new name or name
// removed); empty: none (the default). Unlinks are those of remove_file and remove_stale_temps.
// "write" is no step the observer sees: the fault injector below names it.
enum class flush_step { file, dir, rename, fs, unlink, write };
using flush_observer = std::function<void(flush_step, const std::string&)>;
void fileops_set_flush_observer(flush_observer hook);
// For tests: an error in place of a step. The injector is asked before each flush of a file, folder
// or file system, each rename_observed, each unlink of remove_file and each write of
// file_replace's temporary file ("write", the temporary file's name), with the names the observer
// gets; a non-zero answer is the errno
// the step then fails with, untaken. Empty: none (the default).
using fault_injector = std::function<int(flush_step, const std::string&)>;
void fileops_set_fault_injector(fault_injector hook);
// Tells the observer of a step taken another way (a file's data written and waited for).
void flush_observed(flush_step step, const std::string& name);
