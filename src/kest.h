// kest: the installation workflow's helpers and checks.
//
// This build holds: the close-request handshake; the product list fitted to the machine and the
// install directory derived from a peer installation, and the final directory of every component;
// the write test of a location and the install-location check; the engine's own disk-space
// requirements, the requirement lists and their merge; the running-installer detection with the
// account's run lock and its marker file, the root conditions, the access-rights check of the locations to check, the wait
// screen, and the summary text. The run mode and the front-end queries (kest_mode.h), the location
// rules (kest_location.h) and the usage statistics of a component (kest_stats.h) live below the
// workflow; this header includes them for the workflow's callers.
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
//
// Install and uninstall loops: they walk TSD::getComponentsByDependencies(true), the install loop
// forwards from the model's install cursor, the uninstall loop backwards, and hand each component
// to its content provider. They report through properties: KEST_EXIT_CODE ("2" error, "3"
// warning, "4" cancel), the progress counters and KEST_STATUS_TEXT for a graphical front end, and
// one usage-statistics member per component in KEST_USER_STAT_UNITS_RETCODES. The rollback state
// (KEST_ROLLBACK, KEST_UNDO_ROLLBACK) is shared by both loops and the product model's install and
// uninstall conditions. Both ignore SIGINT while they walk; the install loop's failure return
// leaves it ignored until a later run ends normally.
//
// Settings and marker files live in the installer data directory (`base_user_dir`, cleanup.h):
// "settings/<GUID>" holds KEY=VALUE lines and is always replaced whole through a temporary file;
// "markers/<GUID>" is an empty file created once, exclusively and never through a link. A GUID
// that is not a plain file name is refused.
#pragma once

#include <string>
#include <vector>

#include "kest_location.h"
#include "kest_mode.h"
#include "kest_stats.h"
#include "run_mode.h"

class Component;
class ContentsItem;
struct session_t;

// The close-request handshake, run by the loops before each component and at their end. While
// KEST_CLOSE_REQUEST is not empty and KEST_ROLLBACK is undefined it answers through KEST_CAN_CLOSE
// ("-1" install and modify, "1" uninstall and repair) and polls once a second; then KEST_CAN_CLOSE
// is "0". An exit code "2" without a rollback state (and without KEST_UNDO_ROLLBACK) starts a
// rollback: KEST_ROLLBACK "1", the progress titles become rollback_progress_title and
// FULL_UNINSTALL is detected. Always 0.
int kest_handle_close_request(session_t* session);
// Action "kest_wait_enter_key": shows to_continue_question and waits for one byte of standard
// input, unless silent, SKIP_PRESS_ENTER_IN_UNINSTALLATION or SKIP_PRESS_ENTER_IN_INSTALLATION is
// defined. Always 0.
int kest_wait_enter_key(session_t* session);

// ---- preparing the product model ----------------------------------------------------------------

// Action "kest_init": binds the string tables in the maintenance modes, shows the wait banner (no
// gui, not silent), detects another running installer (unless ignore_marker_file is defined),
// sets MY_ARCH ("32e" on x86_64 and amd64, else "32") and, in an install or any silent run, IS_RPM:
// in a maintenance run "yes" or "no" as the INSTALL_MODE the suite's settings file recorded is
// "RPM" or not, otherwise (and with nothing recorded) "yes" when the rpm tool answers for its own
// package, unless INSTALL_MODE is "NONRPM". An install or any
// silent run then sets KEST_INSTALL_EXISTING_DIR from the expanded default install directory
// (root's or the user's) and KEST_CLEAN_INSTALLDIR when that directory with KEST_INSTALL_SUBDIR
// and KEST_INNER_INSTALL_SUBDIR does not exist. Always 0.
int kest_init(session_t* session);
// Action "kest_init_products_list": decides INSTALL_MODE ("RPM" for root, else "NONRPM"; "NONRPM"
// whenever IS_RPM is "no" or SHARED_INSTALL is defined), destroys the session's model and reads a
// fresh one from the media configuration; outside install mode the INSTALL_MODE the suite's
// settings file recorded ("RPM" or "NONRPM") then wins and sets IS_RPM ("yes" for "RPM") without
// asking the rpm tool, which is asked as "kest_init" asks it only when nothing is recorded and
// "kest_init" left IS_RPM empty (an interactive maintenance run). Sets KEST_SUITE_UNINSTALL_SUBDIR for the
// uninstaller component from "settings/cached_uninstaller.db" of the installer data directory,
// and in online mode (or THIRD_PARTY_COMPONENTS "online") reads the product file list two levels
// above ENGINE_DIR. 0; -1 for a null session, an unreadable media configuration, or a product file list
// that cannot be parsed (KEST_STARTUP_ERROR is then the raw package_error_desc).
int kest_init_products_list(session_t* session);

// ---- installing and removing components ---------------------------------------------------------

