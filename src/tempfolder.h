// tempfolder: what the run may trust of its temporary folder (TEMP_FOLDER) and what it may remove
// of it at the end.
//
// Before the engine first writes into a temporary folder, `tempfolder_check` makes sure of it: a
// real directory (a symbolic link is refused, even one that leads to a good folder), owned by the
// effective user or by the calling user of an elevated re-run, not writable by others, and writable
// by its group only when that group is the owner's private group (named as the owner, the owner's
// primary group, no other members: what systems with umask 002 make). A missing folder is created
// with mode 0700, missing parents too. A folder that passes is remembered with what it held at that
// moment: whether this run created it, and the names of the entries already in it. A folder that
// fails is refused with an error line and stays refused for the whole run; nothing is written there.
//
// `tempfolder_check_entry` decides whether an entry that already exists inside a checked folder
// (a layer folder, a layer file, a plug-in library) may be reused: no component of it is a link,
// and every component is owned by the effective or the calling user.
//
// `tempfolder_remove` is the clean-up's removal of a temporary folder: a folder this run created or
// found empty goes with everything in it; of any other folder only the entries this run made go,
// the rest stays and one log line says so; `whole` (an elevated re-run removing the folder its
// caller handed over) removes it whole. A folder the run never checked is removed only when empty.
// `tempfolder_remove_made_entries` removes only the entries this run made and always keeps the
// folder (a run ended by a signal must not look like one that finished).
// Removal never follows a link. The state is process-wide: one run, one set of folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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
int tempfolder_check_entry(const std::string& folder, const std::string& relative);

// Removes the temporary folder at the end of a run (see above). `calling_uid` as for
// cleanup_remove_tree. 0 done, -1 refused or failed.
int tempfolder_remove(session_t* session, const std::string& folder, bool whole, uid_t calling_uid);
// Removes the entries this run made in the checked folder `folder`, never the folder itself;
// nothing in a folder the run never checked. 0 done, -1 an entry could not be removed.
int tempfolder_remove_made_entries(const std::string& folder);
// Every folder checked in this run, in the order they were first checked (refused ones left out).
std::vector<std::string> tempfolder_checked_folders();

// Forgets every folder and the calling user (tests start from a clean state).
void tempfolder_reset();
