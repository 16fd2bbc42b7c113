// kest: install-location helpers of the installation workflow.
//
// Only what the condition language, the start-up and the product model need so far: the run mode
// and the front-end queries, making a path absolute and the syntactic location check. Nothing here
// touches the file system.
// On every rejection kest_is_fs_loc_valid first sets INSTALL_DIR_ERROR_MESSAGE to the raw
// (unexpanded) value of the string-table property that names the failed rule.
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