// What the loops note of the run: the components it handed to their provider (or installed without
// one), as "abbr;abbr;" (a rollback removes only those), and "yes" once a component was installed or
// removed (a run without it writes no component-upgrade record).
constexpr char KEST_RUN_HANDED_OVER[] = "KEST_RUN_HANDED_OVER";
constexpr char KEST_RUN_CHANGED[] = "KEST_RUN_CHANGED";
// The components the run removed (and did not install again), or whose client entry it gave up
// while other clients keep the package, as "abbr;abbr;": they are no longer the suite's.
constexpr char KEST_RUN_REMOVED[] = "KEST_RUN_REMOVED";
// Of those, the ones whose package the run gave up to other clients that keep it: the use record
// leaves them out without asking the other suites' records again.
constexpr char KEST_RUN_GIVEN_UP[] = "KEST_RUN_GIVEN_UP";
// "yes" once the run's uninstall took the suite's marker away (kest_begin_removal).
constexpr char KEST_RUN_REMOVAL_BEGUN[] = "KEST_RUN_REMOVAL_BEGUN";
// "yes" once "kest_configure_products_list" has read what the records say is installed into the
// product model (a model read again afresh has not).
constexpr char KEST_RECORDS_LISTED[] = "KEST_RECORDS_LISTED";
// The INSTALL_MODE the user asked for (the command line or the answer file), as given; absent when
// only the package or nothing set it.
constexpr char KEST_INSTALL_MODE_ASKED[] = "KEST_INSTALL_MODE_ASKED";
// What the records say at the end of the run (kest_note_suite_recorded): "yes" a package of the
// suite is installed, "no" none is; absent when the run never read them.
constexpr char KEST_SUITE_RECORDED[] = "KEST_SUITE_RECORDED";
// "yes" when the end of an uninstall could not count the component-upgrade record down: the suite's
// settings file and marker stay (its end stays owed, kest_suite_end_owed), so that the next
// uninstall counts the record down and removes them.
constexpr char KEST_SUITE_END_KEPT[] = "KEST_SUITE_END_KEPT";
// A record of the engine's own that a step of the run could not write and that the step does not
// fail by itself (the use record's rewrite after an uninstall): the end of the run fails with exit
// code 2 and a line naming it.
constexpr char KEST_RUN_UNWRITTEN[] = "KEST_RUN_UNWRITTEN";
// The location set_root_dir last found KEST_INSTALL_EXISTING_DIR for (absolute): the clean-up
// takes that folder as the install folder's nearest existing ancestor only for that location.
constexpr char KEST_INSTALL_EXISTING_FOR[] = "KEST_INSTALL_EXISTING_FOR";
// While the install loop hands a component's package to its provider: the component's folder
// (absolute, as handed over) when the loop made it for the package, else "". The provider's
// install then takes that folder as its own (InstallUndo::install_dir_is_new).
constexpr char KEST_COMPONENT_DIR_MADE[] = "KEST_COMPONENT_DIR_MADE";

// What a repair or an upgrade removed and has not put back, one line each: "<key>\t<shown name>",
// the key a component's Abbr (a repair) or "upgrade:" and a package file (an upgrade's removal of
// an earlier version). The end of the run names those left on the screen.
constexpr char KEST_RUN_NOT_PUT_BACK[] = "KEST_RUN_NOT_PUT_BACK";
// What the rpm tool's upgrades of the run left, one package (NAME-VERSION-RELEASE.ARCH) a line: the
// earlier packages that could not be erased, and those that stay installed because their new
// version did not get in place. The end of the run names them on the screen.
constexpr char KEST_RUN_NOT_ERASED[] = "KEST_RUN_NOT_ERASED";
constexpr char KEST_RUN_KEPT_EARLIER[] = "KEST_RUN_KEPT_EARLIER";
// The earlier packages whose upgrade failed once the rpm tool had replaced some of their files: the
// rpm database holds them, their files are in part the new version's. The end of the run names them,
// and the reinstall record stays, so that the next run of either version's media installs its own.
constexpr char KEST_RUN_CUT_UPGRADE[] = "KEST_RUN_CUT_UPGRADE";
// The reinstall record's components this run added to it ("abbr;abbr;"), the components it found
// there that a cut run removed (a line each), and those this run could not install because a cut
// run left another version of their package ("<name> (<package file> is installed)" lines, named
// at the end with what the next run must be).
constexpr char KEST_RUN_RECORDED[] = "KEST_RUN_RECORDED";
// The components this run installed whose POSTIN ran well or that have none, those whose POSTIN
// failed (kest_note_postin), and those installed again because their POSTIN failed in an earlier
// run (kest_resume_reinstall): a line (Abbr) each.
constexpr char KEST_RUN_POSTIN_RAN[] = "KEST_RUN_POSTIN_RAN";
constexpr char KEST_RUN_POSTIN_FAILED[] = "KEST_RUN_POSTIN_FAILED";
constexpr char KEST_RUN_POSTIN_AGAIN[] = "KEST_RUN_POSTIN_AGAIN";
constexpr char KEST_RUN_RESUMED[] = "KEST_RUN_RESUMED";
constexpr char KEST_RUN_UNFINISHED[] = "KEST_RUN_UNFINISHED";
// The components whose package the rpm database holds beside another version of it that the run
// does not replace ("<name> (<other package file> is installed beside <own>)" lines, named at the
// end with what the next run must be).
constexpr char KEST_RUN_BESIDE[] = "KEST_RUN_BESIDE";
// The components not installed because another version of their package is installed that the run
// does not replace (kest_other_versions: "<name> (<package file> is installed)" lines).
constexpr char KEST_RUN_OTHER_VERSION[] = "KEST_RUN_OTHER_VERSION";
// What the run put back of the packages an upgrade removed ("<name> (<package file>)" lines, named
// at the end).
constexpr char KEST_RUN_PUT_BACK[] = "KEST_RUN_PUT_BACK";

