// For fuzz targets whose inputs reach the property expansion, the condition language or anything
// else that starts commands: no command of an input ever runs and no process starts. The
// executable's own popen, system, fork, posix_spawn, forkpty and exec functions take the place of the C
// library's for the whole engine: a $(command) reads "inert", a command line exits with 0, a fork
// fails (so a file test or a shell plug-in starts no shell), and an exec ends the caller. Only the
// folder cleaner of fuzz_input_file.h forks for real. Every attempt is counted, so a target can
// assert that an input started nothing, and a target that models a tool answers its command lines
// itself (`fuzzguard::tool`: through popen, or a shell started with posix_spawn that prints its
// answer). Include this header in exactly one source file of a target.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "env.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"

namespace fuzzguard {

// Commands and processes the engine tried to start (modelled tool calls not counted), and the
// last command line handed to popen or system.
inline long started = 0;
inline std::string last_command;
// A stand-in for the tools a target models: true with the tool's output for a command line it
// answers; false for any other command, which counts as started and reads "inert".
inline std::function<bool(const std::string& command, std::string& output)> tool;
// The buffers behind the streams popen handed out, freed by pclose.
inline std::map<FILE*, char*> buffers;

// The value of the property SECRET that targets set: an expansion that yields it reached a
// property the input did not name. An input that holds the text itself proves nothing.
inline const char secret[] = "fuzz-secret-value";
inline bool holds_secret(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size).find(secret) != std::string::npos;
}
inline bool reached_secret(const std::string& text)
{
    return text.find(secret) != std::string::npos;
}
// Whether a text could begin a command or a reference when expanded, alone or joined to more text:
// a backquote, "$(" or "${", or a "$" at its end. Outside text that became a property has none
// (env_inert_text); any other "$" is an ordinary character.
inline bool could_expand(const std::string& text)
{
    return text.find('`') != std::string::npos || text.find("$(") != std::string::npos ||
           text.find("${") != std::string::npos || (!text.empty() && text.back() == '$');
}

// A session for the whole run, its log off, with SECRET set.
inline session_t* session_with_secret()
{
    log_disable();
    auto* made = new session_t();
    env_set_string(made, "SECRET", secret);
    return made;
}

} // namespace fuzzguard

extern "C" FILE* popen(const char* command, const char*)
{
    std::string output;
    fuzzguard::last_command = command ? command : "";
    if (!fuzzguard::tool || !command || !fuzzguard::tool(command, output)) {
        ++fuzzguard::started;
        output = "inert";
    }
    char* buffer = static_cast<char*>(std::malloc(output.size() + 1));
    if (!buffer)
        return nullptr;
    std::memcpy(buffer, output.data(), output.size());
    buffer[output.size()] = '\0';
    // fmemopen refuses a size of 0: an empty output is a stream at its end.
    FILE* stream = fmemopen(buffer, output.empty() ? 1 : output.size(), "r");
    if (!stream) {
        std::free(buffer);
        return nullptr;
    }
    if (output.empty())
        std::fgetc(stream);
    fuzzguard::buffers[stream] = buffer;
    return stream;
}

extern "C" int pclose(FILE* stream)
{
    if (!stream)
        return -1;
    const int result = fclose(stream);
    auto found = fuzzguard::buffers.find(stream);
    if (found != fuzzguard::buffers.end()) {
        std::free(found->second);
        fuzzguard::buffers.erase(found);
    }
    return result;
}

extern "C" int system(const char* command)
{
    fuzzguard::last_command = command ? command : "";
    ++fuzzguard::started;
    return 0;
}

extern "C" pid_t fork()
{
    if (fuzzinput::cleaner_forking) {
        static const auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
        return real ? real() : -1;
    }
    ++fuzzguard::started;
    errno = EAGAIN;
    return -1;
}

// posix_spawn starts a process without fork: it fails as a fork does, and the engine's fall-back
// to a forked child then meets the fork above. A shell command line the modelled tool answers
// ("sh -c COMMAND") starts a shell that prints the tool's answer and nothing else, through the
// caller's own file actions: the engine reads it as it reads the tool.
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const* argv, char* const* envp)
{
    std::string output;
    if (fuzzguard::tool && std::strcmp(path, "/bin/sh") == 0 && argv[0] && argv[1] &&
        std::strcmp(argv[1], "-c") == 0 && argv[2] && fuzzguard::tool(argv[2], output) &&
        output.find('\0') == std::string::npos) {
        fuzzguard::last_command = argv[2];
        using spawn_t = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                char* const*, char* const*);
        static const auto real = reinterpret_cast<spawn_t>(dlsym(RTLD_NEXT, "posix_spawn"));
        if (!real)
            return EAGAIN;
        std::string script = "printf '%s' \"$1\"";
        char* const printer[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(),
                                 const_cast<char*>("sh"), output.data(), nullptr};
        return real(pid, "/bin/sh", actions, attributes, printer, envp);
    }
    ++fuzzguard::started;
    return EAGAIN;
}

extern "C" int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                            char* const*, char* const*)
{
    ++fuzzguard::started;
    return EAGAIN;
}

extern "C" pid_t forkpty(int*, char*, const struct termios*, const struct winsize*)
{
    ++fuzzguard::started;
    errno = EAGAIN;
    return -1;
}

extern "C" int execvpe(const char*, char* const*, char* const*)
{
    _exit(127);
}

extern "C" int execv(const char*, char* const*)
{
    _exit(127);
}

extern "C" int execvp(const char*, char* const*)
{
    _exit(127);
}
