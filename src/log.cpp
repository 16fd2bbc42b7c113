#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

logging_state_t _g_logging_state = {nullptr, 0};

namespace {
// The error of the first line that could not be written to the log; 0 while every one was.
int g_write_error = 0;
}

int log_write_error()
{
    return g_write_error;
}

int log_init(const char* path, logging_state_t** shared)
{
    if (shared && *shared && !path) {
        if (!_g_logging_state.file) {
            _g_logging_state = **shared;
            return 0;
        }
        _g_logging_state = {nullptr, 0};
        fputs("ERROR: log name is NULL\n", stderr);
        return -1;
    }
    _g_logging_state = {nullptr, 0};
    if (!path || !*path) {
        fputs("ERROR: log name is NULL\n", stderr);
        return -1;
    }
    if (!log_open(path))
        fprintf(stderr, "Can't open %s\n", path);
    if (shared)
        *shared = &_g_logging_state;
    return 0;
}

bool log_open(const char* path)
{
    return log_open_at(AT_FDCWD, path);
}

int log_descriptor()
{
    if (!_g_logging_state.file)
        return -1;
    fflush(_g_logging_state.file);
    return fileno(_g_logging_state.file);
}

bool log_open_at(int dir, const char* path, std::string* why)
{
    _g_logging_state = {nullptr, 0};
    if (!path || !*path) {
        if (why)
            *why = "no name given";
        return false;
    }
    // Never follow a link here: the log lies under a predictable name in a shared directory,
    // and root must not append to or change the mode of the file a link points to. Only a
    // regular file is taken (O_NONBLOCK keeps a planted FIFO from blocking the open), with one
    // link (a hard link may name any file of the same file system) and of the effective user.
    FILE* f = nullptr;
    // Made exclusively where there is none; one that stands there is opened, never created over.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = openat(dir, path, flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST)
        fd = openat(dir, path, flags);
    std::string failed;
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) != 0)
            failed = log_errno_text(errno);
        else if (!S_ISREG(st.st_mode))
            failed = "it is not a regular file";
        else if (st.st_nlink != 1)
            failed = "it has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " links";
        else if (st.st_uid != geteuid())
            failed = "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
        else {
            fcntl(fd, F_SETFL, O_APPEND);
            fchmod(fd, 0644);
            f = fdopen(fd, "ab");
            if (!f)
                failed = log_errno_text(errno);
        }
        if (!f)
            close(fd);
    } else {
        failed = errno == ELOOP ? std::string("it is a symbolic link") : std::string(log_errno_text(errno));
    }
    if (!f) {
        if (why)
            *why = failed;
        return false;
    }
    _g_logging_state.file = f;
    _g_logging_state.ready = 1;
    return true;
}

int log_disable()
{
    _g_logging_state = {nullptr, 0};
    return 0;
}

int log_is_ready()
{
    if (!_g_logging_state.file)
        return -3;
    return _g_logging_state.ready ? 0 : -2;
}

namespace {

int write_line(LogLevel kind, const char* format, va_list args)
{
    if (!format)
        return -1;
    if (int rc = log_is_ready())
        return rc;
    FILE* f = _g_logging_state.file;
    if (kind == LogLevel::ordinary) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        tm local{};
        if (localtime_r(&tv.tv_sec, &local)) {
            char stamp[32];
            strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
            fprintf(f, "%s:%.3li : ", stamp, static_cast<long>(tv.tv_usec / 1000));
        } else {
            fputs("timestamp error", f);
        }
    } else {
        fprintf(f, kind == LogLevel::warning ? "%d - WARN : " : "%d - ERROR : ", static_cast<int>(time(nullptr)));
    }
    vfprintf(f, format, args);
    fputc('\n', f);
    if ((fflush(f) != 0 || ferror(f)) && g_write_error == 0)
        g_write_error = errno != 0 ? errno : EIO;
    clearerr(f);
    return 0;
}

} // namespace

// The body of each printf-style entry point: writes one line of the given kind from its arguments.
#define RETURN_LINE(level, format)                        \
    va_list args;                                         \
    va_start(args, format);                               \
    int rc = write_line(level, format, args);             \
    va_end(args);                                         \
    return rc

namespace {

// "src/store" of ".../src/store.cpp": the last two path components, without the extension.
void source_module(const char* file, const char** start, int* length)
{
    const char* begin = file ? file : "";
    const char* end = begin + strlen(begin);
    const char* name = end;
    while (name > begin && name[-1] != '/')
        --name;
    const char* folder = name;
    if (folder > begin) {
        --folder; // the "/" before the name
        while (folder > begin && folder[-1] != '/')
            --folder;
    }
    if (const char* dot = strrchr(name, '.'))
        end = dot;
    *start = folder;
    *length = static_cast<int>(end - folder);
}


int place_line(const LogPlace& place, const char* what)
{
    if (place.module)
        return error("%s:%d: %s", place.module, place.line, what);
    const char* module;
    int length;
    source_module(place.file, &module, &length);
    return error("%.*s:%d: %s", length, module, place.line, what);
}

} // namespace

int log_line(LogLevel level, const char* format, ...)
{
    RETURN_LINE(level, format);
}

int log_null_arg(const LogPlace& place, const char* what)
{
    return place_line(place, what);
}

int log_null_arg(const char* format, ...)
{
    RETURN_LINE(LogLevel::error, format);
}

int log_null_arg(LogLevel level, const char* format, ...)
{
    RETURN_LINE(level, format);
}

int log_call_failed(const LogPlace& place)
{
    return place_line(place, "allocation of parameter failed");
}

int log_call_failed(LogLevel level, const char* format, ...)
{
    RETURN_LINE(level, format);
}

const char* log_errno_text(int err)
{
    thread_local char text[256];
    return strerror_r(err, text, sizeof text);
}

int log_null_param(const char* source_file, int line)
{
    return log_null_arg(LogPlace{source_file, line});
}

int log_allocation_failed(const char* source_file, int line)
{
    return log_call_failed(LogPlace{source_file, line});
}

int print_log(const char* format, ...)
{
    RETURN_LINE(LogLevel::ordinary, format);
}

int warn(const char* format, ...)
{
    RETURN_LINE(LogLevel::warning, format);
}

int error(const char* format, ...)
{
    RETURN_LINE(LogLevel::error, format);
}

void die(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    write_line(LogLevel::error, format, args);
    vfprintf(stderr, format, copy);
    fputc('\n', stderr);
    va_end(copy);
    va_end(args);
    exit(status);
}