// What failed in the run, one line each, for the screen: a component that was not installed or
// removed (or whose removal reported a failure), a step of a package the run left for the next
// run. The end of a run that ends with the warning code names them in its closing line.
constexpr char KEST_RUN_FAILED[] = "KEST_RUN_FAILED";
// "yes" once an ignore answer let the install loop go on past a failed component (whose failure
// KEST_RUN_FAILED names): the loop's end gives at least the warning code, never success.
constexpr char KEST_RUN_IGNORED[] = "KEST_RUN_IGNORED";
// "yes" once this run has written the suite's use record (kest_write_uses): it names what the run
// leaves, and the end of the run does not read it back to see whether it is short.
constexpr char KEST_RUN_USES_WRITTEN[] = "KEST_RUN_USES_WRITTEN";
// "yes" once a loop's end has written (or counted down) the component-upgrade record
// (kest_save_upgrade_record): the end of the run does not write it again.
constexpr char KEST_RUN_RECORD_DONE[] = "KEST_RUN_RECORD_DONE";
// The component-upgrade record's path as the loop's end found it (with KEST_RUN_RECORD_DONE): the
// end of the run uses it rather than read the suite's use record again after the closing line.
constexpr char KEST_RUN_RECORD_FILE[] = "KEST_RUN_RECORD_FILE";

// The archive a download-only run put in place once its copy went (its path): a run that ends
// without success after it keeps the archive, and its closing line says that it is whole.
constexpr char KEST_RUN_ARCHIVE_WHOLE[] = "KEST_RUN_ARCHIVE_WHOLE";

// The classes of KEST_EXIT_CODE the loops set and compare (the run's exit code is read from it).
constexpr char KEST_EXIT_SUCCESS[] = "0";  // nothing failed
constexpr char KEST_EXIT_ERROR[] = "2";    // a component failed with an error; it starts a rollback
constexpr char KEST_EXIT_WARNING[] = "3";  // a component failed with a warning
constexpr char KEST_EXIT_CANCEL[] = "4";   // the run was cancelled; never a failed component

// Installs one component: checks its package file, probes the free space of the install directory
// (a reservation of the component's size in a new temporary file there, removed again), calls the
// provider's installFile and classes the result: 0 and 10 succeed, as does any code while the
// component's InstallStatus expands to "0"; above 150, -1 and 1 set KEST_EXIT_CODE "2", other codes
// "3" (a success leaves it alone). A failure sets INSTALLATION_ERROR_MESSAGE and, when that is
// empty, INSTALLATION_ERROR_DESCRIPTION; a description this function wrote for an earlier component
// is cleared first, one set by anybody else is kept. 0; -1 when the package file is missing
// (KEST_EXIT_CODE "2", no statistics) or the space probe failed (codes 153 writable, 154 not).
int install_component(session_t* session, Component* component);
// Reserves `size_mb` megabytes in a new file of `dir` that has no name (O_TMPFILE; where the file
// system cannot make one, ".kest_probe.XXXXXX" that loses its name at once): true when the file
// system had the room. Any failure (no room, quota, no rights to write there) is a failed probe,
// logged with `caller`. The reservation goes with the file.
bool kest_probe_free_space(const std::string& dir, long long size_mb, const char* caller);
// The same for `size` bytes.
bool kest_probe_free_bytes(const std::string& dir, long long size, const char* caller);

// ---- repair and upgrade: check, then remove -----------------------------------------------------

// Before a repair or an upgrade removes anything: whether what `components` need to be installed
// is there, as the install loop would find it: each package file readable and whole (a "tgz"
// archive to the end of its gzip stream, an RPM package's payload to the end of its compressed
// stream; an online package not fetched yet is left to its download), a final folder known for
// each, and room (kest_probe_free_space) in its folder or nearest existing ancestor, which also
// tells that it can be written. `together`: the components are installed beside each other (an
// upgrade), so their sizes add up on each file system; otherwise each is installed again after its
// own removal (a repair) and needs its own size; a repair's folders are the recorded ones, refused
// when gone where another user could make them first (kest_removal_folder_refusal). True, or false
// with the reason in `why` ("the package file ... is damaged: ...", "there is not enough free
// space in ... for ...").
bool kest_check_before_removal(session_t* session, const std::vector<Component*>& components, bool together,
                               std::string& why);
