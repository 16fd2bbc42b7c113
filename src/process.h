// process: shell commands, the running processes, facts about the machine and the user, and
// two terminal printers.
//
// Every module runs its commands through `get_command_output` or `execute_args`, or a program
// with arguments that need no shell through `get_program_output`. The command texts are shell code, handed to /bin/sh as they stand; so every value put into a command line
// (a path, a URL, a property value) goes through `shell_quote` first, which makes it one
// literal shell word whatever it contains. A command text holding a NUL byte is refused (the
// shell would see only part of it).
//
// Exit statuses are the wait status shifted right by eight bits: the command's exit code,
// -1 when it could not be run. A shell killed by a signal gives 128 + the signal number, as
// the shell itself reports a killed command, never 0.
//
// No state of its own; nothing to free. While `get_command_output` runs its command, the
// process's standard error points to /dev/null and is restored before it returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "fileops.h"

// `value` as one single-quoted shell word: 'it'\''s' for it's, '' for the empty text.
std::string shell_quote(const std::string& value);

// Runs `command` through the shell with standard error discarded and returns its whole
// standard output (a trailing newline included). When `rc` is given it receives the exit
// status, or -1 (with an error line and an empty result) when the command could not be run.
// `flag` and `text` have no effect; plug-ins pass them, so they stay.
std::string get_command_output(const std::string& command, int* rc = nullptr, bool flag = false,
                               const std::string& text = std::string());

// Runs the program `argv[0]` (looked up through PATH) with the arguments `argv[1...]`, without a
// shell, standard error discarded, and returns its whole standard output ("" with an error line
// when it cannot be started; an argument holding a NUL byte runs nothing).
std::string get_program_output(const std::vector<std::string>& argv);
// As get_program_output, with the program's standard error going into the same output; `rc`
// receives its exit status, or -1 when it could not be started.
std::string get_program_output_and_errors(const std::vector<std::string>& argv, int* rc);

// The texts as the null-terminated pointer array that exec and posix_spawn take; the pointers stay
// valid while `texts` lives unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

// Runs `command`, followed by one blank and `arguments` when these are not empty, through the
// shell (system) and returns its exit status; both texts are shell code as given.
int execute_args(const std::string& command, const std::string& arguments = std::string());
// Runs `command` through the shell as execute_args does (the caller ignores SIGINT and SIGQUIT
// while it runs, as system() makes it), with its standard output and standard error going to the
// open descriptor `output` - the log's, so that what the command writes reaches the file the run
// opened, whatever stands at its name now - or to /dev/null when `output` is -1.
int execute_args_to(const std::string& command, int output);
// Runs `command` as execute_args_to does, as the leader of a process group of its own, with its
// standard output going to `output` (as execute_args_to) or, when `captured` is given, into that
// text (standard error then discarded). Once the shell has ended, and when it or the command it ran
// ended by a signal (its status 128 or more: the command may have left its own processes running,
// a shell killed leaves the command it ran), it waits until no process of the group is left but
// those that ended, so that nothing it started is still at work when the caller looks at what the
// command did; a line of the log says that it waits. A group whose command ended by itself is not
// waited for: what stays of it (a process a package's scriptlet left running) is not the command's
// work. The shell's status.
// With `c_locale` the command runs with LC_ALL=C (its messages read for what they say).
int execute_group(const std::string& command, int output, std::string* captured = nullptr, bool c_locale = false);
// As execute_group with `output`, and what the command wrote to its standard error (also copied to
// `output`, after what it wrote to its standard output) in `errors`: its first and its last 64 KB.
int execute_group_errors(const std::string& command, int output, std::string& errors, bool c_locale = false);
// As execute_group with its standard output read into `captured` and its standard error into
// `errors` (its first and its last 64 KB), apart.
int execute_group_read(const std::string& command, std::string& captured, std::string& errors, bool c_locale = false);
// Whether the last execute_group* command's shell was killed while what it started went on to its
// own end (waited for): what that wrote to its standard error is its own word. False when the
// shell ended by itself, also with the status of a command that was killed.
bool execute_group_went_on();

// Watches one child process of this process for its end, through a pidfd where the kernel gives
// one, else by asking waitid without collecting the child. Never collects the child itself: the
// caller's waitpid does that, after which `probe` reports it gone.
class ChildWatch {
public:
    explicit ChildWatch(pid_t pid);
    // Waits at most `ms` milliseconds and returns early once the child has ended (a zombie counts
    // as ended) or a signal interrupted the wait. True when the child has ended.
    bool wait(int ms);
    // A null signal to the child: 0 while it exists (a zombie included), else -1 with errno set
    // (ESRCH once it was collected). With a pidfd a collected child's id, given to another process
    // meanwhile, is never mistaken for it.
    int probe() const;

private:
    bool ended() const;
    pid_t m_pid;
    unique_fd m_pidfd;
};

// Process number -> path of its executable, for every process whose "/proc/<n>/exe" is readable.
std::map<int, std::string> get_process_list();

// The ids of one process as "/proc/<n>/stat" gives them.
struct process_ids_t {
    int pid;
    int ppid;    // the parent
    int session; // the session id (setsid)
    int pgrp = 0;    // the process group
    char state = 0;  // "R", "S", ..., "Z" for one that ended and was not collected yet
};
// Every process whose "/proc/<n>/stat" is readable; empty when /proc cannot be read.
std::vector<process_ids_t> get_process_ids();

// HOSTNAME when it is a plain host name (letters, digits, ".", "_" and "-", at most HOST_NAME_MAX
// bytes, neither "." nor ".."), else the machine's host name as "hostname" prints it (without
// trailing CR/LF) with any other character, and every dot of a name of dots only, replaced by "_";
// "" when the machine's name cannot be read. It names a folder: it never holds "/" or a line end.
std::string get_hostname();
// The first 32 bytes of USER; "root" when USER is not set.
std::string get_username();
// Under sudo (SUDO_USER set) the real user's home from the password database, else HOME, else "".
std::string get_userhome();
// The machine hardware name from uname ("x86_64"); "" with an error line when uname fails.
std::string get_arch();
// Always "MORVA64".
std::string get_proc_arch();

// Columns of the terminal on standard output, 10 to 80; 80 when it is no terminal or out of range.
int get_window_width();
// Prints get_window_width() dashes and a newline on standard output.
void print_dashes();
// Prints the text on standard output word-wrapped to get_window_width() (see wrap_text), then
// flushes. Returns 0.
int print_string(const std::string& text);
// The layout print_string uses for a given width: lines end at newlines of the text or when
// full (UTF-8 aware: a two- or four-byte character takes one column, a three-byte character
// two), broken at the last blank where the line has one, else at the full width; the last
// line gets no newline added.
std::string wrap_text(const std::string& text, int width);

// Writes today's local date plus `days` days as "%B %d, %Y" into `buffer`; returns the number
// of characters written, 0 when the date cannot be made or does not fit (or buffer is null).
int append_days(char* buffer, std::size_t size, int days);

// The current errno.
int get_last_error_code();
