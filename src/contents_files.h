// contents_files: the files beside a package the engine installed itself (an RPM payload unpacked
// without the rpm tool, a TGZ archive): its scriptlet files, and its removal by its list file.
//
// Scriptlet files live in "<install dir>/.scripts", one per scriptlet, named NAME + "." + the
// package file name ("POSTIN.demo-1.0-1.noarch.rpm"). Every operation on them goes through a
// descriptor of the install dir (TargetDir): a link met on the way to ".scripts" is followed only
// when it stays inside the install dir, and the last component is never followed. A scriptlet file
// is written fresh: whatever stands at its name goes first (a link is removed, a hard link loses
// only this name), the new file is created exclusively and gets its mode on its descriptor, so a
// second install never appends to the first one's file. Names holding a "/" are refused.
//
// Removal by list file: the lines are taken last first (the list has directories before their
// contents); trailing "\n", "\r", "\\" and "/" are cut and a line left empty is skipped; a line
// with a ".." component (or a NUL byte) is refused with an error line; any other line names a path below the
// install dir (a leading "/" included), removed relative to its descriptor (a file or link is
// unlinked, never followed; a directory only when empty), and the folders it leaves empty are
// removed up to the install dir, never the install dir itself nor anything above it.
//
// Scriptlets run only from the engine's own folder, never by a path in the install dir, where
// others who can write there could swap them between the write and the run: an install runs a
// copy of what it wrote (ScriptletStash::put; the file in the install dir gets 0700 just before,
// and the copy runs with that file's path as $0), a removal copies its scriptlets out first
// (copy_script_out; the rpm kind runs the copy as the install does) and runs one only when it is
// still the engine's: a regular file of the engine's user or root, with one name, not writable by
// others (nor by a group other than the engine's).
//
// Installs and removals reach the install dir under the link rule (trusted_path.h): a symbolic link
// met on the way is followed only when nobody but root and the engine's user can have put it
// there. An install records the path it reached (no link on it) and refuses a link the rule does
// not follow (InstallUndo::reach_install_dir); a removal works in the recorded location, so a
// folder its own user or root moved behind a link is removed where it went, while a link another
// user could have made or swapped in refuses the removal (`open_for_removal`).
//
// ScriptletStash: the engine's folder for scriptlets: TEMP_FOLDER when it is set and passes
// tempfolder_check, else a private folder (mkdtemp in system_temp_dir()) removed with the object.
//
// Failure: results and the text `why`; only `remove_listed`, the stash and InstallUndo log (with the
// caller's prefix). InstallUndo takes back what a failed install made beside its files.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "contents.h"
#include "contents_db.h"
#include "fileops.h"
#include "target_dir.h"

class ArchiveUnpack;
struct session_t;

class PackageFiles {
public:
    // Opens the install dir; with `create` a missing one is made with its parents. 0 or -1 (why).
    int open(const std::string& dir, bool create, std::string& why);
    // Opens the install location of the item for its removal (contents_removal_location), links on
    // the way followed only by the rule above: 0; -2 when a link on the way (or the location
    // itself) is refused, with the error line "<caller>: <why>: nothing is removed"; -1 when it
    // cannot be opened (why).
    int open_for_removal(ContentsDatabase& db, const ContentsItem& item, const char* caller, std::string& why);
    // The same, for a removal that must not go on as if a folder that is there were gone: -1 only
    // when the folder is there and cannot be opened (why); 1 when it is gone (nothing of the
    // package is left there to remove).
    int open_removal_folder(ContentsDatabase& db, const ContentsItem& item, const char* caller, std::string& why);
    bool is_open() const { return m_dir.is_open(); }
    // The real path of the open install dir ("" when none is open).
    std::string real_path() const;