// The reinstall record, "settings/<SUITE_GUID>.reinstall" in the installer data directory: before
// a repair or an upgrade removes anything, the components it is to install (again), one
// "<Abbr>\t<install folder>" line each (and "<Abbr>\tPOSTIN\t<install folder>" for one installed
// whose POSTIN failed, kest_note_postin) (kest_record_reinstall adds `components` to what the record
// held, replaced whole and flushed; true, also with no components or for a suite without a usable
// SUITE_GUID, which keeps no records (a warning line), or false with the reason). A run cut short after a
// removal leaves it; the next run finishes the work by it (kest_resume_reinstall), and the normal
// end of an install loop keeps only the components that are not installed (kest_finish_reinstall;
// without any, and for a component this package does not have, the line goes; a temporary file of
// the record that a killed run left goes too, record or not; a record it cannot remove or rewrite
// stays as it was for the next run, and joins KEST_RUN_FAILED with the warning code in place of
// success: "the file <record> cannot be removed: the next run finishes it"). A run that does not reach that end
// (a failure, a rollback) keeps it, but for what it added when all it removed is back or it removed
// nothing (kest_put_back_replaced); an uninstall removes it with the settings file.
bool kest_record_reinstall(session_t* session, const std::vector<Component*>& components, std::string& why);
// After the install loop installed `component` (`shown` its name on the screen): when its
// package's POSTIN failed (an RPM package's %post, in either back-end; the package is installed and
// recorded all the same), "<shown> is installed, but its POSTIN failed (exit code N)" joins
// KEST_RUN_FAILED, `failed` is set (the loop's end gives the warning code), and its entry of the
// reinstall record ("<Abbr>\tPOSTIN\t<install folder>", added or marked, no longer this run's
// to take back) makes the next run of either version's media, or a repair, install it again; the
// entry goes once a run did so and its POSTIN ran well (kest_finish_reinstall). A record that
// cannot be written ends the run (wizard_end_run, "the file <record> cannot be written"): false.
bool kest_note_postin(session_t* session, Component* component, const std::string& shown, bool& failed);
// Whether the run installs the component again because its POSTIN failed in an earlier run
// (kest_resume_reinstall): the engine's own unpacking removes it first, as a repair does.
bool kest_installs_again(session_t* session, const Component* component);
// In a modify, once the choice is made: a component whose POSTIN failed in an earlier run counts
// as not installed, so that the run installs it again (kest_resume_reinstall); one the modify drops
// counts as installed again, so that the modify removes it. No result.
void kest_settle_dropped_reinstalls(session_t* session);
// Before a repair (each component the engine unpacks itself is removed, then installed again; the rpm
// tool installs its packages over themselves) removes or installs its first component: a component without a final folder (the package ran no
// "kest_set_components_dirs") takes the folder its package is recorded in, or the one the reinstall
// record names; kest_check_before_removal; room in the temporary folder (TEMP_FOLDER, else the
// system's) for the copies the repair makes there (kest_probe_free_space): the removal's and the
// install's copies of the scriptlets of each component it removes, and the shell runner's files
// for them, twice the properties it hands over; kest_record_reinstall. True, or false with the
// reason (nothing is removed then; "the temporary folder F is full: ...").
bool kest_prepare_repair(session_t* session, const std::vector<Component*>& components, std::string& why);
// Whether a repair removes the component before it installs it again: every component the engine
// unpacks itself does (INSTALL_MODE "NONRPM", and the "tgz" kind in any mode).
bool kest_removed_before_repair(session_t* session, Component* component);
void kest_finish_reinstall(session_t* session);
// The item of the component's installed package (its provider's findItem with its product code,
// package file and version); null when the provider lists none or it has no provider.
ContentsItem* kest_installed_item(Component* component);
// Outside an uninstall, once the model knows what is installed ("kest_configure_products_list"): the
// entries of the reinstall record whose components are installed go (the whole record when none is
// left: the suite is whole again), but for those whose POSTIN failed: such a component joins
// KEST_RUN_POSTIN_AGAIN and counts as not installed (a repair: installed and selected), so that the
// run installs it again. For a component it names that is not installed, its recorded
// folder stands for the suite's as an installed component's would (KEST_SELF_PEER_DIR,
// LOCK_INSTALL_DIR, KEST_PACKAGE_PARTIAL_INSTALL), so that the install goes back there; in a repair
// the component counts as installed and selected, so that the repair installs it again. One that a
// run cut short removed (not this run, KEST_RUN_RECORDED) gets a warning line and joins
// KEST_RUN_RESUMED.
void kest_resume_reinstall(session_t* session);
// Before the install loop installs anything: the components of `components` whose provider lists
// another version of their package that this run does not replace (an earlier version the rules do
// not name, a later version installed by its own media) and no other installed suite uses:
// "<name> (<package file> is installed)" lines, also joined to KEST_RUN_OTHER_VERSION, which the end
// of the run names with what to run. Installing one would leave two versions of one package, or
// meet a file conflict: the loop installs nothing when there is any. None while a cut or failed run
// left work in the reinstall record (KEST_RUN_RESUMED): kest_replace_other_version finishes it.
std::vector<std::string> kest_other_versions(session_t* session, const std::vector<Component*>& components);
// A repair leaves the component as it is when its provider lists another version of its package
// that other installed suites use (their upgrade brought it), or, for a shared component, that
// this suite's use record names (those suites are gone): the package is in use at that version,
// and the repair of this suite does not put its own version in its place. The log says so.
bool kest_repair_leaves(session_t* session, Component* component);
// Before the install loop installs a component whose provider lists another version of its package,
// while a cut or failed run of another version's media left work in the reinstall record
// (KEST_RUN_RESUMED names components it removed): this media finishes the work by putting its own
// version in that one's place, as an upgrade's removal would: the rpm tool's install upgrades the other (rpm -U), what the engine unpacked is
// kept as a copy and removed (and put back at the end when this version does not get in place,
// kest_put_back_replaced). True when the install may go on; false when the other version stays in
// the way (other installed suites use it, its copy cannot be kept or its removal fails): the
// component joins KEST_RUN_UNFINISHED, named at the end with the media that finishes the work.
bool kest_replace_other_version(session_t* session, Component* component);
// At the normal end of the install loop over `components`, with the rpm tool: once every component
// to install is in place (its provider lists its package), the earlier packages an upgrade's
// removal put off and no install upgraded are erased; those the rpm database still holds, and
// those an upgrade replaced and could not erase, join KEST_RUN_NOT_ERASED and raise KEST_EXIT_CODE
// from "0" to the warning code. Otherwise nothing is erased: the earlier version stays installed.
// A component whose package the rpm database holds beside another version of it that nothing
// replaces (a failed or cut upgrade of other media left it) joins KEST_RUN_BESIDE, with the warning
// code too.
void kest_finish_upgrade(session_t* session, const std::vector<Component*>& components);
// Whether the item is an earlier package the run's removal put off for the upgrade that follows
// (the rpm tool's): it goes at this run's end, so nothing counts on it.
bool kest_waits_for_upgrade(session_t* session, const ContentsItem* item);
// Whether the component's install is the rpm tool's upgrade of an earlier package the run's
// removal put off for it: the upgrade erases the earlier one for good (the tool keeps no copy).
bool kest_install_upgrades(session_t* session, Component* component);
// Before the providers go at the end of the run: the earlier packages that still wait for an
// upgrade (it did not come) join KEST_RUN_KEPT_EARLIER, those whose upgrade was cut short once the
// tool had replaced files of them KEST_RUN_CUT_UPGRADE.
void kest_note_kept_earlier(session_t* session);
// The lines of one of the run's lists above.
std::vector<std::string> kest_run_lines(session_t* session, const char* list);
// KEST_RUN_NOT_PUT_BACK: a removal noted, and taken back once what was removed is installed again (a
// key that ends in ":" stands for every key it begins).
void kest_note_removed(session_t* session, const std::string& key, const std::string& shown);
void kest_note_put_back(session_t* session, const std::string& key);
// The names KEST_RUN_NOT_PUT_BACK holds, in the order noted.
std::vector<std::string> kest_removed_not_put_back(session_t* session);
// Whether a package an upgrade removed waits to be put back: KEST_RUN_NOT_PUT_BACK names one
// ("upgrade:" key) and its kind keeps a copy of it (contents_keep.h). A rollback then removes with
// the %config files the user changed left at their names (ConfigFilesStay, put back): the put-back
// brings the earlier version's text.
bool kest_put_back_waits(session_t* session);
// The same for a version of the package `name` (an item's m_name, a component's RPMProductCode).
bool kest_put_back_waits_for(session_t* session, const std::string& name);
// At the end of a run whose install loop did not end normally: an earlier package the rpm tool's
// upgrade replaced whose new package a rollback erased since joins KEST_RUN_NOT_PUT_BACK (the rpm
// tool keeps no copy); each package an upgrade removed and did not put back whose kind keeps a copy, and of which no version is
// installed now (its new version did not get in place), is installed again from its copy, as it
// was; those put back leave KEST_RUN_NOT_PUT_BACK for KEST_RUN_PUT_BACK, and the suite's use record
// is written again (one that cannot be is named in KEST_RUN_UNWRITTEN). When that leaves nothing
// removed and not put back (or the run removed nothing), and no removal this run began unfinished
// (contents_steps_left), the entries the run added to the reinstall record go: the earlier version
// is whole, and no run owes it anything. No result.
void kest_put_back_replaced(session_t* session);
// Takes the entries this run added out of the reinstall record (the record goes when none is left):
// for a removal that stopped before it removed anything. No result.
void kest_forget_reinstall(session_t* session);
// After a modify removed the component for good: its entry leaves the reinstall record (the whole
// record when none is left), so that no later run installs it again. A record that cannot be
// written is named at the end of the run, as work left for the next run.
void kest_reinstall_removed(session_t* session, const Component* component);
// Adds a line to KEST_RUN_FAILED (once).
void kest_note_failed(session_t* session, const std::string& line);
// At the end of a loop: each step of a package this run left for the next run to finish
// (contents_steps_left: a removal whose records could not all go, an upgrade's removal of an
// earlier version among them; an erase of the rpm tool that removed files of a package its database
// still holds) joins KEST_RUN_FAILED and raises KEST_EXIT_CODE from "0" to the
// warning code, so that the run's end names it and no success is claimed before it.
void kest_note_steps_left(session_t* session);
// A finished step's marker that could not be removed (contents_marker_left) ends the run at once,
// before anything would claim success: wizard_end_run with "the file <marker> cannot be removed".
// True when it did.
bool kest_marker_left_ends_run(session_t* session);

