// tempfolder: what the run may remove of its temporary folders at the end.
//
// Whether a folder may be trusted, and what it held when it was first checked, is trust.h's
// (included here for the callers of both).
//
// `tempfolder_remove` is the clean-up's removal of a temporary folder: a folder this run created or
// found empty goes with everything in it; of any other folder only the entries this run made go,
// the rest stays and one log line says so; `whole` (an elevated re-run removing the folder its
// caller handed over) removes it whole.
// `tempfolder_remove_made_entries` removes only the entries this run made and always keeps the
// folder (a run ended by a signal must not look like one that finished).
// Removal goes through the descriptors the check took (held_folder.h) and never follows a link: a
// folder on the way renamed or swapped for a link after the check leads it nowhere else. A folder
// the run never checked goes only when it is an empty one of the run's user, reached under the
// link rule. The state is process-wide: one run, one set of folders.
// `tempfolder_remove_left` removes what runs of the user left of the engine's private entries
// ("kest_kept.", "kest_scripts.", "kest_shellexec.", "install_progress_", "cond_fs_check.", each
// with six random letters or digits) in the run's temporary folder and the system's: a run that ends
// normally removes its own, one killed (or whose removal failed) leaves them. Each is locked by its
// run from the moment it is made until it is removed; one that no living process holds locked,
// whose owner is the running user and that nobody else may open, is removed with a log line. A link,
// another user's entry or one still locked is never touched.
#pragma once

#include <sys/types.h>

#include <string>

#include "trust.h"

struct session_t;

// Removes the temporary folder at the end of a run (see above). `calling_uid` as for
// cleanup_remove_tree. 0 done, -1 refused or failed.
int tempfolder_remove(session_t* session, const std::string& folder, bool whole, uid_t calling_uid);
// Removes the entries this run made in the checked folder `folder`, never the folder itself;
// nothing in a folder the run never checked. 0 done, -1 an entry could not be removed.
int tempfolder_remove_made_entries(const std::string& folder);
// Removes the private entries that ended runs of this user left (see above). The number removed.
int tempfolder_remove_left(session_t* session);