    // Makes ".scripts" (0755) when it is missing. 0 or -1 (why).
    int make_scripts_folder(std::string& why);
    // Writes `text` as the fresh file .scripts/<name> (".scripts" made with 0755 when missing),
    // flushed. With `mode` >= 0 the file gets that mode, else it keeps 0666 less the umask. 0; -1
    // when the file cannot be made or written; -2 when its mode cannot be set (the file stays).
    int write_script(const std::string& name, const std::string& text, int mode, std::string& why);
    // Renames the regular file .scripts/<from> to .scripts/<to>, replacing what stands there.
    // 0 renamed; 1 no regular file at `from` (a link there is left alone); -1 failure.
    int rename_script(const std::string& from, const std::string& to, std::string& why);
    // Gives the regular file .scripts/<name> (never followed) the mode. 0; 1 no regular file there;
    // -1 failure (why).
    int set_script_mode(const std::string& name, mode_t mode, std::string& why);
    // Removes .scripts/<name> (never followed). 0 removed, 1 nothing there, -1 failure.
    int remove_script(const std::string& name, std::string& why);
    // Copies the regular file .scripts/<name> into the folder open at `folder`, under the same name,
    // when it is the engine's own (see above); the original stays, so that a run that has to
    // finish the removal after this one was killed still has it. 0 copied; 1 no regular file
    // there; 2 refused, not the engine's own (why; it is not run); -1 failure (why).
    int copy_script_out(const std::string& name, int folder, std::string& why);
    // Removes ".scripts" when it is empty. True also when it holds something or is not there; false
    // when it cannot be removed otherwise (why).
    bool remove_scripts_folder(std::string& why);
    // Makes what `remove_listed`, `remove_script` and `remove_scripts_folder` removed last
    // (TargetDir::flush_removed): before the list file and the record go. 0, or -1 (why).
    int flush_removed(std::string& why);
    // Writes everything of the install dir's file system to the disk (one syncfs): what the
    // package's scriptlets wrote there, whatever files they were, lasts before the install's commit
    // point. 0, or -1 (why).
    int flush_file_system(std::string& why);
    // Takes back what a killed unpacking into the install dir did, by its journal's lines
    // (TargetDir::undo_journal); what cannot be undone goes to `problems`.
    void undo_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems);
    // Whether .scripts/<name> is a regular file (never followed), or may be one: true when the
    // folder or the file cannot be looked at, so that the caller's step on it fails, never skips it.
    bool has_script(const std::string& name);
    // Moves what stands at .scripts/<name> aside (TargetDir::keep_aside, the line in the open
    // `journal` first): 0 moved (`temp` its name now), 1 nothing there, -1 failure (why).
    int set_script_aside(const std::string& name, int journal, std::string& temp, std::string& why);
    // Puts the scriptlet file moved aside to `temp` back at .scripts/<name>, over what stands there.
    // 0, or -1 (why).
    int put_script_back(const std::string& temp, const std::string& name, std::string& why);
    // Finishes a committed install by its journal's lines (TargetDir::settle_journal).
    void settle_journal(const std::vector<std::string>& lines, std::vector<std::string>& problems);
    // Flushes ".scripts" (the names of the scriptlet files) and the install dir (the name of
    // ".scripts"), so that the files are found by their names after a power cut: before the record.
    // 0 (also when there is no ".scripts"), or -1 (why).
    int flush_scripts(std::string& why);

    // Before a removal by the list file: each file named by a line of `changed` (a package's
    // %config file, "<algorithm>:<hex digest> <list-file path>") that no longer holds what the
    // digest says, or whose data cannot be read (config_state), is renamed to <name>.rpmsave beside
    // it (replacing what stands there), with a warning line, so that the removal leaves it. One
    // that cannot be renamed is taken out of `list` (with an error line) and stays as it is; its
    // line of `list` goes to `stuck`, so that the package stays recorded with it and a later removal
    // saves it. While a ConfigFilesStay lives, a changed file is taken out of `list` and stays at
    // its name, with an ordinary line. Missing or unchanged files, files `list` does not name and
    // lines of `changed` of another form change nothing. Returns the number of files kept.
    int keep_changed_files(const std::vector<std::string>& changed, std::vector<std::string>& list, const char* caller,
                           std::vector<std::string>* stuck = nullptr);
    // The hex digest (lower case) by the algorithm ("sha256") of the regular file at the relative
    // path (never followed); "" when none stands there, it cannot be read or the algorithm is unknown.
    std::string digest_of(const std::string& rel, const std::string& algorithm);
    // The entry at the relative path ("" the install dir itself), never followed, for a copy of it:
    // `st` its status, `fd` a regular file open for reading, `link` a link's text. 0; 1 nothing
    // stands there; -1 it cannot be read (why).
    int open_entry(const std::string& rel, struct stat& st, unique_fd& fd, std::string& link, std::string& why);
    // What stands at the relative path (never followed) for a %config comparison: `absent` (nothing,
    // or no regular file: a link, a folder), `read` with the hex digest (lower case) by the algorithm
    // in `digest`, or `unreadable`: a regular file (or a folder on the way) that cannot be opened or
    // read, whatever the reason, which a comparison counts as changed.
    enum class ConfigState { absent, read, unreadable };
    ConfigState config_state(const std::string& rel, const std::string& algorithm, std::string& digest);

    // Removes the package's paths by the lines of its list file (see above). Refused lines and
    // entries that cannot be removed are logged with `caller` as prefix. Returns the number of
    // lines refused. When an entry could not be removed (a directory that still holds something
    // does not count), `left` receives the lines whose entries are still there, in list order, and
    // a line "/DIR/" for each emptied folder that could not be removed; otherwise it stays empty.
    int remove_listed(const std::vector<std::string>& lines, const char* caller,
                      std::vector<std::string>* left = nullptr);

