// config: configuration start-up of a session.
//
// `init_configuration` fills the session with the facts of the run, once, early: the engine's
// version, the exit-code names, a fixed list of process environment variables (in the inert form of
// outside text, see `config_environment_value`), where the engine,
// the package and its configuration lie (ENGINE_DIR, PACKAGE_DIR, CURRENT_DIR, CONFIG_DIR), the
// working directory (KEST_PWD), process id, user ids and name, host, architecture, and last the
// lines of the store's "_internal_/product.ini" (which win over everything set before them).
// It expects SCRIPT_NAME (the engine's path as started). Properties set before a failure stay.
//
// `configuration_get_strings` writes every property of the session's own map except hidden ones,
// expanded (commands run), to the file named by `__get_string__` or to standard output, as shell
// assignments `LI_<NAME>='value'` with every "'" written as '\''. Reading the file with a shell
// runs nothing; names that are not shell identifiers are left out. The file is opened without
// following a link at its name and created with mode 0600; "/dev/stdout" is standard output.
//
// Log lines never carry secrets: proxy values lose their user part and secret names their value.
#pragma once

#include <cstdio>
#include <string>

struct session_t;

// The engine's package id and build time, as ENGINE_VERSION holds it.
extern const char* const CONFIG_ENGINE_VERSION;

// 0 when everything was set and "product.ini" was read; -1 on a null session, a missing
// SCRIPT_NAME, an unknown working directory or a missing or unreadable "product.ini".
int init_configuration(session_t* session);

// Reads "_internal_/product.ini" into properties. 0; -1 on a null session or a missing or
// unreadable entry.
int load_product_info(session_t* session);

// Reads the process environment variable `name` for a property. False when it is not set. The value
// comes in through `env_inert_text` (env.h), as all outside text does: every "`", and every "$" that
// could begin "${" or "$(", becomes its full-width sign, with a warning line, so that no expansion
// takes any of it for a command or a reference, alone or joined with another value (variables such
// as DISPLAY pass through sudo); every other byte stays (HOME=/home/h$me comes in as it is).
bool config_environment_value(const char* name, std::string& value);

// 1 when the real user id is 0, else 0.
int user_is_root();

// Writes the strings export. 0; -1 on a null session or when the output file can't be opened.
int configuration_get_strings(session_t* session);

// Writes one export line for `name`; nothing for a name that is not a shell identifier. Always 0.
int write_string_to_file(std::string name, std::string value, FILE* output);

// Copies the log state the session points to into the process's `_g_logging_state`, so that a
// plug-in writes into the engine's log. 0; -1 for a null session or a session without log state.
int log_init(session_t* session);