// Removes one component through its provider (0 and 10 succeed) and re-anchors the working
// directory on its nearest existing ancestor (PWD follows). Failures show only in the statistics
// member and, in verbose terminal runs, on the terminal. Always 0.
int uninstall_component(session_t* session, Component* component);

// Action "kest_install_selected_products". Installs every component whose install condition holds,
// from the install cursor on. KEST_EXIT_CODE is set to "0" before each component and a component
// failed only when it left "2" or "3"; the code found at entry is kept apart and the worst code of
// the run ("2" over "3" over "4") is put back at the end. A failure without a rollback state
// returns -1 with install_failed_text set and the cursor on the failed component; the next run
// reads KEST_INSTALL_FAILURE_ANSWER: abort (or the text of `abort`) starts a rollback, ignore (or
// the text of `ignore`) skips the component, anything else retries it. A run that reaches its end
// without a rollback state names the steps it left unfinished (kest_note_steps_left) and writes the
// settings and marker files and the component-upgrade record (kest_save_upgrade_record; one that
// cannot be written ends the run, wizard_end_run). A finished step's marker that cannot be removed
// ends the run after its component (kest_marker_left_ends_run). 0; -1 for a null session or the
// failure return, and (nothing installed, the run ended) when a record is refused
// (kest_records_usable).
int kest_install_selected_products(session_t* session);
// Action "kest_uninstall_selected_products". Removes, last component first, every component whose
// uninstall condition holds; under a rollback state (outside uninstall mode) only those this run
// handed to their provider (KEST_RUN_HANDED_OVER). In uninstall mode, and in install mode under a rollback state, a
// shared component's client entry of this installation is released first and the component is
// removed only when no other client is left. A failed removal raises KEST_EXIT_CODE from "0" to
// "3". In an uninstall every version the records hold of a component's package goes, matched by
// its package name (the medium may carry another). In every mode a component whose package another
// installed suite uses (kest_users.h) is not removed: the suite gives it up (its client entry too,
// unless that suite recorded the same one), with a line; at the end the suite's use record is
// rewritten without what the run removed or gave up (one that cannot be written is named in
// KEST_RUN_UNWRITTEN and ends the run, wizard_end_run), and in uninstall mode the component-upgrade
// record is counted down (kest_save_upgrade_record; one that cannot be keeps the suite's end owed,
// KEST_SUITE_END_KEPT, and ends the run). A finished step's marker that cannot be removed ends the
// walk and the run (kest_marker_left_ends_run). 0; -1 for a null session, and (nothing removed, the
// run ended) when a record is refused (kest_records_usable).
int kest_uninstall_selected_products(session_t* session);

