// actions: running one action element of a step or layer document, and the built-in action table.
//
// Action execution: `action_execute` dispatches on the action's type ("action", "dialog",
// "plugin_c", "plugin_bash", "plugin_sh", "built_in"). Plug-in and built-in results are written
// as decimal text into EXIT_CODE (through env_set_string, so a current layer's own map receives
// it); property assignments and dialogs leave EXIT_CODE alone. Every type ends by applying the
// action's `set` children, except a dialog that is not found. While a shell plug-in runs SIGINT is
// ignored; afterwards the main program's interrupt handler is installed (every signal blocked while
// it runs, no flags).
//
// Built-in action table: owned by the session (`session_t::actions`, `actions_last`); an array of
// ACTIONS_MAX entries allocated once by `actions_init` and never freed (it lives until the process
// ends). Names are kept as the pointers given at registration, not copied: register only texts that
// live as long as the process. Lookups compare names exactly and from the oldest entry, so a name
// registered twice reaches its first handler. Every one of the 66 built-in actions has its real
// handler.
#pragma once

#include <string>

struct session_t;
struct node_t;
struct cab_t;

// Handler of a built-in action.
typedef int (*action_handler_t)(session_t*);

// One entry of the built-in action table.
struct action_t {
    action_handler_t handler = nullptr;
    char* name = nullptr; // not owned
};

// Capacity of the table (indices 0 .. ACTIONS_MAX - 1).
constexpr int ACTIONS_MAX = 1025;

// The interrupt handler installed after a shell plug-in: the main program's `sigint_handler` when
// the program links one; when null, the disposition found before the plug-in is put back.
extern void (*actions_sigint_handler)(int);
// Installs a SIGINT disposition (a handler, SIG_IGN or SIG_DFL) with every signal blocked while it
// runs and no flags.
void actions_install_sigint(void (*disposition)(int));

// ---- built-in action table ----------------------------------------------------------------------

// Allocates the table (once) and registers the engine's built-in actions in their fixed order.
// 0; -1 for a null session or when the table cannot be allocated.
int actions_init(session_t* session);

// Both take the name as plug-ins declare it (`char*`); neither writes to it.
// Appends an entry. 0; -1 for a null session, name or handler, or a full table.
int actions_register(session_t* session, char* name, int (*handler)(session_t*));

// Calls the first handler registered under `name` and returns its result; -1 for a null session or
// name, or a name not in the table.
int actions_execute(session_t* session, char* name);

// The same for constant names.
inline int actions_register(session_t* session, const char* name, int (*handler)(session_t*))
{
    return actions_register(session, const_cast<char*>(name), handler);
}
inline int actions_execute(session_t* session, const char* name)
{
    return actions_execute(session, const_cast<char*>(name));
}

// ---- action execution ---------------------------------------------------------------------------

// Runs one action element of the given type. `root` is the document's root element (dialog lookup),
// `store` the package store of the current layer or the session's main store (plug-ins).
// The type's function's result (0); -1 for a type not in the list (nothing logged).
int action_execute(session_t* session, node_t* action, const std::string& type, node_t* root, cab_t* store);

// Applies the action's `set` children (condition, then property = expanded value). 0.
// The exec_* functions return -1 (with an error line) for a null session or action.
int exec_action_generic(session_t* session, node_t* action);

// Shows the dialog named by the action's `call` from the document's `interface` elements for the
// terminal, records the visit, then applies the `set` children. 0; -1 when the dialog is not found.
int exec_dialog(session_t* session, node_t* action, node_t* root);

// Runs the native plug-in the action names (`file` expanded), EXIT_CODE := its result. 0.
int exec_plugin_c_action(session_t* session, cab_t* store, node_t* action);

// Runs the shell plug-in the action names (`file` as written), EXIT_CODE := its result. 0.
int exec_plugin_bash_action(session_t* session, cab_t* store, node_t* action);

// Runs the built-in action named by `func`, EXIT_CODE := its result (-1 when unnamed or unknown). 0.
int exec_built_in_action(session_t* session, node_t* action);
