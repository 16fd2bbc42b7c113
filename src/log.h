// log: the engine's one process-wide log file.
//
// Owns the exported `_g_logging_state` record. One call writes one line and flushes it; before
// `log_init` succeeds, or after `log_disable`, lines are dropped and the calls return non-zero.
// Nothing ever closes the log stream: switching logging off or opening another file only forgets it,
// so plug-ins that adopted the record keep a valid stream.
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

// Logs "<file>:<line>: parameter is null" as an error line.
#define LOG_NULL_PARAM() error("%s:%d: parameter is null", __FILE__, __LINE__)