// ---- settings and marker files ------------------------------------------------------------------

// Action "kest_save_install_settings": outside uninstall (and unless FULL_UNINSTALL is "yes")
// writes the suite's use record (kest_users.h; one that cannot be written ends the run with an
// error naming it, wizard_end_run, and the rest is still written) and settings file and creates its
// marker when absent, then rewrites the existing settings files of the selected products; folders 0755, files 0644, whatever the umask. 0; -1 for a null session, an
// empty or unusable SUITE_GUID, (root) an installer data folder another user could write, a run
// that refused a record (trust.h), which writes nothing, and a settings or marker file or folder
// that cannot be written or flushed: that one ends the run with an error naming it
// (wizard_end_run, "the file <path> cannot be written").
int kest_save_install_settings(session_t* session);
// Before an uninstall removes anything: the suite's marker goes, flushed, so that no other suite's
// run counts this suite as installed from then on (kest_users.h): a suite whose removal has begun
// uses no package. The end of the run puts it back when a package of the suite stays
// (kest_end_removal); a cut uninstall leaves it gone, and the next uninstall finishes the removal.
// Noted in KEST_RUN_REMOVAL_BEGUN. True; false with an error line, the run ended (wizard_end_run,
// "the file <marker> cannot be removed"), when the marker cannot be removed: nothing is removed.
bool kest_begin_removal(session_t* session);
// At the end of a run whose uninstall began the suite's removal: when the suite's settings file is
// still there and the records do not say that nothing of the suite is installed (KEST_SUITE_RECORDED
// not "no": a removal that failed or was cancelled left a package), the marker is made again. "", or
// the marker's path when it cannot be made (an error line).
std::string kest_end_removal(session_t* session);
// The component-upgrade record at the end of an install or uninstall loop, before the package's
// closing line: in install or uninstall mode, not cancelled (an uninstall that leaves nothing of
// the suite recorded counts it down even then), without download_only, download_list,
// KEST_ROLLBACK or list_components, when the run changed the suite (an install of an installed
// suite whose record is missing writes it; an uninstall counts it down when it leaves no package of
// the suite recorded, whether it removed it or a run before it), save_silent_config writes it (or
// silent_count_down_record counts it down) and KEST_RUN_RECORD_DONE notes it. The answer file of
// `-d` is not touched (`duplicate` and __SILENT_INSTALL_PARAMS are as they were afterwards). The
// record's path when it could not be written, else "". A run that refused a record writes none.
std::string kest_save_upgrade_record(session_t* session);

// Whether a product of the model has components installed (Component::getInstalled), one of them
// at least with a package that is not other installed suites' alone (kest_package_of_others). False
// for a null session.
bool kest_suite_installed(session_t* session);
// At the end of a run that is no uninstall and no rollback: when components of the suite are
// installed and the suite's settings file, marker or use record is missing (a run killed while it
// wrote them at its end, or an installation older than use records), or the use record does not
// name what the suite has installed (kest_uses_off: a run that installed or removed a package failed
// or was killed before its end), kest_save_install_settings writes them. No result.
void kest_complete_install_settings(session_t* session);
// The step of the component's package (by file or package name) that is not finished, "removal of
// FILE" or "install of FILE": its marker lies in its provider's database folder. "" for none.
std::string kest_unfinished_step(Component* leaf);
// Whether the records say a package of the suite is installed: 1 when a component of the model that
// this run has not removed (KEST_RUN_REMOVED) was found installed, or its provider lists its package
// now (installed by this run, or any version of its package name: an earlier one that an upgrade
// left in place, a later one that a cut upgrade left), or a step of its package (by file or package
// name) is not finished (its marker lies in the provider's database folder), 0 when none is, -1
// when the run never read the records into the model (KEST_RECORDS_LISTED) or for a null session.
int kest_suite_recorded(session_t* session);
// Sets KEST_SUITE_RECORDED from kest_suite_recorded (removes it for -1, and in a run that refused a
// record, trust.h), before the model goes at the end of the run. No result.
void kest_note_suite_recorded(session_t* session);
// Before a run installs or removes anything: the records it may read or rewrite that it has not
// read yet (the suite's settings file, folder record and use record, the use records of the other
// installed suites (kest_users.h), "shared.db", the component-upgrade
// record, the package databases and the list files they name) are read under the rule of records
// read back (trust.h). When one of them, or any record earlier in the run, was refused, the run
// ends (wizard_end_run) with the refusal's line and an error line of `caller`: false. True when
// the run may go on; false for a null session.
bool kest_records_usable(session_t* session, const char* caller);
// Whether the end of an uninstall is owed to the suite: its settings file or its marker is there.
bool kest_suite_end_owed(session_t* session);
// Whether any record of the suite is there: kest_suite_end_owed, or its use record or folder record
// (an uninstall cut short at its last steps): an uninstall finishes it.
bool kest_suite_records_left(session_t* session);
// Whether a GUID can name a settings or marker file: a plain file name, never "." or "..".
bool kest_usable_guid(const std::string& guid);
// The suite's file "settings/<SUITE_GUID><suffix>" in the installer data directory (the settings
// file itself with an empty suffix); "" when SUITE_GUID names no file or there is no data directory.
std::string kest_suite_settings_file(session_t* session, const std::string& suffix);
// Replaces the file with INSTALL_MODE=, ROOT_INSTALLATION= and, when not empty, NONRPM_DB_DIR=
// lines (mode 0644, whatever the umask); its directory must exist. False (file_replace's line) when
// it cannot be written; an empty path does nothing and is false.
bool save_settings_file(session_t* session, std::string file);
// The INSTALL_MODE the suite's settings file recorded when it was installed ("RPM" or "NONRPM"),
// or "" when there is no such file, it names neither, or it is refused: a settings file is read
// only when nobody but root and the engine's user can have written it (trust.h). Before the model
// is read, the suite's GUID comes from the media configuration.
std::string kest_recorded_install_mode(session_t* session);

