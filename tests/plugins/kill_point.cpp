// Preloaded into an engine run by the tests (LD_PRELOAD) to kill it with SIGKILL at an exact point:
// just before the Nth call of a file function whose name argument holds a given text; or to make
// that call fail with an error instead, as a failing disk would (the call is not made).
//
//   KILL_POINT=<function>:<text>:<N>
//   FAULT_POINT=<function>:<text>:<N>:<errno>      (<errno> a number, "EIO" or "ENOSPC")
//   KILL_SIGNAL=<signal number>                      (with KILL_POINT: that signal, not SIGKILL; the
//                                                     call is made once the handler returns)
//
// <text> is looked for anywhere in the name; one that ends with "$" must end the name.
// <function> is "rename" (the new name), "renameat" (the new name), "openat" (the name, calls that
// create a file only), "openat_any" (the name, any openat call: a folder walked, a file read),
// "openat_in" (any openat call, by the path its folder descriptor leads to, "/" and the name:
// "<folder>/." for a folder opened again to be read), "open" (the name, any open call: a record
// read), "unlink" or "unlinkat" (the name), "mkdir" or "mkdirat" (the name),
// "fdatasync", "fsync", "write" or "pwrite" (the path the descriptor leads to), "flock" (the same; a kill
// point's signal comes once the call is made: the lock is held) or "posix_fallocate" (any
// call; <text> is ignored). The library takes
// LD_PRELOAD out of the environment when it loads, so that the programs the engine starts (shells,
// scriptlets) run without it. With KILL_POINT_PROGRAM set, only a program of that name arms it:
// the programs that start the engine (a shell, timeout) leave the environment as it is.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

char g_function[32];
char g_text[256];
long g_wanted = 0;
long g_seen = 0;
int g_fault = 0;  // the error the wanted call fails with; 0: it kills
int g_signal = SIGKILL;  // the signal a kill point sends

// Reads "<function>:<text>:<N>" (and ":<errno>" with `fault`) into the point.
void read_point(const char* point, bool fault)
{
    const char* first = strchr(point, ':');
    const char* last = first ? strrchr(first + 1, ':') : nullptr;
    const char* count = last;
    if (fault && last) {
        const char* code = last + 1;
        g_fault = strcmp(code, "EIO") == 0 ? EIO : strcmp(code, "ENOSPC") == 0 ? ENOSPC : atoi(code);
        count = nullptr;
        for (const char* p = first + 1; p < last; ++p)
            if (*p == ':')
                count = p;
        last = count;
    }
    if (first && last && static_cast<size_t>(first - point) < sizeof g_function &&
        static_cast<size_t>(last - first - 1) < sizeof g_text) {
        memcpy(g_function, point, static_cast<size_t>(first - point));
        memcpy(g_text, first + 1, static_cast<size_t>(last - first - 1));
        g_wanted = atol(last + 1);
    }
}

__attribute__((constructor)) void read_kill_point()
{
    const char* program = getenv("KILL_POINT_PROGRAM");
    if (program && strcmp(program, program_invocation_short_name) != 0)
        return;
    if (const char* point = getenv("KILL_POINT"))
        read_point(point, false);
    if (const char* signal = getenv("KILL_SIGNAL"))
        g_signal = atoi(signal);
    else if (const char* fault = getenv("FAULT_POINT"))
        read_point(fault, true);
    unsetenv("LD_PRELOAD");
    unsetenv("KILL_POINT");
    unsetenv("FAULT_POINT");
    unsetenv("KILL_POINT_PROGRAM");
    unsetenv("KILL_SIGNAL");
}

// Dies when this is the wanted call of a kill point; for a fault point, the error it fails with
// (0: it is made).
// Whether `name` holds the text (a text that ends with "$": ends with the rest).
bool named(const char* name)
{
    const size_t length = strlen(g_text);
    if (length == 0 || g_text[length - 1] != '$')
        return strstr(name, g_text) != nullptr;
    const size_t size = strlen(name);
    return size >= length - 1 && strncmp(name + size - (length - 1), g_text, length - 1) == 0;
}

int reached(const char* function, const char* name)
{
    if (g_wanted <= 0 || strcmp(function, g_function) != 0 || (name && !named(name)))
        return 0;
    if (++g_seen != g_wanted)
        return 0;
    if (g_fault == 0)
        raise(g_signal);
    return g_fault;
}

// The same for a call on a descriptor, by the path it leads to.
int reached_fd(const char* function, int fd)
{
    if (g_wanted <= 0 || strcmp(function, g_function) != 0)
        return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return reached(function, target);
}

