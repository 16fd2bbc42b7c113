// kest_location: making a location absolute and its syntactic rules.
//
// The location rules read properties only (HOME, KEST_PWD, KEST_PLATFORM, download_only and the
// rule switches) and touch no file, so the conditions and the online set-up use them as well as
// the workflow's install-location check (kest.h), which adds the file tests. On every rejection
// kest_is_fs_loc_valid first sets INSTALL_DIR_ERROR_MESSAGE to the raw (unexpanded) value of the
// string-table property that names the failed rule.
#pragma once

#include <string>

struct session_t;

// True for "~" and "~/...", the names of the run's user's home and what lies in it.
bool kest_names_home(const std::string& name);

// "~" and a leading "~/" become HOME (when set); a path that does not begin with "/" then is put
// after KEST_PWD and "/". No normalisation.
std::string kest_to_abs(session_t* session, const std::string& path);

// A folder's name as a run is handed it (the answer file, --install_dir): "~" and "~/..." are the
// run's user's HOME (as kest_to_abs makes them); another that begins with neither "/" nor "~" is put
// after KEST_PWD and "/"; any other, and "", stays as it is (the location check reads "~x" itself).
// No normalisation: the name then takes its one road.
std::string kest_named_from_pwd(session_t* session, const std::string& name);

// The location made absolute and normalised, or "" when it is not acceptable. The basic mode
// (full false) checks the absolute form, the root rule and blanks; the full mode adds the
// character, length and (on Windows) reserved-name rules.
std::string kest_is_fs_loc_valid(session_t* session, std::string location, bool full);

// Sets INSTALL_DIR_ERROR_MESSAGE to the raw text of the string-table key `key`; the result is "".
std::string kest_reject_location(session_t* session, const char* key);
