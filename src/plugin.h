// plugin: native plug-ins, shared libraries from the package called with the session.
//
// `plugin_run` finds the library (the current layer's folder, the package store, or the engine's
// own directory `ENGINE_DIR`), loads it with RTLD_LAZY | RTLD_GLOBAL so that it resolves the
// engine's exported symbols, calls `int func(session_t*)` and returns that result unchanged.
// Every successfully called library stays loaded: its handle is appended to the array kept in the
// session's data slot "KEST_PLUGIN_HANDLES" (a `plugin_handles_t`), which the main program closes
// at exit. A library taken from the store is copied to a private temporary file
// "li_plugin_c.XXXXXX" (mode 0600) first; the copy is removed after the call and left for the
// temporary-folder clean-up after a failure.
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

#include <vector>

#include "wizard.h" // plugin_t

struct session_t;
struct cab_t;

// The object kept in the data slot "KEST_PLUGIN_HANDLES": dlopen handles in call order.
typedef std::vector<void*> plugin_handles_t;

// Entry functions of native plug-ins have this form.
typedef int (*plugin_entry_t)(session_t*);

int plugin_run(session_t* session, cab_t* store, plugin_t* plugin);

// Closes every handle kept in "KEST_PLUGIN_HANDLES" and empties the array (main program's clean-up).
void plugin_close_all(session_t* session);
