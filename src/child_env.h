// child_env: what a root run keeps of the environment it was started with, as sudo's env_reset
// keeps it.
//
// The caller's environment reaches root through `su -c` and `sudo -E`, and everything in it steers
// something: the engine's own libraries read their variables as they start (the TLS library its
// configuration, which loads modules, and a key log file it writes; the transfer, GnuPG and LDAP
// libraries, the resolver, the C library's locale and character-set code), and so do the programs
// the engine starts (the shell of a command, the rpm tool and the scriptlets it runs, awk, a shell
// plug-in). A list of unsafe names is always one name short, so a root run keeps only the names
// `child_env_kept_names` lists - the one place that names them (docs/installing.md) - and drops
// every other at the very start of the process, before any library starts: what the engine reads
// by name (each checked again where it is read: HOME, TMPDIR and RPM_CONFIGDIR as folders, PATH
// below, HOSTNAME as a host name, every imported value through the inert rule), and what a
// terminal session needs (TERM, and a locale: by its name only, which the C library looks for among
// the system's locales and nowhere else). Every way a program is started
// (system, popen, posix_spawn, exec) hands on the same environment. LDAPNOINIT is set, so that the
// LDAP library the transfer library loads reads no configuration file ("ldaprc" in the working
// folder). PATH then keeps only the folders nobody but root, the engine's user and the trusted
// user can steer (the folder rule of trust_writers.h): a tool found by its name is never one
// another user put there.
//
// Another user's run keeps its environment: its tools are its own business. No state of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A name a root run keeps, with why: "NAME", or a prefix "NAME*".
struct child_env_name {
    const char* name;
    const char* why;
};
const std::vector<child_env_name>& child_env_kept_names();

// Whether a root run keeps the variable `name` with `value`: a name of the list (a locale variable
// only when its value is a locale's name: letters, digits and "_.-@=", never a path).
bool child_env_is_kept(const std::string& name, const std::string& value);

// For a root run: drops every variable child_env_is_kept does not keep and sets LDAPNOINIT. The
// names dropped, for the log (never their values). Nothing is dropped in another user's run.
std::vector<std::string> child_env_reset();

// For a root run: takes every folder out of PATH that is not absolute, does not exist, or that
// another user than root, the engine's user and `trusted` (the caller of an elevated re-run) owns
// or can write, or a folder on the way to it (a PATH left with no folder becomes
// "/usr/sbin:/usr/bin:/sbin:/bin"). What it took, one text each ("PATH: /tmp/atk"), for the log.
// Nothing is taken in another user's run.
std::vector<std::string> child_env_clean_path(uid_t trusted);