private:
    // The ".scripts" folder, made when `create`; -1 with why when it cannot be reached.
    int scripts(bool create, unique_fd& holder, std::string& why);
    // The ".scripts" folder for an operation on its file `name`: -1 for a name that is refused or
    // a folder that is there and cannot be opened (why), -2 when there is no such folder.
    int script_dir(const std::string& name, unique_fd& holder, std::string& why);
    // The ".scripts" folder's descriptor when `name` is a regular file in it (`st` its status);
    // -2 when there is none (no such file, or no folder), -1 on failure (why), a folder that
    // cannot be opened included.
    int script_source(const std::string& name, unique_fd& holder, struct stat& st, std::string& why);
    TargetDir m_dir;
};

// While an object of this class lives, a removal leaves the %config files the user changed at
// their names instead of keeping them as NAME.rpmsave (keep_changed_files): the removal is one
// that an install of the suite follows, a repair's or the coexistence rules' replacing an earlier
// version, and that install keeps them as it keeps any %config file the user changed. With
// `put_back` the install that follows is the put-back of what an upgrade replaced
// (contents_keep.h), which brings the user's text back, rather than a new version of the same
// packages: the rpm tool's removal erases its package then, as at any other time.
class ConfigFilesStay {
public:
    explicit ConfigFilesStay(bool put_back = false);
    ~ConfigFilesStay();
    ConfigFilesStay(const ConfigFilesStay&) = delete;
    ConfigFilesStay& operator=(const ConfigFilesStay&) = delete;
    static bool active();
    // Whether an object without `put_back` lives: a new version's install follows the removal.
    static bool new_version_follows();

private:
    bool m_put_back;
};

// The scriptlet files a package may leave in ".scripts" (as NAME + "." + package file): the rpm
// kind writes any of them; a "tgz" archive carries the first `contents_archive_scriptlets` (as
// ".scripts/NAME") and its install renames them.
extern const char* const contents_scriptlet_names[7];
constexpr std::size_t contents_archive_scriptlets = 5;

// The name of the file beside a package's list file that names its %config files for
// keep_changed_files: "." + package file + ".config".
std::string contents_config_list_name(const std::string& file);
// One line of that file, "<algorithm>:<hex digest> <list-file path>": the algorithm, the digest
// (lower case) and the path as written. False for a line of another form.
bool contents_config_line(const std::string& line, std::string& algorithm, std::string& digest, std::string& path);
// The hex digest (lower case) of what the open file `fd` holds, by the algorithm's name ("sha256");
// "" when the algorithm is unknown or the file cannot be read.
std::string contents_file_digest(int fd, const std::string& algorithm);

