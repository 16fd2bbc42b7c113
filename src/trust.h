// trust: what the run may trust of its temporary folders (TEMP_FOLDER and the folders it names).
//
// Before the engine first writes into a temporary folder, `tempfolder_check` makes sure of it: a
// real directory (a symbolic link is refused, even one that leads to a good folder), owned by the
// effective user or by the calling user of an elevated re-run, not writable by others (by its mode
// bits or its ACL, trust_writers.h), and writable by its group only when that group is the owner's
// private group (named as the owner, the owner's primary group, no other members: what systems
// with umask 002 make). A missing folder is created
// with mode 0700, missing parents too. The folder is reached and held open (held_folder.h): in a
// root run from "/" under the link rule, refused with one line ("the temporary folder <folder> is
// refused: <who>") when another user than the calling one owns or can write it or a folder on the
// way, before anything is made there. A folder that passes is remembered with what it held at that
// moment: whether this run created it, and the names of the entries already in it. A folder that
// fails is refused with an error line and stays refused for the whole run; nothing is written there.
//
// `tempfolder_check_entry` decides whether an entry that already exists inside a checked folder
// (a layer folder, a layer file, a plug-in library) may be reused: no component of it is a link,
// and every component is owned by the effective or the calling user.
//
// The plug-in loaders, the sequence reader, the content providers and the conditions ask here; the
// clean-up (tempfolder.h) reads what was remembered to decide what it may remove. The state is
// process-wide: one run, one set of folders.
//
// Who else can write a folder or a file, and the checks of the folders the engine keeps between
// runs and of the records it reads back, are trust_writers.h's (included here for the callers of
// both).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "fileops.h"
#include "trust_writers.h"

struct session_t;

// The calling user of an elevated re-run (from the hand-over file); (uid_t)-1 for none.
void tempfolder_set_calling_user(uid_t uid);
uid_t tempfolder_calling_user();
// True for the effective user and the calling user.
bool tempfolder_trusted_owner(uid_t owner);

// Makes sure of the session's TEMP_FOLDER before a write into it. 0 when TEMP_FOLDER is empty (the
// callers keep their own way for that) or the folder is usable; -1 when it is refused.
int tempfolder_check(session_t* session);
// The same for a named folder.
int tempfolder_check_folder(const std::string& folder);
// Why the last folder was refused ("" when none was).
std::string tempfolder_refusal();

// The entry `relative` ("a/b") inside the checked folder `folder`: 1 it exists and may be reused, 0
// it does not exist, -1 it must not be used (a link, a foreign owner, unreadable); with an error line.
// A held folder (held_folder.h) is walked from its descriptor. With `opened`, an entry that may be
// reused is also opened there (read-only), so that what is loaded is what was checked.
int tempfolder_check_entry(const std::string& folder, const std::string& relative, unique_fd* opened = nullptr);

// The name by which the library open as `entry` (opened by tempfolder_check_entry) is loaded:
// "/proc/self/fd/<n>" of a descriptor of that very file, kept open for the rest of the process,
// one per file. The loader reaches the file that was checked whatever stands at its path by now,
// and since the descriptor stays open, the name never stands for another file (a loader that knows
// a name gives the library it loaded under it). "" when `entry` is not open.
std::string tempfolder_library_name(unique_fd entry);

// Creates `name` in the temporary folder `folder` as a new file, as create_new_file does, through
// the descriptor its check holds (held_folder.h); a folder that is not held (a private one) is
// opened without following a link. Not ok() on failure, errno saying why.
unique_fd tempfolder_create_file(const std::string& folder, const std::string& name, unsigned int mode,
                                 existing_entry existing);

// The folder for the run's private entries when it has no temporary folder: $TMPDIR, else /tmp
// (held_folder_system_temp, the calling user of an elevated re-run trusted). "" when a root run
// refuses it, with the line in `why`, logged as an error line of `caller`.
std::string tempfolder_system_dir(const char* caller, std::string& why);

// A temporary folder found full: a file of the run's own could not be written there for want of
// room (`err` ENOSPC or EDQUOT), or the folder has less than `need` bytes free (`err` 0: a shell
// could not write its results there). `tempfolder_note_full` notes it and returns true then (the
// first folder noted is kept); `tempfolder_full_text` gives "the temporary folder F is full", "" while
// none was found full, so that what failed for want of room names the folder rather than what the
// missing file kept from working (a folder check, a scriptlet).
bool tempfolder_note_full(const std::string& folder, int err, long long need = 0);
std::string tempfolder_full_text();
// Forgets the folder noted, before a step that asks afterwards whether it found one full.
void tempfolder_forget_full();

// Every folder checked in this run, in the order they were first checked (refused ones left out).
std::vector<std::string> tempfolder_checked_folders();

// What the check remembered of a folder.
struct tempfolder_record {
    bool refused = false;
    bool created = false;           // this run made the folder
    std::set<std::string> found;    // names the folder held when it was first checked
};
// The folder as one key, as held_folder_key makes it.
std::string tempfolder_key(const std::string& folder);
// The record of the folder with that key; null when the run never checked it.
const tempfolder_record* tempfolder_record_of(const std::string& key);
// Forgets every folder, the calling user and the refused record (tests start from a clean state).
void tempfolder_reset();
