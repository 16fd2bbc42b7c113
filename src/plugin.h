// plugin: native plug-ins, shared libraries from the package called with the session.
//
// `plugin_run` finds the library (the current layer's folder, the package store, or the engine's
// own directory `ENGINE_DIR`), loads it with RTLD_LAZY | RTLD_GLOBAL so that it resolves the
// engine's exported symbols, calls `int func(session_t*)` and returns that result unchanged.
// Every successfully called library stays loaded: its handle is appended to the array kept in the
// session's data slot "KEST_PLUGIN_HANDLES" (a `plugin_handles_t`), which the main program closes
// at exit. A library taken from the store is copied to a private temporary file
// "li_plugin_c.XXXXXX" (mode 0600) in TEMP_FOLDER, or in the system's temporary directory without
// one, first: the file is made exclusively and filled through the descriptor that made it, and
// loaded only when it holds the whole library and its name still leads to it. A copy that could not
// be made is never loaded. The copy is removed when the call ends.
//
// Names are checked: a `file` with a leading "/" or a ".." component is refused, and the loader
// always receives an absolute path, never a bare name for the system's search path. Nothing is
// copied into or loaded from a TEMP_FOLDER that tempfolder.h refuses, and a layer's library is
// loaded only when no link is on its way and the running (or calling) user put it there.
// Inside a layer the engine's working directory changes to the layer's folder and stays there.
//
// Result -1 covers every failure (missing arguments, library or symbol not loadable, an exception
// thrown by the plug-in); a plug-in function may itself return -1 too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "wizard.h" // plugin_t

struct session_t;
struct cab_t;

// The object kept in the data slot "KEST_PLUGIN_HANDLES": dlopen handles in call order.
typedef std::vector<void*> plugin_handles_t;

// Entry functions of native plug-ins have this form.
typedef int (*plugin_entry_t)(session_t*);

int plugin_run(session_t* session, cab_t* store, plugin_t* plugin);

// The same for a step that names the plug-in: a library of the package that the store does not
// hold, or a function that a library of the package (from the store or a layer) does not export,
// is a mistake of the package. `mistake`, when given, then receives the words that name it, from
// the function on ("the function F, which the native plug-in L does not export"); the result is -1.
int plugin_run_step(session_t* session, cab_t* store, plugin_t* plugin, std::string* mistake);

// For tests: called with the path of a library's temporary copy after its file is made and before
// it is filled; empty: none (the default).
void plugin_set_copy_hook(std::function<void(const std::string&)> hook);

// Closes every handle kept in "KEST_PLUGIN_HANDLES" and empties the array (main program's clean-up).
void plugin_close_all(session_t* session);