// The list-file line as removal takes it: trailing "\n", "\r", "\\" and "/" cut.
std::string contents_list_line(const std::string& line);

// The install directory itself is the package's, to remove when a removal leaves it empty, only
// when its list file names it ("/", the line an archive's "./" entry gives): the install writes that
// line when it made the directory (InstallUndo::install_dir_is_new, or an earlier install of the
// package that it replaces named it) and leaves it out when the directory stood there before, so
// that a folder the user made (or whoever owns it) stays. A list of an engine that did not know
// this names it as the archive did: a "tgz" list with a "./" entry as before, an rpm kind's list
// not at all, and then the folder stays.
// `contents_list_install_dir` sets that line in the list text (one path a line), first, or takes it
// out; `contents_lists_install_dir` tells whether the lines of a list file name it.
void contents_list_install_dir(std::string& list, bool made);
bool contents_lists_install_dir(const std::vector<std::string>& lines);
// Whether the list file `list_file` an earlier install wrote names the install directory; `readable`
// false when it is there but cannot be read (a record of the engine refused).
bool contents_list_file_names_install_dir(const std::string& list_file, bool& readable);

// Records a package installed into `location` through the database's addItem: a new item with the
// name, the package file (also its summary), the location (relative to the database folder when
// `relativePath` gives one) and the list-file name, put into `list`. An item the database did not
// put into the list (not recorded, or an earlier item of the file refreshed in its place) is
// deleted again. 0, or -1 when the database refused the record.
int contents_record_package(ContentsDatabase& db, std::vector<ContentsItem*>& list, const std::string& name,
                            const std::string& file, const std::string& location, const std::string& list_name);

// Adds to `left` (what remove_listed left) the lines `stuck` whose files keep_changed_files could not
// save, with the install directory's own line of `listed` when `left` held nothing yet: they stay
// with the package's record, for a later removal.
void contents_add_left(std::vector<std::string>& left, const std::vector<std::string>& stuck,
                       const std::vector<std::string>& listed);
// What a removal left, for the screen: "N files of it cannot be removed: FIRST ..." (the install
// directory's own line not counted, nor the folders that stay for what they hold), FIRST named in
// full below the package's install folder `location`.
std::string contents_left_text(const std::vector<std::string>& left, const std::string& location);

// What an unpacking of the package file `package` that failed says on the screen, naming what
// failed: "the package file PACKAGE is damaged: ..." with what the reader says of it, or "the
// package file PACKAGE cannot be unpacked: ENTRY: ..." with the entry the target refused.
std::string contents_unpack_failure_text(const std::string& package, const ArchiveUnpack& unpack);

// After a removal that left files of the package (`left`, from remove_listed): the list file
// `list_name` in `db_dir` is rewritten to hold them and an error line says so. True when anything
// was left (the package then stays recorded), false when `left` is empty.
bool contents_keep_what_is_left(const std::vector<std::string>& left, const std::string& db_dir,
                                const std::string& list_name, const char* caller);

// The location a removal of the item works in: the database's record of it (else the item's own),
// a relative one joined to the real path of the database folder; normalised, links not resolved.
std::string contents_removal_location(ContentsDatabase& db, const ContentsItem& item);

// Whether a recorded list file name is a plain name in the database folder (not empty, no "/",
// not "." or ".."): only such a name is read or removed.
bool contents_plain_list_name(const std::string& name);

// What keeps a package's name (from its RPM header, or the package list for an archive) out of
// the database, where a record is one line whose fields are split at ":", and from naming a file:
// "" when nothing does, else the line that refuses the package file `file`: "the package file FILE
// is refused: its name \"<name>\" holds <what>" (":", "/", a control character; control characters
// shown as "\xNN").
std::string contents_name_refusal(const std::string& file, const std::string& name);

