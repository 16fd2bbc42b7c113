// cleanup: what the main program removes at the end of a run.
//
// The installer data directory it empties is named by `base_user_dir` (datadir.h, included here
// for the callers of both).
// `remove_remaining_folders` runs at the end of every run; only after an uninstall, or when
// FULL_UNINSTALL is "yes", it removes the emptied install subdirectories, the suite's settings
// and marker files and the emptied data directory; it never removes a directory that still holds
// anything, and no file but the suite's settings and marker file.
// `cleanup_remove_tree` is the one recursive removal of the clean-up: it never follows symbolic
// links and refuses "/", the user's home directory, a link, and a folder owned by neither the
// running user nor the calling user of an elevated re-run, with an error line.
#pragma once

#include <sys/types.h>

#include <string>

#include "datadir.h"

struct session_t;

// Removes the emptied folders, settings and marker files after an uninstall. No result.
void remove_remaining_folders(session_t* session);

// Removes the suite's settings and marker files and the emptied directories that held them.
// 0; -1 for a null session or an empty SUITE_GUID.
int delete_kest_settings_and_markers_file(session_t* session);

// Removes the directory tree at `dir` when it is safe to (see above). `calling_uid` is the calling
// user of an elevated re-run, or (uid_t)-1 for none. 0 removed or missing, -1 refused or failed.
int cleanup_remove_tree(session_t* session, const std::string& dir, uid_t calling_uid);
