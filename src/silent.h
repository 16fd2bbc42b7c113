// silent: silent configuration files and the component-upgrade record.
//
// Both are text files of NAME=VALUE lines. A line is skipped when it is empty, starts with "#" or
// holds only white space; any other line is trimmed and split at its first "=": the name is the
// text before it, the value everything after it (so a value may itself hold "="). A line with an
// empty name or an empty value, or without "=", makes the whole file invalid.
//
// `load_silent_config` reads the file named by `silent`, or, once the product model knows the
// package's uninstaller component (or for a download list), the component-upgrade record
// "<data dir>/component_upgrade/<suite family or uninstaller alias>" where <data dir> is
// KEST_CUSTOM_DB_DIR or the installer data directory (`base_user_dir`). Without SUITE_FAMILY a
// suite never takes the record another installed suite keeps (kest_users.h): it keeps the one its
// use record names, else "<uninstaller alias>.<SUITE_GUID>". A name outside a non-empty
// WHITELIST_CONFIG_OPTIONS is skipped. From the record only names not yet set are taken (unless
// `override`). Lines are logged with secret values masked. KEST_INSTALL_DIR keeps the text the file
// gives (the location check, kest_check_directory, reads the name), a relative one put after
// KEST_PWD (kest_named_from_pwd).
//
// `save_silent_config` writes the names listed in __SILENT_INSTALL_PARAMS (":"-separated) to the
// file named by `duplicate`, or, when `duplicate` is absent or empty, to the component-upgrade
// record, with the component list as COMPONENTS. Files are created with mode 0600 and never
// written through a symbolic link; a file is written to a temporary name and renamed into place,
// the answer file (`duplicate`) through its held folder and only over a file or link of the run's
// user (silent_duplicate_refusal).
// An answer that would not load back as itself (a value with a line break, a name beginning with
// "#") is left out with an error line; a hidden property (name holding "__HIDE__") is never saved.
// The record's KEST_SUITE_FAMILY_INSTALLED_NUM (written when the run has that property) is derived
// each time, never counted up and down: the other installed suites whose use records name the
// record (kest_users.h), and this suite unless the run is an uninstall. An uninstall removes the
// record at 0 (unless `persistent_history` exists); one repeated after a run cut short writes the
// same. The answer file (-d) keeps the count the run has, raised by an install.
#pragma once

#include <string>
#include <utility>

struct session_t;

// load_silent_config's answer for an answer file that is there and cannot be opened or read whole:
// nothing of it is loaded, and no run may go on as if the file asked for nothing.
constexpr int SILENT_UNREADABLE = -2;

// 0 when read (also when there was nothing to read, a missing answer file or a record that can't
// be read); -1 for a null session, an invalid line (lines before it stay loaded) or, in a root run,
// an answer file another user can write (nothing of it read: silent_answer_file_refusal);
// SILENT_UNREADABLE for an answer file that cannot be read.
int load_silent_config(session_t* session, bool override);
// The same; an invalid line is described in `refused` (when not null) by its number and its text
// (a secret value masked), for the screen, a refused answer file by its line, an unreadable one by the
// reason (an error number's text).
int load_silent_config(session_t* session, bool override, std::string* refused);
// The built-in action: load_silent_config(session, false).
int load_silent_config(session_t* session);

// 0 when written, turned off (KEST_SKIP_SAVE_SILENT_CONFIG "yes") or nothing to write; -1 for a
// null session, a missing __SILENT_INSTALL_PARAMS or a file that can't be written.
int save_silent_config(session_t* session);
// The uninstall's part of save_silent_config for an installation that is no more: the record's
// count leaves this suite out (and the record goes at 0), whatever KEST_SKIP_SAVE_SILENT_CONFIG
// says, since the record must not name what is not installed. Results as save_silent_config (-1 also when the record
// at 0 cannot be removed); -1 outside uninstall.
int silent_count_down_record(session_t* session);

// For a root run: "" when the answer file `file` (the silent file) may be read, else the one line
// that refuses it ("the answer file /tmp/a.cfg is refused: user 4242 owns /tmp/a.cfg"): it is
// another user's, or another user than the caller of an elevated re-run can write it (the mode
// bits or its ACL), or can lead its name elsewhere (a folder on the way, a link of theirs).
// load_silent_config itself reads such a file in a root run only through the same check, and
// refuses it (-1, the line in `refused`) before any line is read or expanded. Always "" in another
// user's run, and for a file that is missing.
std::string silent_answer_file_refusal(const std::string& file);
// For the file that -d names: "" when the run may record its answers there, else the line that
// refuses it: in a root run a folder another user can steer (held_folder.h, a sticky one passes),
// and in any run an entry at the name that is not a file or link of the run's own user (the save
// replaces nothing the run's user did not make). A missing folder is the save's to find.
std::string silent_duplicate_refusal(const std::string& file);

// Splits one non-comment line at its first "=" after trimming; false when the name or the value
// would be empty or there is no "=".
bool silent_split_line(const std::string& line, std::string& name, std::string& value);

// The directory of the component-upgrade records, normalised, ending in "/".
std::string silent_record_dir(session_t* session);

// The component-upgrade record of the suite (the directory of silent_record_dir and the record's
// name, as save_silent_config writes it); "" when there is none to write.
std::string silent_record_file(session_t* session);
// Removes the temporary files of the record's rewrites that runs killed before their renames left
// (remove_stale_temps), whether or not this run writes the record; nothing in a component-upgrade
// folder the run may not use (an error line). For the end of every run.
void silent_remove_record_temps(session_t* session);
// The same for the record `file` (silent_record_file) the caller found already.
void silent_remove_record_temps(session_t* session, const std::string& file);

// The built-in action "component_verification": every name of COMPONENTS must be "ALL",
// "DEFAULTS" or the string id or abbreviation of a leaf of the product model. Unknown names set
// KEST_STARTUP_ERROR (the text of `invalid_components` followed by the names joined with ";"),
// TSD_INIT_DONE "no" and KEST_EXIT_CODE "4"; otherwise TSD_INIT_DONE "yes" and KEST_STARTUP_ERROR
// is removed. Always 0.
int component_verification(session_t* session);