// The maker's mistake of an RPM package whose header NAME is not the product code the media gives
// for it (`code`, RPMProductCode): the records and the removal find a package by that code, so such
// a package would stay installed after its uninstall. "" when the code is empty or equals the name
// (or the name is not known), else the line that refuses the package file `file`: "the package file
// FILE is refused: its name \"<name>\" is not the product code \"<code>\" the media gives for it".
std::string contents_code_refusal(const std::string& file, const std::string& name, const std::string& code);

// An RPM package's install checks both: contents_name_refusal, then contents_code_refusal.
std::string contents_rpm_name_refusal(const std::string& file, const std::string& name, const std::string& code);

// A recorded location as a path: one relative to the database folder `db_dir` is joined to that
// folder's real path; normalised, links on the location not resolved.
std::string contents_record_location(const std::string& db_dir, const std::string& location);

// The display name a package keeps in its summary file ".scripts/SUMMARY.<key>" below `location`:
// the text of the first key's file that can be read (a regular file, its first 64 KiB up to a NUL
// byte), one trailing line feed cut; "" when none can. The file is reached through the install
// folder's descriptor under the link rule, never followed at its name; a root run reads none in a
// folder another user can steer (trust_other_writers). Unless `quiet`, a file that cannot be read
// gives a warning line.
std::string contents_read_summary(const std::string& location, const std::vector<std::string>& keys, bool quiet);

class PackageStep;
// A removal that stops before it removed anything (contents_stage_removal_scriptlets failed): its
// marker goes, unless the removal finishes one a killed run began (`finishing`), whose marker stays
// for the next run. -1.
int contents_removal_not_begun(PackageStep& step, bool finishing);
// The end of a removal: the item's record and then its list file `list_name` (none when empty)
// go. True; false when either cannot go (an error line naming `caller`): the step's marker then
// stays (PackageStep::leave), and the next run finishes the removal by it.
bool contents_drop_record(ContentsDatabase& db, std::vector<ContentsItem*>& list, ContentsItem& item,
                          const std::string& list_name, PackageStep& step, const char* caller);

// Once a removal's scriptlets have run: its scriptlet files (the first `count` names of
// contents_scriptlet_names, ".<file>" added) go from ".scripts" of `files`, and the folder when it is
// empty. True (also when `files` is not open); false when one cannot go (an error line naming
// `caller`): the step's marker then stays (PackageStep::leave), with the package recorded, and the
// next run finishes the removal by it, running no scriptlet again.
bool contents_remove_scriptlet_files(PackageFiles& files, const std::string& file, size_t count, PackageStep& step,
                                     const char* caller);

// The marker of a finished install or removal that could not be removed (remove_file's line) the
// first in the process, else "": the end of the run fails naming it.
const std::string& contents_marker_left();

// The run a marker names (its "run=" line): this process's own id, made at its first use, so that a
// run that finds a marker of its own knows that its own step failed, and leaves it to the next run
// instead of taking it for one a run that ended left.
const std::string& contents_run_id();
// For tests that play several runs in one process: the steps made from now on are another run's.
void contents_new_run();

// A step this run left for the next run (PackageStep::leave): its marker, "install" or "remove", and
// the package file.
struct ContentsStepLeft {
    std::string marker;
    std::string step;
    std::string file;
};
// The steps this process left, first first; one whose marker a later step of the same package
// removed is no longer among them.
const std::vector<ContentsStepLeft>& contents_steps_left();

// The markers that lie in the database folder `db_dir` (any kind, any run): the step, the package
// name and the package file of each that is a regular file of ours. A package with one is being
// installed or removed: its records are not finished.
struct ContentsPendingMarker {
    std::string step;
    std::string name;
    std::string file;
};
std::vector<ContentsPendingMarker> contents_pending_markers(const std::string& db_dir);

class ScriptletStash;
// Before a removal removes anything: copies the package's removal scriptlets that are still to run
// (PREUN unless `preun_done`, POSTUN unless `postun_done`) from ".scripts" of `files` into the
// stash. A scriptlet that is not the engine's own is left out (not run) with an error line. False,
// with an error line naming `caller` and the scriptlet, when one that is there cannot be copied
// (no stash, a full or failing folder): the removal then removes nothing.
bool contents_stage_removal_scriptlets(PackageFiles& files, ScriptletStash& stash, const std::string& file,
                                       bool preun_done, bool postun_done, const char* caller);

