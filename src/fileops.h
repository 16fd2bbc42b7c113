// fileops: creating, copying, moving, removing and testing files and directories, plus the
// path-text helpers that go with them (dirname, basename, extension, length check, octal modes).
//
// Contract: free functions on path text (bytes, no character set assumed); none throws. Truth
// results are int 1/0, status results 0 for success and -1 for failure unless a function says
// otherwise. Every failure leaves one log line naming the function. Functions that say "normalised"
// pass the path through `path` (pathutil) first; the others use the text unchanged.
// Symbolic links: removal never follows a link (a link is removed itself, never what it points
// to); copies recreate a link as a link with the same target text. Files this module writes are
// opened without following a link at the final name, so a planted link is never written through.
// Nothing here keeps state or owns memory beyond the call; a unique_fd owns the descriptor it is
// given (moves hand it on).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates every missing directory of the normalised path with `mode` (subject to the umask).
// 0 when the last one was created or an entry of that name already exists, else -1.
int folder_create(std::string path, unsigned int mode);
// As folder_create; the directories this call made are appended to `made`, outermost first, so that
// `remove_made_dirs` can take them away again.
int folder_create(std::string path, unsigned int mode, std::vector<std::string>& made);
// Removes the directories a folder_create made (`made` as it filled it), deepest first, each only
// when it is empty, up to the first that cannot be removed. `made` is emptied.
void remove_made_dirs(std::vector<std::string>& made);
// As folder_create with mode 0755, refusing an empty name or one of at most one byte ("/").
int folder_create_protected(std::string path);

// Truth tests. is_dir and is_file follow symbolic links; is_link does not.
int is_dir(const std::string& path);
int is_file(const std::string& path);
int is_link(const std::string& path);
// An existing regular file: can it be opened for writing (content untouched); else access(W_OK).
int is_writable(std::string path);
// Can programs run from `dir`? Probes with a small script whose name begins with `probe_name`,
// created exclusively in `dir` and removed afterwards. An empty probe name only tests the
// directory's search permission.
int is_executable(std::string dir, std::string probe_name);

// Size in bytes (links followed), -1 on failure.
int64_t file_size(const std::string& path);
// Writes `length` bytes of `data` (0 = all of it) to the file, created (0666 & ~umask) or
// truncated; never writes through a symbolic link at `path`. 0 or -1.
int write_file(std::string path, std::string data, long long length);

// Copies one file in 4096-byte blocks and gives the copy the source's permission bits. A source
// that is a symbolic link is recreated as a link (link_copy). Copying a text onto itself is
// skipped (0); with `skip_existing` an existing destination is left alone (0). A missing
// destination parent is created with mode 0775. The last flag has no effect.
int file_copy(std::string source, std::string destination, bool skip_existing, bool unused);
// Recreates the symbolic link `source` at `destination` with the same target text.
int link_copy(const std::string& source, const std::string& destination);
// Creates the symbolic link `link` -> `target` (target text unchanged). With `create_parent` a
// missing parent directory is created (0775); without it that is a failure.
int link_create(const std::string& link, const std::string& target, int create_parent);
// Copy followed by removal of the source.
int file_move(std::string source, std::string destination);

// Recursive copy in the engine: regular files and links of `source` go to `destination`, files
// whose extension equals `banned_extension` (when non-empty) are skipped, and the destination
// paths copied are appended to `copied` when it is not null. Stops at the first failure and
// returns its code; 0 when every entry went through. Directories are created only as parents.
int dir_copy(const std::string& source, const std::string& destination, const bool& skip_existing,
             const std::string& banned_extension, std::vector<std::string>* copied);
// dir_copy with existing destination files overwritten.
int dir_copy_except_extension(const std::string& source, const std::string& destination,
                              const std::string& banned_extension, std::vector<std::string>* copied);
// Bulk copy through the shell: "cp -rfp '<source>'/* '<destination>'" with both paths quoted as
// single shell words (only the trailing "*" is expanded). Returns the command's exit status.
int dir_copy(std::string source, std::string destination);

// The text with a backslash before every blank.
std::string escape_path(const std::string& text);

// Unlinks the normalised path (a link itself, never its target). With `tolerate_missing` a missing
// file is success. 0 or -1.
int remove_file(std::string path, int tolerate_missing);
// Removes the normalised directory tree; links inside are removed, never followed. 0 or -1.
int remove_dir(std::string path);
// Removes the normalised path when it is an empty directory (recursive: first every empty
// directory below it). 0 removed, 1 the path doesn't exist, -1 failure (a link, not empty, ...).
int remove_dir_if_empty(std::string path, int recursive);
// Removes empty directories from `start` upwards, stopping at `stop` (compared as text), at the
// first directory that can't be removed, or at a missing one.
void remove_empty_dir_tree(std::string start, std::string stop);
// A directory: remove_dir_if_empty; anything else: remove_file, missing tolerated.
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
// 255 bytes.
int is_valid_path_length(const std::string& path);
// Value of an octal permission text ("755" -> 493, trailing non-digits ignored); 0 on error.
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

// Writes the whole buffer to an open descriptor, retrying short writes and interrupts; returns the
// bytes written (fewer only on an error). Safe to call from a signal handler.
std::size_t fd_write_all(int fd, const char* data, std::size_t length);
// The same for a text; true when all of it was written.
bool fd_write_all(int fd, const std::string& text);
// Writes `text` to a new file beside `target` and renames it over `target`, so that a reader sees
// the old content or the new, never a part, and a link at the name is replaced, never written
// through. With `mode` >= 0 the file gets that mode; otherwise it keeps the mode and owner of the
// regular file it replaces, and a new one gets 0666 less the creation mask. True on success; on
// failure the temporary file is gone and `target` untouched.
bool file_replace(const std::string& target, const std::string& text, int mode = -1);
