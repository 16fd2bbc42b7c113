// kest: the installation workflow's helpers and checks.
//
// This build holds: the run mode and the front-end queries; making a path absolute, the syntactic
// location check, the write test of a location and the install-location check; the disk-space requirement lists and their
// merge; the running-installer detection with its marker file, the root conditions, the
// access-rights check of the locations to check, and the wait screen.
// On every rejection kest_is_fs_loc_valid first sets INSTALL_DIR_ERROR_MESSAGE to the raw
// (unexpanded) value of the string-table property that names the failed rule.
//
// Location check: kest_check_directory never fails as an action; its outcome is
// INSTALL_DIR_PASSED ("yes", else absent) and INSTALL_DIR_ERROR_MESSAGE (the raw string-table
// text of the rejection, else absent unless a file test's own validation left one). Every file
// test names its path through a property (${NAME}), so a path is one operand, never re-expanded.
//
// Space requirements: KEST_SPACE_REQUIREMENT_DIR, _SIZE and _MESSAGE are parallel lists of
// entries, each followed by ";", kept in the session's own map and ordered by message key (the
// key is an entry's identity). The _REQUEST lists of the same form are merged into them by
// kest_add_space_requirement, which empties them after a successful merge.
//
// Running-marker file: "<tmp_dir>/morva.kest.<user>.running.marker", empty; created exclusively
// and never through a link; the root's marker counts only as a regular file owned by root.
#pragma once

#include <string>

struct session_t;

// Run mode from KEST_MODE: 1 "uninstall", 2 "modify", 3 "repair", 0 anything else.
int get_kest_mode(session_t* session);
// True when the run mode is uninstall (1) or repair (3).
bool is_uninstall_repair_mode(session_t* session);
// True when `gui` is exactly "1".
bool is_gui_mode(session_t* session);
// 1 when ONLINE_INSTALLER_MODE is exactly "1", else 0.
int is_online_installer_mode(session_t* session);

// A leading "~" becomes HOME (when set); a path that does not begin with "/" is put after
// KEST_PWD and "/". No normalisation.
std::string kest_to_abs(session_t* session, const std::string& path);

// The location made absolute and normalised, or "" when it is not acceptable. The basic mode
// (full false) checks the absolute form, the root rule and blanks; the full mode adds the
// character, length and (on Windows) reserved-name rules.
std::string kest_is_fs_loc_valid(session_t* session, std::string location, bool full);

// Whether the nearest existing directory of the path (the path itself when it is one) passes the
// "-w" file test; a file test killed at its time-out makes it false. Leaves the path tested last
// in KEST_FS_CHECK_INTERNAL.
bool kest_is_fs_loc_writable(session_t* session, const std::string& location);

// Sets KEST_INSTALL_EXISTING_DIR to the nearest existing ancestor of the location (itself when it
// exists), normalised. A relative location is first made absolute, so the climb always ends.
void set_root_dir(session_t* session, const std::string& location);

// The full check of the directory held in the property `name`: the location rules, then
// KEST_PATH_FORBIDDEN_CHARS, then the write test of the location with KEST_INSTALL_SUBDIR and
// KEST_INNER_INSTALL_SUBDIR appended (not when download_only is defined), then a regular file in
// its place (also when subdirectories are configured) and an existing directory (silent runs
// need CONTINUE_WITH_INSTALLDIR_OVERWRITE "yes"; LOCK_INSTALL_DIR "yes" agrees to it). Once the
// rules pass, the property holds the normalised absolute path and set_root_dir has run. 0.
int kest_check_directory(session_t* session, const std::string& name);
// Action "kest_check_install_location": the check of KEST_INSTALL_DIR. 0.
int kest_check_install_location(session_t* session);
// Action "kest_check_loc": the check of download_dir when download_only is defined, else of
// KEST_INSTALL_DIR. 0.
int kest_check_loc(session_t* session);

// ---- disk-space requirements --------------------------------------------------------------------

// Action "kest_calculate_require_disk_space": resets the totals and the requirement lists and
// merges the engine's own requirements. The product model's sizes are not part of this build, so
// the engine posts no install or download requirement of its own. 0.
int kest_calculate_require_disk_space(session_t* session);
// Action "kest_add_space_requirement": merges the request lists into the requirement lists (a
// request replaces the entry of the same key). 0; -1 when the entry counts of either three lists
// differ (nothing changes then). Any empty request list empties the requirement lists.
int kest_add_space_requirement(session_t* session);

// ---- running installer, root conditions, access rights -------------------------------------------

// The running-marker path of a user (the name as given).
std::string kest_running_marker_path(session_t* session, const std::string& user);
// Whether root's running marker exists as a regular file owned by root (a link never counts).
bool kest_root_marker_exists(session_t* session);
// Sets INSTALLER_PRESENT to whether an installer process (install, install_gui) of that user other
// than this engine runs; creates the user's marker when none runs and create_marker is set. Does
// nothing while INSTALLER_PRESENT is "no". A process whose executable is the system's install(1)
// tool is no installer.
void is_installer_running(session_t* session, const std::string& user, bool create_marker);
// Action "kest_detect_installer": is_installer_running for USER, with the marker. 0.
int kest_detect_installer(session_t* session);
// Action "check_root_conditions": a running installer of root, and whether the X authority file
// can be read (XAUTHORITY_PATH, XAUTHORITY_READABLE). 0.
int check_root_conditions(session_t* session);
// Action "check_access_rights": reports not-writable and too-long locations of LOCATIONS_TO_CHECK
// as critical issues. 0.
int check_access_rights(session_t* session);
// Action "kest_print_wait_message": clears the terminal and shows init_pls_wait_desc. 0.
int kest_print_wait_message(session_t* session);
