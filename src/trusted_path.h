// trusted_path: the one rule for symbolic links on every path a run writes, removes or records
// under, and the walk that applies it.
//
// A link is followed only when nobody but root and the engine's user can have put it where it
// stands: the link belongs to root or to the engine's user, and so does the folder holding it,
// which no one else can write (no other user, no group but the engine's) - or which is sticky, as
// /tmp is, where the kernel lets nobody else rename or remove an entry of root or of the engine's
// user. Any other link stops the walk: what it leads to is neither written, removed nor recorded.
//
// `trusted_path_open` walks a path from "/" (a relative one from the working directory) one
// component at a time with *at calls and O_NOFOLLOW, following only the links the rule allows, and
// gives the folder it reached as a descriptor and as a path made of folders only (no link), which
// is what a run records. With `made` it makes the folders that are missing (mode set on the
// descriptor, whatever the umask) and names them, outermost first. Nothing here logs; results and
// the text `why` say what happened. No state is kept between calls. Who can write a folder is
// trust_writers.h's one rule (the mode bits and the ACL alike).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "fileops.h"

// What the walk met.
enum trusted_path_result {
    TRUSTED_PATH_OK = 0,        // the folder was reached
    TRUSTED_PATH_FAILED = -1,   // a folder on the way is missing or cannot be opened or made
    TRUSTED_PATH_REFUSED = -2,  // a link on the way is one the rule does not follow
};

// Whether the entry `st` belongs to root or to the engine's user.
bool trusted_path_own(const struct stat& st);
// Whether others than its owner can change what the folder `folder` (open as `fd`, any descriptor
// of it) holds: writable by all, by a group other than the engine's, or by a user or group its
// ACL names (trust_writers.h).
bool trusted_path_writable_by_others(const struct stat& folder, int fd);
// Who those others are: "every user", "group N", "user N"; "" for nobody.
std::string trusted_path_other_writers(const struct stat& folder, int fd);
// Whether the link `link` in the folder `folder` (open as `folder_fd`) may be followed (see
// above); when not, `why` is "<shown> is a symbolic link of user N" / "in a folder of user N" /
// "in a folder others can write".
bool trusted_path_link(const struct stat& link, const struct stat& folder, int folder_fd, const std::string& shown,
                       std::string& why);

// Walks `location` under the rule. On TRUSTED_PATH_OK `real` is the folder's path without links
// and, when `dir` is given, it holds the folder open (O_RDONLY | O_DIRECTORY). With `made` missing
// folders are made with `mode` and appended to it. On failure `why` says which path failed and how;
// the folders made so far stay named in `made`.
trusted_path_result trusted_path_open(const std::string& location, std::string& real, std::string& why,
                                      unique_fd* dir = nullptr, std::vector<std::string>* made = nullptr,
                                      mode_t mode = 0755);

// The folder `location` names, as the kernel reads the name: each ".." climbs out of the folder
// the levels before it lead to - their links followed under the rule when `rule` is set, every
// link otherwise - and is never cut against the level written before it. Only the levels up to
// the last ".." are walked, and `named` is the folder reached (absolute, no link, "." and repeated
// "/" left out) with the levels after it (a link among them stays in the name); a name without
// ".." comes back as it is, made absolute. TRUSTED_PATH_OK with `named`; TRUSTED_PATH_REFUSED with
// `why` when a link on the way is one the rule does not follow; TRUSTED_PATH_FAILED with `why`
// when a level before a ".." is missing or cannot be opened (the system finds no folder by that
// name either).
trusted_path_result trusted_path_climb(const std::string& location, std::string& named, std::string& why, bool rule);

// The folder `location` names, as the link rule reaches it: every level that is there walked
// under the rule (its links followed where the rule follows them, each ".." climbing out of where
// the levels before it lead), and the levels from the first one missing on appended as they are
// named ("." and empty levels left out). `resolved` is absolute and holds no link up to the levels
// that are missing: the one name of a folder, whichever way it was named. TRUSTED_PATH_OK with
// `resolved`; TRUSTED_PATH_REFUSED with `why` when a link on the way is one the rule does not
// follow; TRUSTED_PATH_FAILED with `why` when a ".." follows a missing level (the system finds
// no folder by that name) or a level cannot be opened.
trusted_path_result trusted_path_resolve(const std::string& location, std::string& resolved, std::string& why);

// Whether `location` is a folder that nobody but root and the engine's user can change, nor any
// folder on the way to it: each belongs to root or to the engine's user, and no one else can write
// it - a folder on the way that others may write counts only when it is sticky and the entry below
// it is root's or the engine's (as the kernel then lets nobody else rename or replace that entry).
// `location` is walked under the link rule first. TRUSTED_PATH_OK; TRUSTED_PATH_REFUSED with `why`
// naming the folder and who else can write it ("<folder> belongs to user N", "<folder> can be
// written by group N" / "by every user"), or a link refused; TRUSTED_PATH_FAILED when it cannot be
// walked (why).
trusted_path_result trusted_path_private(const std::string& location, std::string& why);

// Removes `dir` when it is an empty folder of the engine's user, reached under the link rule and
// removed relative to its parent's descriptor: a folder on the way swapped for a link that someone
// else can have put there leads nowhere. TRUSTED_PATH_OK removed; TRUSTED_PATH_REFUSED a link on
// the way refused (why); TRUSTED_PATH_FAILED not removed (missing, not empty, not a folder of the
// engine's user, "/": why).
trusted_path_result trusted_path_remove_empty(const std::string& dir, std::string& why);
