// Interrupt, termination and abort handling of the main program.
//
// The SIGINT handler talks to the user with read(2) and write(2) only, writes its log line with
// write(2) to the log's descriptor (the ordinary line format, its time prefix computed without the
// C library's time functions) and ends the process with _exit: nothing it calls takes a lock that
// the interrupted code could hold.
//
// SIGTERM and SIGHUP end the run by the signal itself, so that the parent sees how the engine
// ended; the log still closes with "Exit code is N", N the code a shell reports (128 + signal). While a component is installed or removed (termination.h) they are held back and end the
// run once that step is done, through `end_run_by_signal` in ordinary code, which removes the
// run's files in the temporary folders as a normal end does; so are they while a shell plug-in
// action runs (it may print the package's closing line) and until the wizard's next action, and
// once the run's result is shown they change nothing. At any other time the handler ends
// the run at once, as "Yes" to the interrupt question does: the running child is sent the same
// signal, the terminal settings come back, the run's private files outside TEMP_FOLDER (the
// progress file and the shell runner's folder), its registered files and the partial files of
// unfinished downloads (partfiles.h) go, and TEMP_FOLDER itself is left (an elevated caller reads
// its absence as success).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "dialog.h"
#include "fileops.h"
#include "log.h"
#include "main.h"
#include "partfiles.h"
#include "pathinput.h"
#include "shellplugin.h"
#include "termination.h"

namespace {

// Offset of local time from UTC in seconds, taken when the handlers are installed.
long g_utc_offset = 0;

// The file an interrupt that ends the process removes; empty for none.
char g_removal[4096];

void write_text(int fd, const char* text)
{
    fd_write_all(fd, text, strlen(text));
}

// Appends the decimal digits of `value`, zero-padded to `width`.
char* put_number(char* out, long value, int width)
{
    char digits[24];
    int count = 0;
    if (value < 0)
        value = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 20);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// "HH:MM:SS:mmm : <text><N><tail>" to the log, when one is open.
void log_signal(const char* text, int signum, const char* tail)
{
    if (!_g_logging_state.ready || !_g_logging_state.file)
        return;
    int fd = fileno(_g_logging_state.file);
    if (fd < 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long seconds = static_cast<long>((now.tv_sec + g_utc_offset) % 86400);
    if (seconds < 0)
        seconds += 86400;
    char line[128];
    char* p = line;
    p = put_number(p, seconds / 3600, 2);
    *p++ = ':';
    p = put_number(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = put_number(p, seconds % 60, 2);
    *p++ = ':';
    p = put_number(p, now.tv_nsec / 1000000, 3);
    *p++ = ' ';
    *p++ = ':';
    *p++ = ' ';
    fd_write_all(fd, line, static_cast<size_t>(p - line));
    write_text(fd, text);
    p = put_number(line, signum, 1);
    fd_write_all(fd, line, static_cast<size_t>(p - line));
    write_text(fd, tail);
}

bool equals_ignoring_case(const char* answer, const char* word)
{
    for (; *answer && *word; ++answer, ++word) {
        char a = *answer;
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != *word)
            return false;
    }
    return *answer == 0 && *word == 0;
}

// Reads one answer of at most 15 characters; the newline is not kept, the rest of a longer line
// stays unread. False at end of input or on a read error.
bool read_answer(char (&answer)[16])
{
    memset(answer, 0, sizeof answer);
    size_t count = 0;
    while (count < sizeof answer - 1) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        answer[count++] = c;
    }
    return true;
}

// What every early end does: the child gets `child_signal`, the private files outside TEMP_FOLDER,
// the run's registered files (termination.h: an upgrade's copies among them) and the partial
// downloads go, and the terminal settings come back (a path input may have left the terminal raw;
// _exit skips the atexit hook that restores it).
void end_run(int child_signal)
{
    if (g_child != 0) {
        kill(g_child, child_signal);
        waitpid(g_child, nullptr, WNOHANG);
    }
    if (g_removal[0])
        unlink(g_removal);
    termination_remove_files();
    partfiles_remove_all();
    shellexec_remove_private_folder();
    pathinput_restore_terminal();
}

// The log ends with the exit code a shell sees for an end by `signum` (128 + the signal), as every
// end closes it.
void close_log_by_signal(int signum)
{
    log_signal("Exit code is ", 128 + signum, "\n");
}

[[noreturn]] void end_with_cancel(const char* reason)
{
    end_run(SIGKILL);
    write_text(STDERR_FILENO, reason);
    // The log ends with its exit code, as at any other end.
    log_signal("Exit code is ", 4, "\n");
    _exit(4);
}

// SIGTERM and SIGHUP: held back during a component's step, else the run ends by the same signal
// once the private files are gone.
void termination_handler(int signum)
{
    switch (termination_defer(signum)) {
    case TERMINATION_HELD:
        log_signal("termination_handler: ", signum,
                   " signal has been got, ending the run when the step is done\n");
        return;
    case TERMINATION_HELD_ACTION:
        log_signal("termination_handler: ", signum,
                   " signal has been got, ending the run when the plug-in action is done, unless the run's result "
                   "is shown by then\n");
        return;
    case TERMINATION_HELD_RESULT:
        log_signal("termination_handler: ", signum,
                   " signal has been got as the uninstall's last removals are made, the run ends with its result\n");
        return;
    case TERMINATION_RESULT_SHOWN:
        log_signal("termination_handler: ", signum,
                   " signal has been got once the run's result was shown, the run ends with its result\n");
        return;
    case TERMINATION_END_NOW:
        break;
    }
    log_signal("termination_handler: ", signum, " signal has been got, ending the run\n");
    end_run(signum);
    close_log_by_signal(signum);
    termination_raise(signum);
}

void install_handler(int signum, void (*handler)(int), int flags)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signum, &action, nullptr);
}

} // namespace

