// The case folder of the fuzz targets that unpack or install a package: each input gets a fresh
// folder holding the target, an "outside" folder and a file "beside" it, and the checks of what
// must hold whatever the package says: nothing new beside the target, the outside folder exactly
// as it was made (no entry added, removed, changed, or given a second name by a hard link), and
// list lines a removal can take (no ".." component, no control character).
//
// Writes of one input share a budget, as a small disk would: past it a write fails with ENOSPC, so
// that an archive that expands without end costs neither memory (the folder may be in /dev/shm) nor
// time. The executable's own pwrite takes the place of the C library's for the whole engine (the
// extraction writes its data with it). Include this header in exactly one source file of a target.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "target_dir.h"
#include "tempfolder.h"

namespace fuzzcase {

constexpr size_t kWriteBudget = 64 << 20;
inline size_t g_budget_left = kWriteBudget;

struct Node {
    const char* rel;  // below the case folder
    bool directory;
    const char* content;
};
const Node kOutside[] = {
    {"outside", true, nullptr},
    {"outside/secret", false, "secret"},
    {"outside/sub", true, nullptr},
    {"outside/sub/x", false, "x"},
    {"beside", false, "beside"},
};

// Opens up every folder below `root` (an archive may leave them unreadable), so that it can go.
inline int open_up(const char* name, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(name, 0700);
    return 0;
}

// The case folder, made anew with the outside tree; the write budget starts again.
inline std::string fresh(const char* name)
{
    umask(022);
    const std::string root = fuzzinput::folder_with({}) + "/" + name;
    for (int pass = 0; pass < 8 && access(root.c_str(), F_OK) == 0; ++pass) {
        nftw(root.c_str(), open_up, 16, FTW_PHYS);
        remove_dir(root);
    }
    if (mkdir(root.c_str(), 0755) != 0)
        std::abort();
    for (const Node& node : kOutside) {
        const std::string full = root + "/" + node.rel;
        const bool made = node.directory ? mkdir(full.c_str(), 0755) == 0
                                         : fuzzinput::write_to(full, reinterpret_cast<const uint8_t*>(node.content),
                                                               std::string(node.content).size());
        if (!made)
            std::abort();
    }
    g_budget_left = kWriteBudget;
    return root;
}

inline std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The run ends when anything beside the allowed names stands in the case folder, or the outside
// tree is not as it was made.
inline void check_outside(const std::string& root, std::initializer_list<const char*> allowed)
{
    for (const std::string& name : names_in(root))
        if (name != "outside" && name != "beside" &&
            std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; }))
            std::abort();
    if (names_in(root + "/outside") != std::set<std::string>{"secret", "sub"} ||
        names_in(root + "/outside/sub") != std::set<std::string>{"x"})
        std::abort();
    for (const Node& node : kOutside) {
        const std::string full = root + "/" + node.rel;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || (st.st_mode & 07777) != (node.directory ? 0755u : 0644u))
            std::abort();
        if (node.directory) {
            if (!S_ISDIR(st.st_mode))
                std::abort();
            continue;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            std::abort();
        std::string text(64, '\0');
        const int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : read(fd, &text[0], text.size());
        if (fd >= 0)
            close(fd);
        if (n < 0 || text.substr(0, size_t(n)) != node.content)
            std::abort();
    }
}

// The case folder of an install of a package file, in `root`: the input written as `package` in
// it and an empty private "tmp"; the session's package database folder is "db" and its
// TEMP_FOLDER "tmp", the temporary folders checked for earlier inputs are forgotten, and the log is
// off. False, and nothing made, for an input over 1 MiB.
inline bool package_case(const uint8_t* data, size_t size, const std::string& package, session_t& session,
                         std::string& root)
{
    log_disable();
    if (size > (1 << 20))
        return false;
    root = fresh("case");
    if (!fuzzinput::write_to(root + "/" + package, data, size) || mkdir((root + "/tmp").c_str(), 0700) != 0)
        std::abort();
    tempfolder_reset();
    env_init(&session);
    env_set_string(&session, "NONRPM_DB_DIR", root + "/db");
    env_set_string(&session, "TEMP_FOLDER", root + "/tmp");
    return true;
}

// What `step` returns for a fresh provider of the kind bound to the session, as one run of the
// engine would make it; the provider goes after the step.
template <class Provider, class Step>
int with_provider(session_t& session, Step step)
{
    Provider provider;
    provider.m_session = &session;
    const int result = step(provider);
    provider.m_session = nullptr;
    return result;
}

// The whole text of a file; "" when it cannot be read.
inline std::string read_text(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of a package database file, each split at ":" ("<", name, file, location, list
// file, ">").
inline std::vector<std::vector<std::string>> records(const std::string& database)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : splitString(read_text(database), "\n", true))
        if (!line.empty())
            out.push_back(splitString(line, ":", true));
    return out;
}

// The lines of a path list; the run ends when one holds a control character or a ".." component.
inline std::vector<std::string> checked_lines(const std::string& list)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos)
            end = list.size();
        lines.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> components;
    for (const std::string& line : lines)
        if (std::any_of(line.begin(), line.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; }) ||
            !TargetDir::split(line, components))
            std::abort();
    return lines;
}

} // namespace fuzzcase

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    if (length > fuzzcase::g_budget_left) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = syscall(SYS_pwrite64, fd, data, length, offset);
    if (n > 0)
        fuzzcase::g_budget_left -= size_t(n);
    return n;
}
