// trust_writers: who besides root and the engine's user can write a file or a folder - the one
// rule of "others can write" that every check of the file layer asks (the link rule of
// trusted_path.h, the run's held folders, the temporary folders, the records read back) - and the
// checks built on it: who can steer the way to a folder (`trust_other_writers`), a root run's
// refusal of a folder in one line (`trust_root_folder`), and the engine's records read back only
// when nobody else can have written them (`trust_read_record`).
//
// "Can write" is what the kernel lets them do: the mode bits and the entries of the access ACL
// alike (and, for what the run makes in a folder, the folder's default ACL, which it inherits). Where an entry has an ACL, the group bits of its mode are the ACL's mask, which bounds
// every user and group the ACL names and the owning group; so the ACL is read (the kernel's
// "system.posix_acl_access") only when the mask lets a write through. The users it names count
// unless they are root, the engine's user or the entry's owner (whom the callers judge
// themselves); its groups count unless the rule at hand accepts them. An ACL that cannot be read
// counts as one that lets others write.
//
// The only state is the first record the run refused (`trust_refused_record`), asked by loaders
// that have no session; everything else is asked of the file system at each call. Nothing here
// writes a file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Which groups besides nobody's may write an entry: the rule at hand.
enum class trust_groups {
    engine,          // the engine's effective group
    owners_private,  // the owner's private group (named as the owner, its primary group, no other members)
    users_own,       // every group the engine's user belongs to (an ordinary user's own files)
};

// Who besides root, the engine's user, the entry's owner and `also` can write the entry `st`:
// "every user", "group N" (the owning group, or a group its ACL names, that `groups` does not
// accept), "user N" (a user its ACL names), or "whoever its access ACL names (it cannot be read:
// ...)"; "" for nobody. The ACL is read from `fd` (any descriptor of the entry, one opened with
// O_PATH too) or, with a negative `fd`, from `name` without following a link. Silent.
std::string trust_entry_writers(const struct stat& st, int fd, const std::string& name,
                                trust_groups groups = trust_groups::engine, uid_t also = static_cast<uid_t>(-1));

// Whom a walk trusts besides root and the engine's user, and what it asks of the folder itself.
struct trust_way {
    uid_t owner = static_cast<uid_t>(-1); // another user trusted (the caller of an elevated re-run)
    bool sticky = false;                  // the folder itself may be sticky and writable by others:
                                          // only the run's own entries in it are used
    bool gone = false;                    // a level that is missing was there once (a recorded
                                          // folder): where others can write, a sticky folder too,
                                          // they may have made it first
};

// Who besides root and the engine's user can change what lies at `folder`: "" when nobody can,
// else one text naming the first folder on the way that another user can write and who can ("user
// 4242 owns /srv/kest", "group 100 can write /srv", "every user can write /srv/db", "user 4242 can
// write /opt/suite" by its ACL), by the owners and writers the rule of links allows
// (trusted_path.h). Every folder from "/" down to `folder` is looked at, links followed as the
// kernel follows them (the folder holding a link is on the way too) and ".." climbing from where
// the levels before it lead; missing levels end the walk (whoever makes them makes them below the
// last one looked at; with `way.gone` a missing level in a sticky folder others can write is theirs
// too: "/tmp/suite is gone and every user can write /tmp"). A sticky folder that others can write is safe for an entry below it that
// belongs to root or the engine's user: nobody else can rename or replace that entry. The folder
// itself must not be writable by others, sticky or not, unless `way` says so. What the run makes
// in the folder, or in the last level looked at where levels are missing, inherits that folder's
// default ACL as its own access ACL: a default ACL that lets another user or group write (through
// its mask) counts as their write access ("user 4242 can write what is made in /srv (its default
// ACL)"). Silent.
std::string trust_other_writers(const std::string& folder, const trust_way& way = trust_way());
// Who besides root, the engine's user and `also` can write what the run makes in the folder `st`
// (open as `fd`, any descriptor of it, or named `name` with a negative `fd`), by the default ACL
// the new entries inherit: "user N can write what is made in <name> (its default ACL)"; "" for
// nobody. Silent.
std::string trust_inherited_writers(const struct stat& st, int fd, const std::string& name,
                                    uid_t also = static_cast<uid_t>(-1));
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
// Forgets the refused record (tests start from a clean state; tempfolder_reset calls it).
void trust_writers_reset();