void sigint_handler(int signum)
{
    int saved_errno = errno;
    log_signal("sigint_handler: ", signum, " signot has been got\n");
    // Right after a shell plug-in action, which may have shown the run's result, an interrupt is
    // lost as it is while the action runs.
    if (termination_plugin_action_open()) {
        log_signal("sigint_handler: ", signum, " signal ignored: it came right after a plug-in action, as during one\n");
        errno = saved_errno;
        return;
    }
    if (termination_held_to_result()) {
        log_signal("sigint_handler: ", signum, " signal ignored: the uninstall's last removals are made\n");
        errno = saved_errno;
        return;
    }
    for (;;) {
        write_text(STDOUT_FILENO, "\nInterrupt install process?(Yes/No)[No]: ");
        char answer[16];
        if (!read_answer(answer))
            end_with_cancel("\ninstall: interrupted, and no answer can be read; the installation is cancelled\n");
        if (equals_ignoring_case(answer, "yes"))
            end_with_cancel("install: the installation was interrupted by the user\n");
        if (answer[0] == 0 || equals_ignoring_case(answer, "no"))
            break;
        write_text(STDOUT_FILENO, "Incorrect input, please try again\n");
    }
    errno = saved_errno;
    if (g_is_dialog)
        siglongjmp(position, 1);
}

void sigabrt_handler(int)
{
    write_text(STDOUT_FILENO, "\n\n");
}

void end_run_by_signal(int signum)
{
    sigset_t held;
    sigemptyset(&held);
    for (int other : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&held, other);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    fflush(nullptr); // what the step printed is not lost
    end_run(signum);
    close_log_by_signal(signum);
    termination_raise(signum);
}

void set_interrupt_removal(const std::string& file)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    if (file.size() < sizeof g_removal)
        memcpy(g_removal, file.c_str(), file.size() + 1);
    else
        g_removal[0] = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void install_signal_handlers()
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        g_utc_offset = local.tm_gmtoff;
    // Started with SIGCHLD ignored (a parent may leave it so), the system would reap every child
    // at once and no wait of the engine could collect one: its children are its own to wait for.
    install_handler(SIGCHLD, SIG_DFL, 0);
    install_handler(SIGINT, sigint_handler, 0);
    install_handler(SIGABRT, sigabrt_handler, 0);
    // A run started to ignore them (nohup) keeps ignoring them. A signal held back returns into
    // the step, whose system calls go on as if nothing had come.
    for (int signum : {SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            install_handler(signum, termination_handler, SA_RESTART);
    }
    // Until the log is open an end has nowhere to write its exit code: the three wait for it.
    sigset_t early;
    sigemptyset(&early);
    for (int signum : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&early, signum);
    sigprocmask(SIG_BLOCK, &early, nullptr);
}

void signals_log_opened()
{
    sigset_t early;
    sigemptyset(&early);
    for (int signum : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&early, signum);
    sigprocmask(SIG_UNBLOCK, &early, nullptr);
}
