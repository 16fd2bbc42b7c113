// cleanup: what the main program removes at the end of a run.
//
// The installer data directory it empties is named by `base_user_dir` (datadir.h, included here
// for the callers of both).
// `remove_remaining_folders` runs at the end of every run; after an uninstall (or when
// FULL_UNINSTALL is "yes") that leaves no package of the suite recorded (KEST_SUITE_RECORDED "no",
// kest.h: whether this run removed them or one before it did), or that never read the records but
// removed a component (KEST_RUN_CHANGED) or is a FULL_UNINSTALL, it removes the emptied install
// subdirectories, the suite's settings and marker files, the database folders that hold nothing but
// their lock, the emptied folders the folder record names and, last, the record and the emptied
// data directory; one that leaves a package recorded removes nothing. A run that is no uninstall
// (a rollback with FULL_UNINSTALL) keeps the suite's reinstall record, when there is one, and with
// it the folder record and the folders it names: the next run finishes the work by them. It never
// removes a directory that still holds anything, and no file but the suite's settings, marker,
// folder record and reinstall record (and an unused database lock).
//
// The folder record, "settings/<SUITE_GUID>.folders" in the installer data directory, names the
// folders the suite's installation made above its install folder, its data directory and its
// custom database folder (KEST_CUSTOM_DB_DIR), one absolute path a line: at the end of an install,
// modify or repair that leaves the suite's settings file, every folder that exists now between the
// nearest ancestor that existed before (KEST_INSTALL_EXISTING_DIR, which the folder check sets
// before anything is installed, KEST_DATA_DIR_EXISTING and KEST_CUSTOM_DB_DIR_EXISTING, which
// `cleanup_note_existing_data_dir` sets when "kest_init" starts the run) and each of those
// folders, included, is added to it, and a named folder that is no folder any more leaves it; so
// are the folders other installed suites' records name on the way to those folders or to (or below)
// a folder the suite's packages lie in (cleanup_note_package_folders), which this suite has too.
// Before the first component is installed those folders are recorded already, as far as the run
// may make them, with a component's own folders that are not there yet, below the install folder
// or elsewhere (`cleanup_record_folders_to_make`); a run that ends with the suite not installed
// (no settings file) removes the empty folders it names and the record, which stays naming those
// still there when one of them holds anything. An uninstall removes those of them that are empty (deepest
// first), belong to its user and lie below the install folder or on the way to one of the three, or
// on the way to or below a folder the suite's packages lay in during the run (never the home
// folder), and no other folder above the install folder's own subfolders: a folder that was there before the
// installation (the install folder itself included), or that holds anything, stays. Every folder
// it removes is reached under the link rule (trusted_path.h) and removed relative to its parent's
// descriptor: a folder on the way swapped for a link someone else could have put there is not
// followed (an error line), and nothing where it leads is removed.
// `cleanup_remove_tree` is the one recursive removal of the clean-up: it never follows symbolic
// links and refuses "/", the user's home directory, a link, and a folder owned by neither the
// running user nor the calling user of an elevated re-run, with an error line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "datadir.h"

struct session_t;

// At the end of an uninstall's loop, before the package's closing line: when the records, read
// now, say that nothing of the suite is installed (KEST_SUITE_RECORDED "no") and its end is not
// kept (KEST_SUITE_END_KEPT), the suite's settings file, reinstall and use records and marker go,
// then those of its folders that are empty now (cleanup_read_folder_record read them before), then
// its folder record and the folders that held it, so that a run cut short before the record goes
// leaves it for the next run; the end of the run (remove_remaining_folders) removes the rest by what
// was read, and from the record's removal until the run's result is shown SIGTERM and SIGHUP are
// held back (termination_hold_to_result). The first of those files still there afterwards, else ""
// (also when nothing was to go).
std::string cleanup_end_suite_files(session_t* session);

// Removes the emptied folders, settings and marker files after an uninstall, or keeps the folder
// record of an install. The folder record when it cannot be written (file_replace's line), else "".
std::string remove_remaining_folders(session_t* session);

// Removes the suite's settings and marker files (and its folder and reinstall records) and the emptied
// directories that held them. 0; -1 for a null session or an empty SUITE_GUID.
int delete_kest_settings_and_markers_file(session_t* session);

// Before the product model goes at the end of the run: notes where the suite's packages lie (the
// folders its providers list them in, at any version, and the folder of a component's own from the
// media configuration, where its package lies even after a run cut short removed it), so that the
// folder record takes the folders other installed suites' installations made on the way to them or
// below them, and an uninstall removes the emptied ones. No result.
void cleanup_note_package_folders(session_t* session);

// At the end of an uninstall loop, before the package's closing line: reads the suite's folder
// record (and what a killed run left of its rewrites), which the end of the run goes by then, so
// that a record that cannot be read ends the run with an error and not after the closing line
// (a refused record, trust.h). No result.
void cleanup_read_folder_record(session_t* session);

// Sets KEST_DATA_DIR_EXISTING to the nearest existing ancestor of the installer data directory
// (the directory itself when it exists), and KEST_CUSTOM_DB_DIR_EXISTING the same for the custom
// database folder when one is set: what is missing now and exists at the end of the run was made
// by the run. No result.
void cleanup_note_existing_data_dir(session_t* session);

// Before the run makes the folders of a component it installs into `install_dir` (the install
// folder): every folder below the nearest ancestor that existed before, down to the install folder,
// the data directory and the custom database folder, made yet or not, joins the suite's folder
// record, replaced whole and flushed before anything is made; so do the folders down to the
// component's own folder `component_dir` that are not there yet (below the install folder, or
// from the nearest folder that is there for a folder elsewhere), and the folders other installed
// suites' records name that this suite has too (as at the end of the run). A run killed
// before its end has named what it made, and the next run keeps (or, the suite not installed,
// removes) it; the end of the run keeps only those that are folders. 0, or -1 when the record
// cannot be written (file_replace's line).
int cleanup_record_folders_to_make(session_t* session, const std::string& install_dir,
                                   const std::string& component_dir = std::string());
// The same for several folders at once (those the rpm tool makes for a
// package's files: an uninstall removes the ones it leaves empty, never one that stood there before).
int cleanup_record_folders_to_make(session_t* session, const std::string& install_dir,
                                   const std::vector<std::string>& component_dirs);

// Removes the directory tree at `dir` when it is safe to (see above). `calling_uid` is the calling
// user of an elevated re-run, or (uid_t)-1 for none. 0 removed or missing, -1 refused or failed.
int cleanup_remove_tree(session_t* session, const std::string& dir, uid_t calling_uid);
