// held_folder: the folders a run uses, reached once and held open until the process ends.
//
// `held_folder_hold` reaches a folder the run uses - the temporary folder, tmp_dir, the log's
// folder, the download folder and its "kest" folder, $TMPDIR - opens it and keeps its descriptor, with the
// descriptor of the folder that holds it, its identity and the names it held at that moment. A
// later call for the same path gives the same record: a folder is decided once.
//
// In a root run the folder is reached from "/" one level at a time under the link rule
// (trusted_path.h), and refused when anyone but root (or the user the rules trust: the caller of
// an elevated re-run) owns it or a folder on the way, or can write it (trust_other_writers, by the
// mode bits and the ACL alike): the refusal is one line "the <what> <folder> is refused: <who>",
// logged as an error line of the caller. Missing levels are made only after that check, and the
// way is checked again once the folder is open, with the folder opened still at its name and
// nobody else's (someone may have been quicker, and made a missing level or the folder itself
// first). In another user's run the folder is opened as it stands (a link at its last level
// refused when the rules ask), as ever: its folders are its own business.
//
// What the run then makes, writes, runs and removes inside goes through the descriptor, with the
// *at calls, so that a rename or a link put on the way after the check changes nothing. A name that
// must be handed to a child (a script a shell sources) is handed over only after
// `held_folder_leads_here` found that the path still leads to the held folder. The end-of-run
// removals go through the descriptors too and take only what the run made (`held_folder_remove_made`,
// `held_folder_remove_whole`, `held_folder_remove_entry`).
//
// Process-wide, like the run's folders; `held_folder_reset` closes and forgets every folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "fileops.h"

// What a run asks of a folder it holds.
struct held_folder_rules {
    bool make = false;                     // missing levels are made, with `mode` (whatever the umask)
    mode_t mode = 0700;
    bool no_link = false;                  // a symbolic link at the last level is refused
    bool sticky = false;                   // the folder may be a sticky one others can write (only
                                           // the run's own entries in it are used)
    uid_t trusted = static_cast<uid_t>(-1); // another owner a root run trusts
};

// One held folder.
struct held_folder_t {
    std::string path;                 // as the run names it: absolute, no final "/", "." or
                                      // repeated "/" (a ".." stays: see held_folder_key)
    unique_fd fd;                     // the folder (O_RDONLY | O_DIRECTORY)
    unique_fd parent;                 // the folder holding it; not open for "/" or a folder
                                      // reached through a link at its last level
    std::string name;                 // its name in `parent`
    struct stat st {};                // what it was when reached
    bool made = false;                // this run made the folder
    std::set<std::string> found;      // the names it held when reached
    held_folder_rules rules;          // how it was reached
};

// What held_folder_hold found.
enum held_folder_result {
    HELD_FOLDER_OK = 0,        // held (now or before)
    HELD_FOLDER_FAILED = -1,   // missing, not a folder, or it cannot be opened or made (`why`)
    HELD_FOLDER_REFUSED = -2,  // refused in a root run (`why` is the line, logged)
};

// Reaches and holds `folder` for `what` ("temporary folder", "download folder", ...) under
// `rules`. On HELD_FOLDER_FAILED `why` says what stands there ("it is a symbolic link", "it cannot
// be opened as a folder: ..."), unlogged; a folder that failed is tried again by a later call.
held_folder_result held_folder_hold(const char* caller, const std::string& what, const std::string& folder,
                                    const held_folder_rules& rules, std::string& why);
// Holds the folder `name` (one level) of the held folder `parent`, reached through the parent's
// descriptor: no name on the way is walked again, and a link at `name` is never followed. With
// `fresh` the run makes it here, exclusively, with `rules.mode`: an entry that stands at the name
// is refused (HELD_FOLDER_REFUSED, "... is refused: user N owns <folder>, not made by this run"),
// never taken for the folder the run made; so is a link there in any case ("<folder> is a
// symbolic link of user N"). Without, a missing one is made (`rules.make`) and an existing
// one is held when it belongs to the engine's user or `rules.trusted` and, in a root run, nobody
// else can write it or what is made in it (trust_writers.h); otherwise HELD_FOLDER_REFUSED with the
// line "the <what> <folder> is refused: <who>", logged as an error line of `caller`. A folder the
// run already holds at that name is held as it is (unless `fresh`, which makes a new one: the
// caller removed the old). HELD_FOLDER_FAILED with `why` when the parent is not held, `name` is no
// single name, or the folder cannot be made or opened.
held_folder_result held_folder_hold_in(const char* caller, const std::string& what, const std::string& parent,
                                       const std::string& name, const held_folder_rules& rules, bool fresh,
                                       std::string& why);
