// fsinfo: directory listing, copying a named set of files, reading text files, the existence
// test, the nearest existing ancestor of a path and of the working directory, mount point and free
// space of a path, temporary files and directories, path-text tests.
//
// Contract: free functions on path text, none throws; failures are log lines and results.
// Memory handed to the caller: get_file returns a malloc'ed, NUL-terminated buffer the caller
// frees with free(); readBeginOfTextFile returns a new[]'ed buffer the caller releases with
// delete[] (always, also on failure, when it holds just a NUL). Nothing here keeps state.
// Shell commands built here quote every path as one single-quoted word.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fileops.h" // unique_fd

// Names in the normalised directory (links followed), except "." and "..", in the system's
// order; with a non-empty filter only names that contain it. Empty when it isn't a directory.
std::vector<std::string> dir_contents(std::string dir, std::string filter);
// Appends to `out` every non-directory below `dir` as prefix + "/" + its relative path
// (normalised); the filter applies at every level, directory names included. A directory link
// that leads back into the tree being listed is not entered again.
void dir_contents_recursively(const std::string& dir, std::vector<std::string>& out,
                              const std::string& prefix, const std::string& filter);
// file_copy of every listed name from `source` to `destination`, overwriting; 0 or the first
// failing result.
int copy_dir_files_by_list(const std::string& source, const std::string& destination,
                           const std::vector<std::string>& names);

// The file's lines without their "\n" (a "\r" before it stays); no empty line after a final "\n".
std::vector<std::string> readContentOfTextFile(const std::string& path);
// The first `count` bytes of the file in a new[]'ed buffer of count + 1 bytes (a NUL follows the
// bytes). When the file can't be read or is shorter: an error line and a new[]'ed buffer holding
// only a NUL. The caller releases the result with delete[] in every case.
char* readBeginOfTextFile(const std::string& path, int count);
// The whole file in a malloc'ed NUL-terminated buffer (free() it); the byte count through `size`
// when given. Null for an empty path, an unreadable file or no memory (warnings unless quiet).
char* get_file(const std::string& path, int quiet, long long* size);
// 1 when stat succeeds (links followed: a dangling link doesn't exist); with `log_reason` a
// failure is logged.
int file_exists(const std::string& path, bool log_reason = false);
// The path itself when it exists (links followed), else the closest existing entry above it. Stops
// when the dirname no longer changes, so a relative path whose first component is missing ends
// there ("" for a single missing name). Each name is looked at level by level through the folders'
// descriptors, never as a whole name through a folder someone else may write.
std::string nearest_existing_ancestor(std::string path);
// lstat of `path`, its folder reached by the same walk and the entry looked at through it.
int lstat_walked(const std::string& path, struct stat* st);
// The canonical path of the entry at `path` (links followed, as realpath gives it), found by the
// same walk; the text unchanged, with resolved_path's warning line, when there is none.
std::string real_path_walked(const std::string& path);
// The working directory, or `fallback` when it cannot be read (it was removed), walked up to the
// nearest directory that exists; "" when the climb finds none.
std::string existing_working_dir(const std::string& fallback);

// Mount point of the file system holding the path (or its nearest existing ancestor), from df;
// "" when df fails. df is asked once per directory while the mount table stays unchanged; the
// log lines are the same whether it is asked or its earlier answer is given.
std::string getFilePartition(const std::string& path);
// Free mebibytes for unprivileged users on the file system of the nearest existing ancestor of
// the path; 0 on failure.
long long getPartitionFreeSpace(const std::string& path);

// Creates a unique file (closed at once, mode 0600) or directory (0700) from a template ending in
// "XXXXXX", creating missing parents (0755) first. Returns the path created, or "" with an error
// line when the template is bad or nothing could be created.
std::string temp_fs_entry(std::string tmpl, bool directory);
// The same for a file that stays open (read and write, closed on exec) in `file`, so that it is
// filled through the descriptor that made it; `file` is not ok() when nothing was made.
std::string temp_fs_file(std::string tmpl, unique_fd& file);
// The system's temporary directory: TMPDIR when it names an existing directory by an absolute
// path, else "/tmp".
std::string system_temp_dir();

// Text before the last "."; the whole text without one.
std::string cutExtension(const std::string& path);
// 1 for "" and any text not beginning with "/".
int path_is_relative(std::string path);
