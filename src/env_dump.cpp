// env: dump text, the root property file and restoring properties.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"
#include "fileops.h"
#include "log.h"
#include "session.h"
#include "strutil.h"

namespace {

// A root property file larger than this is not a dump the engine wrote.
constexpr off_t kMaxRootFileSize = 64 * 1024 * 1024;

void dump_map(const env_t& env, std::string& out)
{
    for (const auto& entry : env) {
        if (entry.first.find("__HIDE__") != std::string::npos)
            continue;
        out += entry.first;
        out += '#';
        out += entry.second.value;
        out += '\n';
    }
}

// Whether the owner of an opened root property file is trusted: the running user, root, or, for
// root, the owner of the temporary folder named on the command line (the user whose engine asked
// for the elevated re-run and wrote the file).
bool trusted_owner(session_t* session, uid_t owner)
{
    uid_t me = geteuid();
    if (owner == me || owner == 0)
        return true;
    if (me != 0)
        return false;
    std::string temp_folder = env_get_string(session, "TEMP_FOLDER");
    struct stat st;
    if (temp_folder.empty() || ::lstat(temp_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == owner;
}

// Reads the root property file as lines (split at "\n", no empty line after a final "\n").
// A missing, unreadable or untrusted file gives no lines.
std::vector<std::string> read_root_file(session_t* session, const std::string& path)
{
    std::vector<std::string> lines;
    // Never follow a link here: the file may lie in a directory that other users can write.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        LOG_CALL_FAILED(LogLevel::warning, errno, "env_restore: cannot open '%s': %s", path.c_str());
        return lines;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        LOG_CALL_FAILED(LogLevel::warning, errno, "env_restore: cannot stat '%s': %s", path.c_str());
        return lines;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trusted_owner(session, st.st_uid) ||
        st.st_size > kMaxRootFileSize) {
        error("env_restore: refusing '%s': not a regular file of a trusted owner, writable by others or too large",
              path.c_str());
        return lines;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG_CALL_FAILED(LogLevel::warning, errno, "env_restore: cannot read '%s': %s", path.c_str());
            return lines;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxRootFileSize)) {
            error("env_restore: refusing '%s': too large", path.c_str());
            return lines;
        }
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string env_root_file_path(session_t* session)
{
    return env_get_string(session, "tmp_dir") + "/morva.kest.root.env_file";
}

std::string env_dump(session_t* session, int mode)
{
    if (!session) {
        log_null_arg("env_dump: session is null");
        return std::string();
    }
    std::string out;
    dump_map(session->env, out);
    if (session->layer)
        dump_map(session->layer->properties, out);
    if (mode == 1) {
        std::string media = env_get_string(session, "KEST_MEDIA");
        out += "KEST_MEDIA#" + media + "\n";
        for (const std::string& id : splitString(media, ";", false)) {
            if (id.empty())
                continue;
            for (const char* suffix : {"_selected", "_installed", "_skipped"}) {
                std::string name = "KEST_MEDIA_" + id + suffix;
                out += name + "#" + env_get_string(session, name) + "\n";
            }
        }
    }
    return out;
}

int env_save(session_t* session)
{
    print_log("env_save: started");
    if (!session) {
        log_null_arg("env_save: session is null");
        return -1;
    }
    if (env_get_string(session, "tmp_dir").empty()) {
        print_log("env_save: unable to write environment to file");
        return 0;
    }
    std::string path = env_root_file_path(session);
    // Written beside the file and renamed over it, owner-only: a link or a file someone else
    // planted at the name is replaced, never written through, and a failed write leaves the old one.
    if (!file_replace(path, env_dump(session, 0), 0600)) {
        print_log("env_save: unable to write environment to file");
        return 0;
    }
    print_log("env_save: finished");
    return 0;
}

int env_restore(session_t* session)
{
    if (!session) {
        log_null_arg("env_restore: session is null");
        return -1;
    }
    std::vector<std::string> lines = read_root_file(session, env_root_file_path(session));
    if (lines.empty())
        lines = splitString(env_get_string(session, "KEST_ENV_DUMP"), "\n", true);

    std::string name;
    std::string value;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) {
            if (name.empty() || i + 1 == lines.size())
                continue;
            value += "\n";
            env_set_string(session, name, value);
            continue;
        }
        if (line[0] == '#') {
            name.clear();
            value.clear();
            continue;
        }
        size_t hash = line.find('#');
        if (hash == std::string::npos) {
            if (name.empty())
                continue;
            value = env_get_string(session, name) + "\n" + line;
            env_set_string(session, name, value);
            continue;
        }
        name = line.substr(0, hash);
        value = line.substr(hash + 1);
        if (name.find("__HIDE__") != std::string::npos) {
            // Hidden properties never travel in a dump.
            name.clear();
            value.clear();
            continue;
        }
        env_set_string(session, name, value);
    }
    return 0;
}

env_t* castStringToEnvPointer(const std::string& text)
{
    long long address = std::strtoll(text.c_str(), nullptr, 10);
    return reinterpret_cast<env_t*>(static_cast<intptr_t>(address));
}

env_t* castStringToEnvPointer(const char* text)
{
    return castStringToEnvPointer(std::string(text ? text : ""));
}
