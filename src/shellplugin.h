// shellplugin: shell plug-ins, one function of a shell script run in a child shell.
//
// Before the shell starts, every property of the session (then of the current layer) is written
// as `LI_<NAME>="value"` (value escaped so the shell assigns it literally) into a private hand-over
// file; the script is sourced, the function run, `LI_KEST_SHELLEXEC_RETURN_CODE` exported with its
// status, and the shell's final environment dumped in the form of the engine's own "--__dumpenv__"
// when the engine's executable is in place: by bash's builtins where a feature test in a subshell
// shows that the bash has them (4.4 and later), else by `env -0`, else by the engine. The dump is
// written under a temporary name and ended by a closing entry unique to the call; the engine knows
// a complete dump by that entry, whatever the shell's exit status (an EXIT trap may change it),
// cuts the entry off and renames the file, and only the renamed file is read back: exported `LI_`
// variables with a changed value become properties. A shell killed at its time-out gives nothing
// back; one that ends itself before the dump (`exit` in the script) gives no values back, and its
// non-zero exit status becomes KEST_SHELLEXEC_RETURN_CODE. The wait does not rely on SIGCHLD's action: a caller that ignores it gets the same result.
//
// Files of a call live in the run's private temporary folder `TEMP_FOLDER` ("shellexec_init",
// "shellexec_output", "shellexec_script"); without one, in a fresh mkstemp/mkdtemp entry of the
// system's temporary directory ("kest_shellexec.XXXXXX", one per process), removed when the
// process ends: at a normal exit by itself, on the interrupt path by `shellexec_remove_private_folder`.
// The process holds it locked while it exists; one a killed process or a failed removal left is the
// next run's (tempfolder_remove_left).
// The call files are registered as the run's own files (termination.h), so that a run ended by
// SIGTERM or SIGHUP removes them wherever they lie. `LI_*` variables inherited by the engine
// are removed from the environment handed to scripts. A TEMP_FOLDER that tempfolder.h refuses fails
// the call (nothing is written or run), and a layer's script runs only when no link is on its way
// and the running (or calling) user put it there.
//
// `func` is "function text[:time-out]"; the time-out is in seconds (fractions allowed):
//   > 0  the shell is looked at in ticks of 100 ms, each ending early when the shell ends, and
//        killed (SIGKILL, then reaped) when it runs longer than its ticks;
//   = 0  the call waits for the shell;
//   < 0  the call sleeps that long and goes on; the shell keeps running and is reaped later.
// `g_child` holds the id of the running shell while the engine waits for it, else 0.
//
// `shellexec_execute` returns 0 when the script ran and its function returned 0, 1 otherwise.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wizard.h" // plugin_t

struct session_t;
struct cab_t;

// Id of the shell being waited for, 0 otherwise; read by the interrupt handler.
extern int g_child;

int shellexec_execute(session_t* session, cab_t* store, plugin_t* plugin);

// The same for a step that names the plug-in. A plug-in file of the package that the store does not
// hold, that the shell cannot parse (`<shell> -n`, asked once a run for each file), or that leaves
// the function the call starts with undefined once it is sourced (the shell then runs nothing of
// the function text and makes the file "shellexec_undefined" in the call's folder) is a mistake of
// the package: `mistake`, when given, receives the words that name it, from the function on ("the
// function F, which the shell plug-in P does not define"), and the result is 1. A function that
// runs and returns non-zero is no mistake: the result is 1 with `mistake` left as it was.
int shellexec_execute_step(session_t* session, cab_t* store, plugin_t* plugin, std::string* mistake);

// The plain name a call's function text ("text[:time-out]") starts with (a function, a builtin or
// a program), as a call tests it; "" when it starts with anything else.
std::string shellexec_called_name(const std::string& func);

// Before the first step: which of the functions `names` (plain names, as calls start with them)
// the shell plug-in `file` of the package store (container `container`) leaves undefined once it
// is sourced as a call sources it (the properties handed over, its input and output out of the
// way; a function, a builtin or a program counts, as for a call), in the given order. A plug-in
// the store does not hold, or that the shell cannot parse, gives `mistake` the words
// shellexec_execute_step would give for a call of the first name, and no names. None either when
// the shell cannot be asked (no folder for the call's files) or the file ends the shell early.
std::vector<std::string> shellexec_undefined_functions(session_t* session, cab_t* store, const std::string& container,
                                                       const std::string& file, const std::vector<std::string>& names,
                                                       std::string& mistake);

// Runs `script` and `func` ("text[:time-out]") in a child shell with the hand-over map `vars`.
// 0 when the shell was started and waited for as the time-out says; -1 on failure.
// `func` is taken as plug-ins declare it (`char*`) and never written to.
int _shellexec_execute_command(session_t* session, std::string script, char* func,
                               std::map<std::string, std::string>* vars);
inline int _shellexec_execute_command(session_t* session, std::string script, const char* func,
                                      std::map<std::string, std::string>* vars)
{
    return _shellexec_execute_command(session, std::move(script), const_cast<char*>(func), vars);
}

// One hand-over line: LI_<name>="<escaped value>"\n; empty when the name is not a shell identifier.
std::string _shellexec_env_item(std::string name, std::string value);

// Reads the dump at `path` (NAME=VALUE\0 entries) and writes back changed LI_ variables.
// 0, or -1 when the dump cannot be read or the arguments are missing.
int _shellexec_parse_envlist(session_t* session, std::map<std::string, std::string>* vars, std::string path);

// The shell to start when `KEST_SHELL` is empty, and its start-up default: "bash" when "/bin/bash"
// exists or bash is found in PATH, else "sh".
std::string shellexec_default_shell();

// Collects shells left running by calls with a negative time-out (non-blocking); called on every
// call and available to the main program's clean-up.
void shellexec_reap_children();

// Removes this process's private folder of call files and everything in it, if this process made
// one. Uses system calls only, so the interrupt handler may call it before _exit.
void shellexec_remove_private_folder();
// The size of the hand-over file a call would write now (every property as a shell variable): what
// a call needs in its folder, besides its script, to hand the properties over and read them back.
std::size_t shellexec_handover_size(session_t* session);