// The held folder of that path (normalised as held_folder_hold does); null when none is held.
const held_folder_t* held_folder_find(const std::string& folder);
// The path as held_folder_hold keys it: absolute, without repeated slashes, "." levels and a final
// slash, which the kernel passes over; a ".." stays, as the kernel climbs from where the levels
// before it (links followed) lead.
std::string held_folder_key(const std::string& folder);

// Whether `folder` (walked as its holding walked it) still leads to the held folder of that path;
// false, with an error line of `caller`, when it leads elsewhere or nowhere, or is not held.
bool held_folder_leads_here(const char* caller, const std::string& folder);

// The end-of-run removals, through the descriptors and never through a link.
// Removes every entry of the held folder `folder` that was not there when it was held, with
// everything in it, and keeps the folder; `removed` counts them. 0 (also when nothing is held
// there), -1 when an entry stayed.
int held_folder_remove_made(const std::string& folder, size_t& removed);
// Removes the held folder `folder` with everything in it, the folder itself from the folder that
// held it while that still holds it under its name (one line when it was moved away, which keeps
// it). Refused with an error line of `caller`: "/", the folder `home`, and a folder of a user
// other than the engine's and `calling` (the caller of an elevated re-run). The record is
// forgotten. 0 removed (nothing held: nothing to do), -1 refused or not all removed.
int held_folder_remove_whole(const char* caller, const std::string& folder, uid_t calling, const std::string& home);
// Removes the entry `name` of the held folder `folder` with everything in it, through the folder's
// descriptor (whether the run made it, `found` of the folder tells the caller). It must belong to
// the engine's user or `calling`. 0 removed or missing, -1 refused (another user's, the folder not
// held) or failed, with one line saying why.
int held_folder_remove_entry(const char* caller, const std::string& folder, const std::string& name, uid_t calling);

// The folder where a run makes its private entries (the shell plug-ins' and the condition tests'
// folders, the removal scriptlets, plug-in copies, the progress file) when it has no temporary
// folder: $TMPDIR when that is an absolute folder, else /tmp. A root run holds it under the rule
// (a sticky folder shared with others passes: only the run's own entries, made exclusively under
// names nobody can guess, are used there; `trusted` is the caller of an elevated re-run) and
// refuses one another user can steer: "" then, with the line in `why`, logged as an error line of
// `caller` ("the TMPDIR folder <folder> is refused: <who>"). Another user's run takes it as it
// stands.
std::string held_folder_system_temp(const char* caller, uid_t trusted, std::string& why);

// A private entry of the run in the folder `folder` (a held one, else the folder opened as it
// stands, as another user's run keeps its $TMPDIR): `prefix` and six random letters or digits,
// made exclusively through the folder's descriptor, a folder of mode 0700 with `directory`, else a
// file of mode 0600 (left open in `made` when given). Its path; "" with errno when it cannot be
// made. Nothing else of the folder is touched, and no name is looked up through it again.
std::string held_folder_make_private(const std::string& folder, const std::string& prefix, bool directory,
                                     unique_fd* made = nullptr);
// Removes such an entry (its path as held_folder_make_private gave it) with everything in it,
// through its folder's descriptor, only when it belongs to the engine's user. 0 removed or
// missing, -1 with a line of `caller` (remove_entry_at's, or the refusal).
int held_folder_remove_private(const char* caller, const std::string& entry);
// The descriptor of the held folder `folder` (the record keeps it open until the process ends or
// the folder is released); -1 when none is held. For removals that run in a signal handler.
int held_folder_descriptor(const std::string& folder);

// The names of the entries in the open folder `fd` ("." and ".." left out; none when unreadable).
std::set<std::string> tempfolder_entry_names(int fd);
// The same into `names`; false with errno when the folder cannot be read to its end (`names` then
// holds what was read).
bool read_entry_names(int fd, std::set<std::string>& names);

// Closes and forgets the held folder `folder` (one the run found it may not use after all).
void held_folder_release(const std::string& folder);
// Closes and forgets every held folder.
void held_folder_reset();