// ---- package download and download lists -------------------------------------------------------

// Action "kest_download_rpms": fetches the package files of the components to install (online
// package) and the files of externally hosted components through the download queue, pointing each
// component's RPMFileDir at where its file lands; in a download-only run (download_only defined)
// first copies the package directory into the copy directory "<download_dir>/<KEST_DOWNLOAD_SUBDIR>/
// <name>" and finally rewrites and packs the copy. After a failed download the sequence runs it
// again with KEST_DOWNLOAD_FAILURE_ANSWER: abort, ignore (drops the failed file and unselects its
// component) or retry, each as the word or the string-table text of that name; anything else
// downloads afresh. The copy directory is emptied on the first entry only when it is a directory
// of its own strictly below the download folder (never the folder itself, KEST_KEEP_DOWNLOAD_DIR
// "yes" keeps it); a copy directory that is or holds the package directory is refused. 0, also
// after a failed download in an interactive run (KEST_DOWNLOAD_FAILED "yes"); -1 for a null
// session, an abort answer, a failed download in a silent run (KEST_EXIT_CODE "2"), a refused copy
// directory, no download folder (download_dir empty after the default was applied: nothing is
// queued or written, no component repointed, KEST_DOWNLOAD_FAILED "yes", KEST_EXIT_CODE "2"), or
// when finishing the copy fails.
int kest_download_rpms(session_t* session);

// Action "kest_prepare_download_list": writes the download list of the selected direct components
// of every product to the file named by download_list (written as a whole, never through a link at
// its name; values unescaped, as the reading program expects) and queues the listed files with the
// list directory, without running the queue. Each URL is the expanded download_url, a "/" where
// neither side brings one, the record's subdirectory, "/" and its file name. 0; -1 for a null
// session, an empty download_list or a file that cannot be written.
int kest_prepare_download_list(session_t* session);

// Whether the nearest existing directory of the path (the path itself when it is one) passes the
// "-w" file test; a file test killed at its time-out makes it false. Leaves the path tested last
// in KEST_FS_CHECK_INTERNAL.
bool kest_is_fs_loc_writable(session_t* session, const std::string& location);

// Sets KEST_INSTALL_EXISTING_DIR to the nearest existing ancestor of the location (itself when it
// exists), normalised, and KEST_INSTALL_EXISTING_FOR to the location. A relative location is first
// made absolute, so the climb always ends.
void set_root_dir(session_t* session, const std::string& location);

// The full check of the directory held in the property `name`: the location rules, then
// KEST_PATH_FORBIDDEN_CHARS, then the write test of the location with KEST_INSTALL_SUBDIR and
// KEST_INNER_INSTALL_SUBDIR appended (not when download_only is defined), then a regular file in
// its place (also when subdirectories are configured) and an existing directory (silent runs
// need CONTINUE_WITH_INSTALLDIR_OVERWRITE "yes"; LOCK_INSTALL_DIR "yes" agrees to it). Once the
// rules pass, the property holds the normalised absolute path, its ".." levels climbed as the
// system climbs them (trusted_path_climb: never cut against the level written before) and its
// links as the link rule follows them (trusted_path_resolve: the one name the install records),
// and set_root_dir has run. A root run refuses, with the one line naming the folder as it was given,
// a folder another user can steer (trust_other_writers of the name as given, so that a link of
// theirs on the way is seen before anything resolves it). 0.
int kest_check_directory(session_t* session, const std::string& name);
// The one name of the install folder `name` (a folder of a component too), as the install records
// it: "~" and "~/..." the run's HOME (kest_to_abs), then the folder the link rule reaches
// (trusted_path_resolve: no link up to the levels still missing). A name the rule refuses, or that
// leads nowhere, and another relative name stay as they are named, for the location check or the
// install's walk to refuse. "" stays "".
std::string kest_install_folder(session_t* session, const std::string& name);
// The install folder `folder` a removal works in, as the records name it, taken by the road the
// install took it: "" when it may be used, else the one line that refuses it ("the install folder
// <folder> is refused: <why>"), logged as an error line of `caller`. Refused: a link on the way the
// link rule does not follow (in every run), and in a root run a folder another user owns or can
// write, or a folder on the way to it (trust_other_writers); a folder that is gone counts as the
// folder it would be made in, refused where another user may make it first, below a folder they can
// write, a sticky one such as /tmp included ("<level> is gone and every user can write /tmp") -
// unless `gone_passes`, for a folder an install takes anew (and checks once it is made).
std::string kest_removal_folder_refusal(const char* caller, const std::string& folder, bool gone_passes = false);
// Action "kest_check_install_location": the check of KEST_INSTALL_DIR. 0.
int kest_check_install_location(session_t* session);
// Action "kest_check_loc": the check of download_dir when download_only is defined, else of
// KEST_INSTALL_DIR. 0.
int kest_check_loc(session_t* session);

// ---- product list and install directory ---------------------------------------------------------