class ScriptletStash {
public:
    // `caller` prefixes the log lines.
    ScriptletStash(session_t* session, const char* caller);
    ~ScriptletStash();
    ScriptletStash(const ScriptletStash&) = delete;
    ScriptletStash& operator=(const ScriptletStash&) = delete;

    bool ok() const { return m_fd.ok(); }
    const std::string& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    // Writes `text` as the fresh file `name` (mode 0700) in the stash. 0 or -1 (why).
    int put(const std::string& name, const std::string& text, std::string& why);
    // Before the file `name` is made in the stash (put does it): an end by a signal removes it
    // (termination.h) while the stash is the run's private folder.
    void claim(const std::string& name);
    // Removes the file `name` from the stash (missing is fine).
    void remove(const std::string& name);

private:
    std::string m_path;
    unique_fd m_fd;
    bool m_private = false;
    std::vector<std::string> m_registered;  // the scriptlets put in the private folder (termination.h)
};

// What an install of a package makes beside its unpacked files (which ArchiveUnpack takes back),
// undone when the object goes unless the install is kept: the directories it made (only those that
// were missing, and only while they are empty), the scriptlet files it wrote (one that stood there
// before, from an earlier install of the same package file, waits aside and comes back), the
// ".scripts" folder when it made it, its list file and %config list (put back as they were, or removed).
class PackageStep;

class InstallUndo {
public:
    // `install_dir`: the folder whose ".scripts" holds the scriptlet files.
    InstallUndo(std::string install_dir, const char* caller);
    ~InstallUndo();
    InstallUndo(const InstallUndo&) = delete;
    InstallUndo& operator=(const InstallUndo&) = delete;

    // Makes the directory with its missing parents (0755), noting the ones made. 0 or -1.
    int make_dir(const std::string& dir);
    // The install folder as the link rule reaches it (trusted_path.h), made with its missing
    // parents as make_dir does: its path without links, where the files go and what the record
    // names. "" when a link on the way is refused or the folder cannot be made, with the error line
    // "<caller>: <why>: nothing is installed".
    std::string reach_install_dir();
    // Whether the install folder did not exist before the install: `reach_install_dir` made it, or
    // the run did (the install loop made it for this package, KEST_COMPONENT_DIR_MADE, or the folder
    // check of the run found the nearest existing ancestor of the suite's folder above it:
    // KEST_INSTALL_EXISTING_DIR for KEST_INSTALL_EXISTING_FOR). Only such a folder takes the mode of
    // the archive's entry for it (ArchiveUnpack::target_is_new), and only such a folder goes with the
    // package (contents_list_install_dir).
    bool install_dir_is_new(session_t* session) const;
    // Notes ".scripts" and the scriptlet file .scripts/<name>, before they are made. What stands at
    // the scriptlet's name moves aside, and the step's journal says so ("a" line) and that the
    // install writes the file ("w" line), each on disk before the entry moves or the file takes
    // the name, so that a later run that takes the install back (after a power cut too) removes the
    // file and puts the earlier one back. False when it cannot be moved aside or the journal cannot
    // be flushed (why).
    void note_scripts_folder();
    bool note_script(const std::string& name, PackageStep& step, std::string& why);
    // After the step is committed: the earlier scriptlet files moved aside go, their removal made
    // to last (PackageFiles::flush_removed) before the step's marker may go. False when that failed
    // (logged).
    bool settle();
    // Writes the list file (file_replace, 0644), keeping what it held before. False when it cannot.
    bool write_list(const std::string& path, const std::string& text);
    // The same for another file beside it (".FILE.config"); an empty `text` removes the file.
    bool write_or_remove(const std::string& path, const std::string& text);
    // The install stands: nothing is undone.
    void keep() { m_kept = true; }
    // For a failed install: the scriptlet files go now (the earlier ones come back), before the
    // unpacking is taken back, whose ".scripts" folder they may stand in; the rest goes with the
    // object. Nothing once kept. False when a file could not be taken back (logged).
    bool take_back_scripts();
    // `hook` is called when the object goes and could not undo everything (each thing left
    // logged), so that the caller keeps the step's marker for a later run to take back the rest.
    void when_not_undone(std::function<void()> hook) { m_not_undone = std::move(hook); }

private:
    // The install folder's files, opened the first time they are needed; null when it cannot be.
    PackageFiles* install_files();