// Fails a call with the injected error.
int failed(int code)
{
    errno = code;
    return -1;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(int, const char*, int, ...);
using FallocateFn = int (*)(int, off_t, off_t);

// The mode argument of an open call, present only when it may create the file.
mode_t creation_mode(int flags, va_list args)
{
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int open_at(OpenFn real, int dirfd, const char* path, int flags, mode_t mode)
{
    if (flags & O_CREAT)
        if (const int code = reached("openat", path))
            return failed(code);
    if (const int code = reached("openat_any", path))
        return failed(code);
    if (path && path[0] != '/' && dirfd != AT_FDCWD && strcmp(g_function, "openat_in") == 0) {
        char link[64];
        char folder[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, folder, sizeof folder - 1);
        if (n > 0) {
            folder[n] = '\0';
            char full[8192];
            snprintf(full, sizeof full, "%s/%s", folder, path);
            if (const int code = reached("openat_in", full))
                return failed(code);
        }
    }
    return real(dirfd, path, flags, mode);
}

using PathOpenFn = int (*)(const char*, int, ...);

int open_path(PathOpenFn real, const char* path, int flags, mode_t mode)
{
    if (const int code = reached("open", path))
        return failed(code);
    return real(path, flags, mode);
}

int fallocate_file(FallocateFn real, int fd, off_t offset, off_t length)
{
    if (const int code = reached("posix_fallocate", nullptr))
        return code;
    return real(fd, offset, length);
}

template <typename Fn, typename Offset>
ssize_t write_at(Fn real, int fd, const void* data, size_t length, Offset offset)
{
    if (const int code = reached_fd("pwrite", fd))
        return failed(code);
    return real(fd, data, length, offset);
}

} // namespace

extern "C" {

int rename(const char* from, const char* to)
{
    if (const int code = reached("rename", to))
        return failed(code);
    using Fn = int (*)(const char*, const char*);
    static Fn real = next<Fn>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    if (const int code = reached("renameat", to))
        return failed(code);
    using Fn = int (*)(int, const char*, int, const char*);
    static Fn real = next<Fn>("renameat");
    return real(from_dir, from, to_dir, to);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    static OpenFn real = next<OpenFn>("openat");
    return open_at(real, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    static OpenFn real = next<OpenFn>("openat64");
    return open_at(real, dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    static PathOpenFn real = next<PathOpenFn>("open");
    return open_path(real, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, args);
    va_end(args);
    static PathOpenFn real = next<PathOpenFn>("open64");
    return open_path(real, path, flags, mode);
}

int unlink(const char* path)
{
    if (const int code = reached("unlink", path))
        return failed(code);
    using Fn = int (*)(const char*);
    static Fn real = next<Fn>("unlink");
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    if (const int code = reached("unlinkat", path))
        return failed(code);
    using Fn = int (*)(int, const char*, int);
    static Fn real = next<Fn>("unlinkat");
    return real(dirfd, path, flags);
}

int posix_fallocate(int fd, off_t offset, off_t length)
{
    static FallocateFn real = next<FallocateFn>("posix_fallocate");
    return fallocate_file(real, fd, offset, length);
}

int posix_fallocate64(int fd, off_t offset, off_t length)
{
    static FallocateFn real = next<FallocateFn>("posix_fallocate64");
    return fallocate_file(real, fd, offset, length);
}

int mkdir(const char* path, mode_t mode)
{
    if (const int code = reached("mkdir", path))
        return failed(code);
    using Fn = int (*)(const char*, mode_t);
    static Fn real = next<Fn>("mkdir");
    return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode)
{
    if (const int code = reached("mkdirat", path))
        return failed(code);
    using Fn = int (*)(int, const char*, mode_t);
    static Fn real = next<Fn>("mkdirat");
    return real(dirfd, path, mode);
}

int fdatasync(int fd)
{
    if (const int code = reached_fd("fdatasync", fd))
        return failed(code);
    using Fn = int (*)(int);
    static Fn real = next<Fn>("fdatasync");
    return real(fd);
}

int fsync(int fd)
{
    if (const int code = reached_fd("fsync", fd))
        return failed(code);
    using Fn = int (*)(int);
    static Fn real = next<Fn>("fsync");
    return real(fd);
}

int flock(int fd, int operation)
{
    using Fn = int (*)(int, int);
    static Fn real = next<Fn>("flock");
    if (g_fault != 0) {
        if (const int code = reached_fd("flock", fd))
            return failed(code);
        return real(fd, operation);
    }
    const int result = real(fd, operation);
    const int saved = errno;
    reached_fd("flock", fd);
    errno = saved;
    return result;
}

ssize_t write(int fd, const void* data, size_t length)
{
    if (const int code = reached_fd("write", fd))
        return failed(code);
    using Fn = ssize_t (*)(int, const void*, size_t);
    static Fn real = next<Fn>("write");
    return real(fd, data, length);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return write_at(real, fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return write_at(real, fd, data, length, offset);
}

} // extern "C"
