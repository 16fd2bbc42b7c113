// Preloaded into an engine run by the tests (LD_PRELOAD) to kill it with SIGKILL at an exact point:
// just before the Nth call of a file function whose name argument holds a given text.
//
//   KILL_POINT=<function>:<text>:<N>
//
// <function> is "rename" (the new name), "renameat" (the new name), "openat" (the name, calls that
// create a file only), "unlink" or "unlinkat" (the name) or "posix_fallocate" (any call; <text> is
// ignored). The library takes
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
#include <sys/types.h>

namespace {

char g_function[32];
char g_text[256];
long g_wanted = 0;
long g_seen = 0;

__attribute__((constructor)) void read_kill_point()
{
    const char* program = getenv("KILL_POINT_PROGRAM");
    if (program && strcmp(program, program_invocation_short_name) != 0)
        return;
    const char* point = getenv("KILL_POINT");
    if (point) {
        const char* first = strchr(point, ':');
        const char* last = first ? strrchr(first + 1, ':') : nullptr;
        if (first && last && static_cast<size_t>(first - point) < sizeof g_function &&
            static_cast<size_t>(last - first - 1) < sizeof g_text) {
            memcpy(g_function, point, static_cast<size_t>(first - point));
            memcpy(g_text, first + 1, static_cast<size_t>(last - first - 1));
            g_wanted = atol(last + 1);
        }
    }
    unsetenv("LD_PRELOAD");
    unsetenv("KILL_POINT");
    unsetenv("KILL_POINT_PROGRAM");
}

// Dies when this is the wanted call.
void reached(const char* function, const char* name)
{
    if (g_wanted <= 0 || strcmp(function, g_function) != 0 || (name && !strstr(name, g_text)))
        return;
    if (++g_seen == g_wanted)
        raise(SIGKILL);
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
        reached("openat", path);
    return real(dirfd, path, flags, mode);
}

int fallocate_file(FallocateFn real, int fd, off_t offset, off_t length)
{
    reached("posix_fallocate", nullptr);
    return real(fd, offset, length);
}

} // namespace

extern "C" {

int rename(const char* from, const char* to)
{
    reached("rename", to);
    using Fn = int (*)(const char*, const char*);
    static Fn real = next<Fn>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    reached("renameat", to);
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

int unlink(const char* path)
{
    reached("unlink", path);
    using Fn = int (*)(const char*);
    static Fn real = next<Fn>("unlink");
    return real(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    reached("unlinkat", path);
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

} // extern "C"
