// suexec: the built-in action "shell_execute_command", a command run as another user.
//
// With a login (`SU_LOGIN` non-empty) the command runs through "su - <login> -c <command>" on a
// pseudo-terminal, the password (`__HIDE__SU_PASSWORD`) typed at su's prompt; with an empty login
// through "sudo -S -p <prompt> /bin/sh -c <command>", the password on sudo's standard input. The
// password is never logged and never written to a file, and it is sent only once the prompt was
// read (su: `SU_PROMPT`; sudo: the fixed `SUEXEC_SUDO_PROMPT` it is given): a su or sudo that asks
// nothing never gets it, so the command cannot read it. Each prompt wait ends after
// `SU_PROMPT_TIMEOUT` ms, or `SUEXEC_PROMPT_LIMIT` ms when that is -1; the wait for the command
// itself has no limit. What sudo and the command write to standard error is passed on.
// The property environment is saved with `env_save` first, so that an engine started by the
// command can restore it.
//
// su runs in its own session (setsid). When no root running marker (a regular file owned by root,
// kest_root_marker_exists) appears within about ten
// seconds, the first su's whole session is killed and reaped before the relayed fallback su
// starts, so the command never runs twice.
//
// Results 0, 2, 3, 4 and 127 are accepted (`KEST_EXIT_CODE`, `AUTH_STATUS` "AUTH_SUCCESS");
// anything else is an authentication failure while the temporary folder exists (or when there is
// none), and success once the command has removed it.
#pragma once

struct session_t;

// The text su's password prompt contains ("Password:"). Plug-ins may point it at another text.
extern char* SU_PROMPT;
// Milliseconds to wait for the password prompt; -1 waits SUEXEC_PROMPT_LIMIT.
extern int SU_PROMPT_TIMEOUT;
// The longest prompt wait, in milliseconds (60000).
extern int SUEXEC_PROMPT_LIMIT;
// The prompt text sudo is told to ask with.
extern char SUEXEC_SUDO_PROMPT[];

// Programs started; tests point these at fake su and sudo programs.
extern const char* SUEXEC_SU_PATH;   // "/bin/su"
extern const char* SUEXEC_SUDO_PATH; // "sudo", looked up through PATH
// Milliseconds of 1 ms polls for the first su before the root running marker is looked for (10000).
extern int SUEXEC_WAIT_POLLS;

int shell_execute_command(session_t* session);
int su_execute_command(session_t* session, const char* login, const char* password, const char* command);
// Reads `fd` until `prompt` (never written to) appears, the other side closes or the prompt wait
// ends: 0 when the prompt was read, else 1.
int wait_for_prompt(int fd, char* prompt);
inline int wait_for_prompt(int fd, const char* prompt) { return wait_for_prompt(fd, const_cast<char*>(prompt)); }
int su_execute_command_forkpty(const char* login, const char* password, const char* command);
int sudo_execute_command(const char* password, const char* command);
