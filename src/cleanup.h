// cleanup: what the main program removes at the end of a run, and where the installer keeps its data.
//
// `base_user_dir` names the installer data directory (settings, markers, db, component_upgrade).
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

struct session_t;

// The installer data directory without a trailing "/": "/opt/morva/.kest" for root (real user id
// 0), else HOME + "/morva/.kest/" + host (on Linux, Mac and FreeBSD); a fixed directory on
// Windows; TEMP_FOLDER on any other platform. Not normalised, not created. The "db" directory
// under it holds "shared.db", the client records of shared components.
std::string base_user_dir(session_t* session);

// Removes the emptied folders, settings and marker files after an uninstall. No result.
void remove_remaining_folders(session_t* session);

// Removes the suite's settings and marker files and the emptied directories that held them.
// 0; -1 for a null session or an empty SUITE_GUID.
int delete_kest_settings_and_markers_file(session_t* session);

// Removes the directory tree at `dir` when it is safe to (see above). `calling_uid` is the calling
// user of an elevated re-run, or (uid_t)-1 for none. 0 removed or missing, -1 refused or failed.
int cleanup_remove_tree(session_t* session, const std::string& dir, uid_t calling_uid);
