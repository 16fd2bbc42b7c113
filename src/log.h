// log: the engine's one process-wide log file.
//
// Owns the exported `_g_logging_state` record. One call writes one line and flushes it; before
// `log_init` succeeds, or after `log_disable`, lines are dropped and the calls return non-zero.
// Nothing ever closes the log stream: switching logging off or opening another file only forgets it,
// so plug-ins that adopted the record keep a valid stream.
// `log_init` appends to a regular file only: a symbolic link, a FIFO or device, a file with more
// than one link, or a file of another user than the effective one at the name is refused with
// "Can't open <name>" on standard error.
#pragma once

#include <string>

#include <cstdio>

struct logging_state_t {
    FILE* file;
    int ready;
};

extern logging_state_t _g_logging_state;

int log_init(const char* path, logging_state_t** shared);
// Opens the log at `path` as log_init does, without a line on standard error: true when the log is
// open and ready, else false with no log.
bool log_open(const char* path);
// The same for `path` relative to the folder open as `dir` (a folder the run holds). When it
// fails, `why` (when given) says what stands there ("it belongs to user 4242", "it is a symbolic
// link", the system's reason).
bool log_open_at(int dir, const char* path, std::string* why = nullptr);
// The open log's descriptor, its buffered lines written out first; -1 without a log. What other
// programs write into the log goes through it, never through the log's name.
int log_descriptor();
int log_disable();
int log_is_ready();
// The error (errno) of the first line that could not be written whole to the log (a full disk, a
// failing file system): the log is incomplete from there on. 0 while every line was written.
int log_write_error();

int print_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where a line comes from: a place in the engine's sources. The module is the source file's folder
// and name without its extension ("src/store" for any path ending in "src/store.cpp"), never the
// path the engine was built under; `module`, when set, names it instead, for a module whose sources
// are split over several files ("src/tsd" for src/tsd_select.cpp).
struct LogPlace {
    const char* file;
    int line;
    const char* module = nullptr;
};

enum class LogLevel { ordinary, warning, error };

// One line of the given kind, printf-style, as print_log, warn and error write them.
int log_line(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Refused arguments and failed calls: every module reports them the same way, with exactly one line
// written by the two functions below, after which the caller returns its failure value and logs
// nothing more about it.
//
// A null argument:
//   LOG_NULL_PARAM()            error "<module>:<line>: parameter is null", the module of this file
//   LOG_NULL_PARAM("src/tsd")   the same, naming the module of a file that is one part of it
//   LOG_EMPTY_PARAM()           error "<module>:<line>: parameter is empty", for a text that must not be
//                               empty (module as above)
//   log_null_arg("session_init_data: session is null")
//                               a function whose line names itself and the argument gives that line
//                               whole, spelt as readers of the log know it ("is NULL" included);
//   log_null_arg(LogLevel::ordinary, "env_exists: name is NULL")
//                               the same for the few whose line has never been an error.
int log_null_arg(const LogPlace& place, const char* what = "parameter is null");
int log_null_arg(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_null_arg(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define LOG_NULL_PARAM(...) log_null_arg(LogPlace{__FILE__, __LINE__, ##__VA_ARGS__})
#define LOG_EMPTY_PARAM(...) log_null_arg(LogPlace{__FILE__, __LINE__, ##__VA_ARGS__}, "parameter is empty")

// A failed call:
//   LOG_CALL_FAILED(LogLevel::error, errno, "file_replace: can't write %s: %s", name)
//                               the line names the function and what it tried; its last "%s" gets
//                               the text of the error number (log_errno_text); a caller whose other
//                               arguments could change errno saves it first
//   LOG_ALLOC_FAILED()          error "<module>:<line>: allocation of parameter failed"
//   LOG_ALLOC_FAILED("src/tsd") the same, naming the module
int log_call_failed(const LogPlace& place);
int log_call_failed(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define LOG_CALL_FAILED(level, err, format, ...) \
    log_call_failed(level, format, ##__VA_ARGS__, log_errno_text(err))
#define LOG_ALLOC_FAILED(...) log_call_failed(LogPlace{__FILE__, __LINE__, ##__VA_ARGS__})

// The one place that turns an error number into its text (strerror's words; safe in any thread).
const char* log_errno_text(int err);

// The place forms under their older names, for callers outside the engine.
int log_null_param(const char* source_file, int line);
int log_allocation_failed(const char* source_file, int line);
