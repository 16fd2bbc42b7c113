// child_env: the environment every program a root run starts gets, as sudo's env_reset gives one.
//
// The caller's environment reaches root through `su -c` and `sudo -E`, and whatever the engine
// starts (the shell of a command, the rpm tool and the scriptlets it runs, awk, a shell plug-in)
// would read it. Some variables decide what such a tool runs or which files it reads as its own
// code: TAR_OPTIONS (a checkpoint action runs any command), the compressors' option variables, the
// shell's start-up files and exported functions, the dynamic loader's preloads. A root run takes
// them out of its own process environment once, at its start, before it starts anything, so that
// every way a program is started (system, popen, posix_spawn, exec) hands on the cleaned one, and
// PATH keeps only the folders nobody but root, the engine's user and the trusted user can steer
// (the folder rule of trust_writers.h): a tool found by its name is never one another user put
// there; LDAPNOINIT keeps the LDAP library the transfer library loads from reading configuration
// files ("ldaprc" in the working folder). The list is `child_env_unsafe_names`, the one place that
// names them (docs/installing.md).
//
// Another user's run keeps its environment: its tools are its own business. No state of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The names the cleaning takes out, each with the tool it steers: "NAME" or a prefix "NAME*".
struct child_env_name {
    const char* name;
    const char* tool;
};
const std::vector<child_env_name>& child_env_unsafe_names();

// Whether the variable `name` (with its `value`) is one the cleaning takes out: a name of the list,
// a name beginning with one of its prefixes, or a shell function exported by value ("() {").
bool child_env_is_unsafe(const std::string& name, const std::string& value);

// For a root run: takes every unsafe variable out of the process environment, and every folder out
// of PATH that is not absolute, does not exist, or that another user than root, the engine's user
// and `trusted` (the caller of an elevated re-run) owns or can write, or a folder on the way to it
// (a PATH left with no folder becomes "/usr/sbin:/usr/bin:/sbin:/bin"). What it took, one text each
// ("TAR_OPTIONS", "PATH: /tmp/atk"), for the log. Nothing is taken, and nothing comes back, in
// another user's run.
std::vector<std::string> child_env_clean(uid_t trusted);