    std::string m_install_dir;
    const char* m_caller;
    PackageFiles m_files;
    bool m_kept = false;
    std::function<void()> m_not_undone;
    bool m_install_dir_made = false;  // reach_install_dir made the install folder
    std::vector<std::vector<std::string>> m_made;  // the directories each make_dir made
    bool m_scripts_made = false;
    bool m_scripts_taken_back = false;  // take_back_scripts ran
    bool m_scripts_whole = true;        // and took everything back
    std::vector<std::string> m_scripts;
    std::vector<std::pair<std::string, std::string>> m_aside;  // scriptlet file, where it waits
    struct Written {
        std::string path;
        std::vector<std::string> before;  // its lines before; none when it was missing
    };
    std::vector<Written> m_written;  // the files write_list and write_or_remove wrote, in order
};

// A step of one package that must not look done before it is: its install (unpacked, listed,
// recorded, POSTIN run) or its removal (PREUN, its files, POSTUN, its scriptlet files, list file,
// record and %config list gone). While it lasts the database folder holds its marker, "." + package
// file + ".pending" (mode 0600, written like the database: flushed, renamed, the folder flushed),
// which the step keeps open and locked (flock), so that another run can tell a step in progress
// from one that a killed run left. The marker's lines: "step=install" or "step=remove",
// "database=", "name=", "file=", "location=" (the real install folder), "list=" (the list-file
// name), "run=" (contents_run_id: a run tells its own failed step from one a run that ended left; a
// marker of an earlier engine, without the line, is such a run's); then what
// the step appends: the journal of its unpacking (TargetDir::journal: temporary names, directories
// made, what was moved aside, the inodes of the entries the commit gives names), the scriptlet
// files an install moves aside and writes ("a" and "w" lines), "committed" once an install is
// recorded and its POSTIN has run, before it removes anything it replaced, and "preun" and
// "postun" once a removal's PREUN and POSTUN have run; a removal that finishes a killed one keeps
// those two lines when it writes the marker again. A removal made while a ConfigFilesStay lives
// (an install of the suite follows it) says "configs-stay" from the start, so that a run that
// finishes it leaves the %config files the user changed at their names as well. A value holding a line feed is refused.
// The marker goes when the object goes: the step is then done, or undone by its owner (a failed
// install takes back what it made). Only a killed run leaves it, for contents_finish_steps, and a
// step that `leave` gives up (its end could not be made to last, or a failed install could not
// take back all it made: ArchiveUnpack and InstallUndo `when_not_undone`).
class PackageStep {
public:
    PackageStep() = default;
    ~PackageStep();
    PackageStep(const PackageStep&) = delete;
    PackageStep& operator=(const PackageStep&) = delete;

    // Writes the marker under the database lock; `step` "install" or "remove". 0, or -1 with an
    // error line naming `caller` (the lock not had in time, the marker not written).
    int begin(ContentsDatabase& db, const char* step, const ContentsItem& item, const char* caller);
    // The same with the item's fields.
    int begin(ContentsDatabase& db, const char* step, const std::string& name, const std::string& file,
              const std::string& location, const std::string& list_name, const char* caller);
    // The open marker, for the journal; -1 before `begin`.
    int fd() const { return m_fd.get(); }
    // Appends a line to the marker.
    void note(const std::string& line);
    // An install's commit point, before anything it replaced is removed: the marker says
    // "committed", flushed, and a later run that finds it finishes the install instead of taking
    // it back. False when the line could not be made to last (the marker is then cut back to what
    // it said before, and the caller takes the install back).
    bool commit();
    // The step's end could not be made to last, or a removal failed once it had begun: the marker
    // stays (no longer held) for the next run, which finishes or takes back the step by it; this
    // run leaves it alone (contents_steps_left).
    void leave();

private:
    unique_fd m_fd;
    std::string m_path;
    std::string m_step;
    std::string m_file;
};