// Action "kest_configure_products_list": derives KEST_INSTALL_DIR from a peer installation, lets
// the model learn what is installed (TSD::configure) and derives the directory again from what it
// found (KEST_SELF_PEER_DIR and _SUBDIR found anew: an earlier pass's go first); sets KEST_INSTALL_DIR_UNDEFINED (not an install, no directory), KEST_MARKER_GUID_FILE_EXISTS,
// EMPTY_TSD_LIST and TSD_INIT_DONE ("yes" flags, never set back), publishes the selection
// (kest_fill_abbr_var), resets the requirement lists and, outside uninstall, computes the disk
// space. 0; -1 for a null session.
int kest_configure_products_list(session_t* session);
// KEST_INSTALL_DIR from a peer installation: the directory of this package's own installed
// component (KEST_SELF_PEER_DIR, _SUBDIR; an empty subdirectory falls back to KEST_INSTALL_SUBDIR,
// which is stored back expanded and normalised) over that of a coexisting product (SXS_PEER_DIR,
// _SUBDIR), stripped of as many levels as the subdirectory spans and normalised. A silent run
// notes the lock once in SILENT_ERROR_LOCK_DIR (not in uninstall mode). Without a peer property,
// or with a peer whose directory is empty, KEST_INSTALL_DIR stays. 0.
int set_kest_install_dir_and_dirname(session_t* session);
// The levels a subdirectory spans: 0 for "", else 1 when the separator occurs at all, plus one for
// every "/" or "\" strictly inside the text ("a" 0, "a/" 1, "/a/b/" 2, "a/b/c" 3).
int subdirNestingLevel(const std::string& subdir, const std::string& separator);
// Action "kest_set_components_dirs": the final InstallDir and InstallSubdir of every leaf. The
// directory is the leaf's own media-configuration InstallDir, else its parent's, expanded, else
// KEST_INSTALL_DIR as it stands; the subdirectory is Component::subdir. Each run starts from the
// media configuration's values (kept aside by the first run), so that a changed KEST_INSTALL_DIR
// moves every component. 0.
int kest_set_components_dirs(session_t* session);

// ---- disk-space requirements --------------------------------------------------------------------

// Action "kest_calculate_require_disk_space": the engine's own requirements, merged into the
// requirement lists in place of what they held: one entry per install target of the leaves to
// install (keys "prerequisite_no_space_install_location_error" with 1, 2 ... "_"), unless
// download_only, or in online mode without INSTALL_TYPE; one for download_dir ("..._download_
// location_error") in online mode or with online third-party components, when there is anything
// to download. Sets TOTAL_REQUIRED_DISK_SPACE, TOTAL_REQUIRED_DOWNLOAD_DISK_SPACE (MB, or empty)
// and its _USER_FRIENDLY text, and TOTAL_AVAILABLE_DISK_SPACE with its _USER_FRIENDLY text (free
// MB of download_dir's file system with download_only, else of the install location's). A
// download while download_dir is empty is left out with a warning. 0.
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
void is_installer_running(session_t* session, std::string user, bool create_marker);
// Action "kest_detect_installer": first the run lock of the effective user (kest_run_lock_path in
// kest_run_lock_folder, which is made when missing): taken without waiting and held until the
// process ends (an ordinary user's until kest_release_run_lock; a lock taken on a file that is no
// longer at the name, which an ending run has just removed, is taken again); held by another
// process, INSTALLER_PRESENT becomes "yes" (is_installer_running logs what it finds, and makes no
// marker). A lock refused (a link, a FIFO, another user's file or one with more names at its name,
// its folder others can write and not sticky) is never opened through: INSTALLER_PRESENT becomes
// "yes" and the run ends (wizard_end_run) with a line naming the file and what is wrong with it.
// Otherwise is_installer_running for USER, with the marker. 0.
int kest_detect_installer(session_t* session);
// kest_detect_installer with the run lock in `folder` (which must exist; it is never taken away).
int kest_detect_installer_in(session_t* session, const std::string& folder);
// The folder of the effective user's run lock, where no other user can put anything at the lock's
// name: for root "/run" when it is a folder nobody else can change (trusted_path_private), else
// "/tmp"; for every other user their installer data folder (base_user_dir of `session`; "" without
// a session), so that no other user can block their runs.
std::string kest_run_lock_folder(session_t* session = nullptr);
// The run lock of the effective user in `folder`: "<folder>/morva.kest.<uid>.running.lock", a file
// of that user, mode 0600, locked with flock by the run that holds it; the same for every run of
// that user whatever its name or tmp_dir (an ordinary user's: of the same installer data
// folder). "" for no folder.
std::string kest_run_lock_path(const std::string& folder = kest_run_lock_folder());
// At the end of a run (before its last folders are removed): an ordinary user's run lock leaves
// the installer data folder, and the folders made for it go when they are empty, so that a run
// leaves no folder of its own behind. Only the file this run holds is removed. Root's lock is
// held until the process ends.
void kest_release_run_lock();
// Action "check_root_conditions": a running installer of root, and whether the X authority file
// can be read (XAUTHORITY_PATH, XAUTHORITY_READABLE). 0.
int check_root_conditions(session_t* session);
// Action "check_access_rights": reports not-writable and too-long locations of LOCATIONS_TO_CHECK
// as critical issues. 0.
int check_access_rights(session_t* session);
// Action "kest_print_wait_message": clears the terminal and shows init_pls_wait_desc. 0.
int kest_print_wait_message(session_t* session);

// ---- summary ------------------------------------------------------------------------------------

// Action "kest_set_summary_text": settles the selection (invisible optional components no longer
// needed are unselected, dependencies selected), then writes SUMMARY_INFO, fully expanded: the
// install and download locations, the components the run installs, downloads or (in an
// uninstallation or repair) concerns, the installed components it leaves out, and the space and
// download totals. Lines end in "<br>" and indents are "&nbsp;" x4 when gui is "1", else "\n"
// and four blanks. 0; -1 for a null session.
int kest_set_summary_text(session_t* session);
