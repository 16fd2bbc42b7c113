// The files of a fuzz target: one private folder per process, made on first use in memory
// (/dev/shm) where the system offers it, else in the system's temporary directory
// ("<target>.XXXXXX", fuzz_store.Ab12Cd), and the file each input is written to.
//
// The folder goes however the fuzzer ends. A crash, a sanitizer report or an abort ends the
// process without its exit handlers, so the folder is not removed by the process itself: a small
// cleaner process, forked when the folder is made, waits until the fuzzer has gone (the end of a
// pipe only the fuzzer holds) and then removes the folder with everything in it. Between fork
// and exec the cleaner only makes system calls, since the fuzzer may run other threads.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fsinfo.h"

extern char* program_invocation_short_name;

namespace fuzzinput {

// Set while the cleaner is forked: a target that lets no process start (fuzz_inert_commands.h)
// lets this one through.
inline bool cleaner_forking = false;

// Forks the process that removes `dir` once this process has ended.
inline void start_cleaner(const std::string& dir)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    cleaner_forking = true;
    const pid_t pid = fork();
    cleaner_forking = false;
    if (pid == 0) {
        close(ends[1]);
        // Signals sent to the fuzzer's group (Ctrl+C) must not end the cleaner before its work.
        setsid();
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        char byte;
        while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[0]);
    // The write end stays open, unused, until the process ends.
}

// The private folder of this process; "" when it cannot be made.
inline const std::string& folder()
{
    static const std::string made = [] {
        const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : system_temp_dir();
        std::string tmpl = base + "/" + program_invocation_short_name + ".XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            return std::string();
        start_cleaner(tmpl);
        return tmpl;
    }();
    return made;
}

// The private folder, with the given subfolders made in it; the run ends when there is none.
inline const std::string& folder_with(std::initializer_list<const char*> subfolders)
{
    const std::string& made = folder();
    if (made.empty())
        std::abort();
    for (const char* sub : subfolders)
        mkdir((made + "/" + sub).c_str(), 0700);
    return made;
}

// The file inputs are written to.
inline std::string path()
{
    return folder().empty() ? std::string() : folder() + "/input";
}

// Writes `data` to `file` (created or truncated).
inline void write_file(const std::string& file, const std::string& data)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
}

// The input cut into `count` parts at its first count - 1 NUL bytes (later NUL bytes stay in
// the last part).
inline std::vector<std::string> split(const uint8_t* data, size_t size, size_t count)
{
    std::vector<std::string> parts(count);
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part + 1 < count)
            ++part;
        else
            parts[part].push_back(static_cast<char>(data[i]));
    }
    return parts;
}

// Writes the input to `file` (created or truncated); false when it cannot be written whole.
inline bool write_to(const std::string& file, const uint8_t* data, size_t size)
{
    FILE* out = file.empty() ? nullptr : std::fopen(file.c_str(), "wb");
    if (!out)
        return false;
    bool ok = std::fwrite(data, 1, size, out) == size;
    ok = std::fclose(out) == 0 && ok;
    return ok;
}

// Makes `text` the whole of standard input (up to what a pipe holds without a reader), for the
// targets whose input is what a user types.
inline bool feed_stdin(const std::string& text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const std::string input = text.substr(0, 60000);
    bool ok = ::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fds[1]);
    ok = ok && dup2(fds[0], STDIN_FILENO) >= 0;
    close(fds[0]);
    clearerr(stdin);
    return ok;
}

// Writes the input to the file and returns its path; "" when it cannot be written.
inline std::string write(const uint8_t* data, size_t size)
{
    const std::string file = path();
    return write_to(file, data, size) ? file : std::string();
}

} // namespace fuzzinput
