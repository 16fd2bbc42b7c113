// trust: what the run may trust of its temporary folders (TEMP_FOLDER and the folders it names).
//
// Before the engine first writes into a temporary folder, `tempfolder_check` makes sure of it: a
// real directory (a symbolic link is refused, even one that leads to a good folder), owned by the
// effective user or by the calling user of an elevated re-run, not writable by others, and writable
// by its group only when that group is the owner's private group (named as the owner, the owner's
// primary group, no other members: what systems with umask 002 make). A missing folder is created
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
// The folders the engine keeps between runs (the installer data folder, the database folders, the
// component-upgrade records) and the files it reads back from them are asked about here as well:
// `trust_other_writers` says who besides root and the engine's user could change what lies at a
// folder, `trust_root_folder` refuses such a folder in a root run, `trust_read_record` reads a
// file back only when nobody else can have written it.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "fileops.h"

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
// The names of the entries in the open folder `fd` ("." and ".." left out; none when unreadable).
std::set<std::string> tempfolder_entry_names(int fd);

// Whom a walk trusts besides root and the engine's user, and what it asks of the folder itself.
struct trust_way {
    uid_t owner = static_cast<uid_t>(-1); // another user trusted (the caller of an elevated re-run)
    bool sticky = false;                  // the folder itself may be sticky and writable by others:
                                          // only the run's own entries in it are used
};

// Who besides root and the engine's user can change what lies at `folder`: "" when nobody can,
// else one text naming the first folder on the way that another user can write and who can ("user
// 4242 owns /srv/kest", "group 100 can write /srv", "every user can write /srv/db"), by the owners and
// writers the rule of links allows (trusted_path.h). Every folder
// from "/" down to `folder` is looked at, links followed as the kernel follows them (the folder
// holding a link is on the way too); missing levels end the walk (whoever makes them makes them
// below the last one looked at). A sticky folder that others can write is safe for an entry below
// it that belongs to root or the engine's user: nobody else can rename or replace that entry. The
// folder itself must not be writable by others, sticky or not, unless `way` says so. Silent.
std::string trust_other_writers(const std::string& folder, const trust_way& way = trust_way());
// The one line that refuses a folder ("the <what> <folder> is refused: <who>"), logged as an
// error line by `caller`.
std::string trust_refuse_folder(const char* caller, const std::string& what, const std::string& folder,
                                const std::string& who);
// For a root run: "" when `folder` passes trust_other_writers, else the one line that refuses it
// ("the <what> <folder> is refused: <who> ..."), also logged as an error line by `caller` and noted
// as a refused record. Always "" in a run of another user, whose folders are their own business.
std::string trust_root_folder(const char* caller, const std::string& what, const std::string& folder);

// What trust_read_record found.
enum class trust_read { missing, read, refused };
// Reads a file the engine wrote and reads back (settings, folder records, databases) whole. It is
// trusted only when it is a regular file, not a link, owned by root or the engine's user (by root
// in a root run), and nobody else can write it (its group only when that is the engine's own; in
// an ordinary user's run also a group the user belongs to); otherwise it is refused with one
// error line "<caller>: <name> ... not used", noted for the run (trust_refused_record). `mode`,
// when given, gets the file's permission bits.
trust_read trust_read_record(const std::string& name, std::string& text, const char* caller, mode_t* mode = nullptr);
// The same as lines (the "\n" cut, no empty line after the last one); none when the file is
// missing or refused.
std::vector<std::string> trust_read_record_lines(const std::string& name, const char* caller);

// The first record the run refused, as its line says ("<name> is not used: <who> can write <name>",
// "the installer data folder <folder> is refused: ..."); "" when none was. A refused record is
// never taken for an empty one: the run ends before it installs or removes anything, and writes
// no record. trust_read_record and trust_root_folder note theirs; a reader with a rule of its own
// (a link at a database name) notes its refusal with trust_note_refused_record.
std::string trust_refused_record();
void trust_note_refused_record(const std::string& line);

// Forgets every folder, the calling user and the refused record (tests start from a clean state).
void tempfolder_reset();
