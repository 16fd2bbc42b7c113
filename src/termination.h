// termination: SIGTERM and SIGHUP held back while a step must not be cut short, and the run's own
// files that an end by one of them removes.
//
// The main program's handler of both signals asks `termination_defer` first. While a
// `termination_hold` lives (a component being installed or removed, from its provider's first
// change until the step is done or undone) the signal is only remembered and the handler returns;
// the step goes on, and whatever it runs (a scriptlet) runs to its end. When the outermost hold
// ends, the remembered signal goes to the function set with `termination_set_end`, which ends the
// run in ordinary code (it may log, allocate and remove folders); without one, the signal is
// raised again with its default action. A second signal while one is held back changes nothing.
//
// The package's closing line (where the suite is, what the run did) comes from a shell plug-in
// action, so from the start of such an action (`termination_plugin_action`) until the wizard's next
// action starts (`termination_next_action`) both signals are held back the same way: a signal that
// comes then ends the run as the next action starts, through the same end function, or not at all
// when the wizard has nothing more to run. Once the run's result is shown (`termination_result_shown`:
// the wizard is over), neither signal changes it: each is noted and the run ends as it goes.
// From `termination_hold_to_result` on (an uninstall's loop removed the suite's folder record, and
// the end of the run removes the folders it named) both are held back until the result is shown,
// and then dropped with it: nothing cuts the run between the record and its folders.
//
// The run's own files (the progress file, the shell runner's hand-over files) are registered with
// `termination_add_file` while they exist. (Partial downloads are written while helper threads
// run, so they have a lock-free registry of their own, partfiles.h, emptied by the same ends.) `termination_remove_files` unlinks
// every registered name with system calls only, so a signal handler may call it; the list is only
// changed with every signal blocked, so the handler never sees it half changed. A name is unlinked,
// never followed: register only names in folders that no other user can write into. A registered
// folder goes too, when it is empty once the names registered after it are gone (register a
// private folder before the files in it). A run that keeps its temporary files
// (`termination_keep_files`) keeps these too.
//
// The state is process-wide; nothing to free.
#pragma once

#include <functional>
#include <string>

// Keeps SIGTERM and SIGHUP from ending the run until it is destroyed; holds nest.
class termination_hold {
public:
    termination_hold();
    ~termination_hold();
    termination_hold(const termination_hold&) = delete;
    termination_hold& operator=(const termination_hold&) = delete;
};

// What the signal handler does with SIGTERM or SIGHUP, and why.
enum termination_answer {
    TERMINATION_END_NOW,     // nothing holds it back: the handler ends the run
    TERMINATION_HELD,        // a hold lives: remembered (the first one counts), it ends the run afterwards
    TERMINATION_HELD_ACTION, // a shell plug-in action may be showing the result: remembered, it ends the
                             // run as the wizard's next action starts, if one does
    TERMINATION_HELD_RESULT, // held back until the run's result is shown, which it does not change
    TERMINATION_RESULT_SHOWN // the run's result is shown: it changes nothing
};

// For the signal handler: what to do with `signum` (see termination_answer). Safe in a signal handler.
termination_answer termination_defer(int signum);

// At the start of a shell plug-in action: from now until the next action starts, both signals are
// held back (TERMINATION_HELD_ACTION).
void termination_plugin_action();
// True from the start of a shell plug-in action until the next action starts (the SIGINT handler
// lets an interrupt go then: the action may have shown the run's result). Safe in a signal handler.
bool termination_plugin_action_open();
// At the start of every action of the wizard: what a plug-in action held back ends the run now,
// through the end function (see termination_set_end).
void termination_next_action();
// From now until the run's result is shown, both signals are held back (TERMINATION_HELD_RESULT),
// and the one held back is dropped then.
void termination_hold_to_result();
// True from termination_hold_to_result on (the SIGINT handler lets an interrupt go then). Safe in a
// signal handler.
bool termination_held_to_result();
// Once the wizard is over: what a plug-in action (or termination_hold_to_result) held back is
// dropped (returned, for the log line of the caller; 0 for none), and from now on both signals
// change nothing.
int termination_result_shown();

// The signal held back and not yet handed on; 0 for none.
int termination_pending();

// What ends the run when the outermost hold ends with a signal held back; it is not expected to
// return (if it does, the run goes on). Empty: the signal's default action ends the process.
void termination_set_end(std::function<void(int)> end);

// Registers `path` as one of the run's own files; a name already registered is kept once.
void termination_add_file(const std::string& path);
// Makes one of the run's own files or folders with `make`, which gives its path ("" when it made
// none), and registers it, with every signal held back in between: no end by a signal finds it
// made and not registered. The path `make` gave.
std::string termination_add_made(const std::function<std::string()>& make);
// Forgets `path` (the file was removed or handed on).
void termination_forget_file(const std::string& path);
// Unlinks every registered file, last registered first, and removes a registered folder that is
// empty by then, unless they are kept; the list stays. Safe in a signal handler.
void termination_remove_files();
// Whether termination_remove_files leaves the files alone (false at start).
void termination_keep_files(bool keep);

// Ends the process by `signum` with its default action, even when it is blocked or caught.
// Safe in a signal handler.
[[noreturn]] void termination_raise(int signum);
