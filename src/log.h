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

#include <cstdio>

struct logging_state_t {
    FILE* file;
    int ready;
};

extern logging_state_t _g_logging_state;

int log_init(const char* path, logging_state_t** shared);
int log_disable();
int log_is_ready();

int print_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Error lines naming a place in the engine's sources: "<module>:<line>: parameter is null" and
// "<module>:<line>: allocation of parameter failed", where the module is the source file's folder
// and name without its extension ("src/store" for any path ending in "src/store.cpp"), never the
// path the engine was built under.
int log_null_param(const char* source_file, int line);
int log_allocation_failed(const char* source_file, int line);
#define LOG_NULL_PARAM() log_null_param(__FILE__, __LINE__)
