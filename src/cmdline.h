// cmdline: the engine's command line and its help text.
//
// `parse_command_line` turns the program's arguments into properties of a separate command-line
// session. Only the names of `cmdline_whitelist_params` are accepted; six have a one-letter short
// form (`g_cmdline_shortcuts`). An option is "--name=value", "--name value" or the flag "--name";
// every "-" of the name becomes "_". Values are expanded against the main session (${NAME} and
// $(command)); the main session's RAW_CMD_LINE_ARGS records the accepted options as typed
// ("name=value#" or "name#"). After the argument "--query" valued options are stored as
// "query_<name>". Every message of the parser goes to standard output (the log is not open yet).
//
// `show_help` prints the package's help text: the first of "help_<platform>_<language>.msg",
// "help_<platform>.msg" and "help.msg" of the store's "_internal_" container that expands to a
// non-empty text.
//
// Nothing here keeps state besides the two tables; nothing to free.
#pragma once

#include <string>

struct session_t;

// The accepted option names, null-terminated, compared byte for byte.
extern const char* const cmdline_whitelist_params[];
// ";silent;duplicate;lang;help;version;tmp-dir;": a short option's letter is the first letter of
// its long form.
extern const std::string g_cmdline_shortcuts;

// 0 when every argument was accepted, ignored or dropped; -1 at the first malformed one (parsing
// stops; options stored before stay, RAW_CMD_LINE_ARGS is not written).
int parse_command_line(session_t* session, int argc, char** argv, session_t* cmdline);

// Whether the name is accepted; otherwise prints "Incorrect command-line argument: %s \n".
bool is_in_white_list(const std::string& name);

// 0 for an empty name or one matching ^[a-zA-Z_][a-zA-Z0-9_-]*$, else -1.
int check_env_name(const std::string& name);

// "--" and the long form for a short option (only the argument's second character is looked at);
// "" when that letter has no long form.
std::string match_cmdline_shortcut(const std::string& arg);

// Prints the package's help text. 0 (also when none was found); -1 for a null session.
int show_help(session_t* session);

// Sets `text` to the expanded content of "_internal_/<name>" when the store holds it; otherwise
// leaves `text` unchanged.
void extract_help_msg(session_t* session, const std::string& name, std::string& text);
