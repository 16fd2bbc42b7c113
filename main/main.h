// The main program's internal interface: the start-up, the option post-processing, the run with
// its clean-up, and the interrupt handlers. Only main/*.cpp include this header.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "session.h"

// Short forms of the property calls the main program makes everywhere (the session's set).
namespace main_props {
using session_props::get;
using session_props::has;
using session_props::set;
} // namespace main_props

// ---- interrupts (signals.cpp) -------------------------------------------------------------------

// SIGINT: asks "\nInterrupt install process?(Yes/No)[No]: "; "Yes" kills the running child and
// ends the process with 4; "No" or an empty answer goes on (back into a waiting dialog when one is
// open). End of input while asking counts as "Yes", so the question never repeats without end.
void sigint_handler(int signum);
// SIGABRT: writes "\n\n" to standard output.
void sigabrt_handler(int signum);
// Installs both handlers with sigaction, no flags and every signal blocked while one runs, and the
// SIGTERM and SIGHUP handlers unless those are ignored; SIGCHLD gets its default action back.
// SIGINT, SIGTERM and SIGHUP stay blocked until `signals_log_opened`: one that comes before the
// log is open ends the run once it is, with the log's "Exit code is N" as every end.
void install_signal_handlers();
// The log is open (or the run goes on without one): the signals blocked since
// install_signal_handlers are let through, one that came meanwhile now.
void signals_log_opened();
// A file that an interrupt ending the process removes (the progress file made outside the
// temporary folder); "" for none.
void set_interrupt_removal(const std::string& file);
// Ends the run by SIGTERM or SIGHUP that was held back during a component's step, in ordinary
// code, after the caller removed what a normal end removes: the running child gets the signal,
// the private files and the registered run files go, the terminal comes back, and the process
// ends by the signal.
[[noreturn]] void end_run_by_signal(int signum);

// ---- state shared between the start-up and the clean-up -----------------------------------------

struct main_state_t {
    std::string program_path;     // the program path made absolute (SCRIPT_NAME)
    bool have_calling_uid = false; // an elevated re-run read the calling user's id from the hand-over file
    uid_t calling_uid = 0;
    std::string log_path;         // the log file actually opened; empty without a log
    std::string private_progress_file; // SCRIPT_OUTPUT_FILE made outside TEMP_FOLDER, removed at exit
    std::string exit_reason;      // why the run ends with an error, for the line on standard error
    uid_t elevated_caller = static_cast<uid_t>(-1); // an elevated re-run's caller, before the hand-over
    std::string refused_folder;   // the line that refuses a folder named on the command line
    std::vector<std::string> dropped_environment; // the variables a root run dropped at its start
    std::vector<std::string> cleaned_path;        // the folders a root run took out of PATH
};

// Removes the progress file made outside TEMP_FOLDER (nothing else removes it).
void remove_private_progress_file(main_state_t& state);

// Writes one line "install: <text>" to standard error (the reason of an exit with 2 or 4) and the
// same text to the log. With `shown` the screen has the reason already, in words of its own: only
// the log gets the line, so that the screen says it once.
void main_report_exit(int code, const std::string& text, bool shown = false);
// The log's closing lines, "Exit code is N" and the time; a log that could not be written whole is
// named on standard error ("install: the log PATH is incomplete: REASON"). Every end the log sees.
void main_close_log(const main_state_t& state, int code);

// The program's path for SCRIPT_NAME: a name without "/" (found through PATH) is the executable
// the kernel started (/proc/self/exe); any other is made absolute against the working directory.
std::string program_path(const char* argv0);

// ---- option post-processing (options.cpp) -------------------------------------------------------

// Returns -1 when the run goes on, else the exit code with which main must return.
int postprocess_options(session_t* session, session_t* cmdline);

// ---- run, clean-up and exit code (run.cpp) ------------------------------------------------------

// How the run ends, for what its clean-up removes.
enum class run_end { normal, signal };

// Removes the file `name` of the run's tmp_dir through the descriptor the run holds, and only when
// it is a regular file of the engine's user: tmp_dir may be shared, and what another user put there
// is not the run's to remove (one log line says so). `what` names the file in the lines.
void remove_own_tmp_dir_file(session_t* session, const std::string& name, const char* what);

// Removes what the run put into the temporary folders it checked (tempfolder.h), the current
// TEMP_FOLDER whole in an elevated re-run that ends normally; nothing with __keep_temp__.
void remove_checked_temp_folders(session_t* session, main_state_t& state, run_end end = run_end::normal);

// Step 10, first part: the settings and marker files a killed run left missing, the answer file
// (-d) and the component-upgrade record of install and uninstall runs that installed or removed a
// component, and of an install of an installed suite that has none (a killed run's). The
// component-upgrade record when it cannot be written (its error line logged), else ""; the answer
// file (-d) when it cannot be written goes to `answers_unwritten`.
std::string save_answer_files(session_t* session, std::string* answers_unwritten = nullptr);

// From the string tables to the end of the clean-up; returns the process exit code.
int run_and_cleanup(session_t* session, session_t* cmdline, main_state_t& state);