// A marker a killed run left (see PackageStep).
struct PendingStep {
    std::string marker;  // its path
    std::string step;    // "install" or "remove"
    ContentsItem item;   // name, file, location, list file
    std::vector<std::string> journal;
    bool preun_done = false;
    bool postun_done = false;
    bool configs_stay = false;  // an install of the suite follows the removal (ConfigFilesStay)
    bool committed = false;  // an install past its commit point
};

// After the scriptlets an install runs once it is recorded: the install dir's file system, open in
// `files`, is flushed (PackageFiles::flush_file_system), so that what they wrote lasts before the
// commit point. 0; -1 when it cannot be (an error line naming `caller` and the package file): the
// caller then takes the install back (contents_take_back_record).
int contents_flush_scriptlet_output(PackageFiles& files, const std::string& file, const char* caller);
// An install that fails once its record may have been written, before its commit point: the record
// of the package file `file` leaves the database again (its item leaves `list` for `retired`),
// while the unpacking and the InstallUndo take back the rest as they go. Where the record cannot
// be taken out, the step's marker stays (PackageStep::leave, an error line naming `caller`), and
// the next run takes the install back by it.
void contents_take_back_record(ContentsDatabase& db, std::vector<ContentsItem*>& list,
                               std::vector<std::unique_ptr<ContentsItem>>& retired, const std::string& file,
                               PackageStep& step, const char* caller);
// After an install's commit point: what it replaced and moved aside goes (InstallUndo::settle,
// ArchiveUnpack::settle), those removals made to last before the step's marker goes; when they
// cannot be, the marker stays (PackageStep::leave, a warning line) and the next run finishes the
// committed step by it.
class ArchiveUnpack;
void contents_settle_install(InstallUndo& undo, ArchiveUnpack& unpack, PackageStep& step, const std::string& file,
                             const char* caller);

// Finishes the steps that runs that ended left for packages of `db`'s kind (all of them, or only
// the package file `only` when it is not empty), each logged with what was found and done: a committed
// install is finished (what it kept aside goes; the package stays installed and recorded); any
// other install is taken back whole by its journal (the entries its unpacking made go, what they replaced or
// moved aside comes back, the directories it made go when empty), and its scriptlet files, list
// file, %config list and record go, so that the package counts as not installed and an install
// puts it back whole (a recorded install whose marker holds no inodes, from an engine that wrote
// none, goes by its list file); a removal is finished by `finish_removal`
// (the kind's own removal, told whether PREUN and POSTUN already ran; under a ConfigFilesStay when
// the marker says "configs-stay"; one that cannot finish keeps its marker). An install that
// cannot be taken back or finished whole now (its folder cannot be opened, an entry cannot be
// removed or put back, or that cannot be made to last) keeps its marker, and an install taken back
// in part its record and list files too: the next run takes it up again. A step another run is
// busy with (its marker is held) is left alone, and so is a failed step of this run's own (its
// marker names this run: contents_run_id), which the next run finishes. The package file of each
// of those (but a committed install of this run's, which stays installed), of an install taken
// back in part and of a removal not finished goes into `busy` (found afresh by each call), and a
// listing leaves it out. A call for all packages also removes the temporary files that runs killed
// before their renames left in the database folder (contents_db_remove_stale_temps). The number of
// steps left unfinished (those put into `busy`).
int contents_finish_steps(ContentsDatabase& db, const std::string& only,
                          const std::function<void(ContentsItem&, bool preun_done, bool postun_done)>& finish_removal,
                          std::set<std::string>* busy);
// For tests: called with a marker's path between its opening and its locking by
// contents_finish_steps.
void contents_set_marker_hook(std::function<void(const std::string&)> hook);
