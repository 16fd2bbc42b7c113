// trust: what the run may trust of its temporary folders (see trust.h).
#include "trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"

namespace {

struct trust_state {
    uid_t calling = static_cast<uid_t>(-1);
    std::map<std::string, tempfolder_record> folders;
    std::vector<std::string> order;
    std::string refusal;
};

trust_state& state()
{
    static trust_state s;
    return s;
}

// Whether `gid` is the private group of `owner`: the owner's primary group, named as the owner,
// without other members.
bool is_private_group(uid_t owner, gid_t gid)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* user = nullptr;
    if (getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &user) != 0 || !user || user->pw_gid != gid)
        return false;
    const std::string name = user->pw_name ? user->pw_name : "";
    std::vector<char> group_buffer(65536);
    struct group gr {};
    struct group* group = nullptr;
    if (getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &group) != 0 || !group || !group->gr_name ||
        name != group->gr_name)
        return false;
    for (char** member = group->gr_mem; member && *member; ++member)
        if (name != *member)
            return false;
    return true;
}

// Why a folder with these attributes may not be used; "" when it may.
std::string untrusted_reason(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (!tempfolder_trusted_owner(st.st_uid))
        return "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
               ", not to the user running the installation";
    if (st.st_mode & S_IWOTH)
        return "other users can write into it";
    if ((st.st_mode & S_IWGRP) && !is_private_group(st.st_uid, st.st_gid))
        return "its group (" + std::to_string(static_cast<unsigned long>(st.st_gid)) + ") can write into it";
    return "";
}

// Creates the missing levels of `key` with mode 0700. True when the last level was made here.
bool create_missing(const std::string& key)
{
    bool made_last = false;
    size_t pos = 1;
    while (pos <= key.size()) {
        size_t next = key.find('/', pos);
        if (next == std::string::npos)
            next = key.size();
        const std::string level = key.substr(0, next);
        if (mkdir(level.c_str(), 0700) == 0)
            made_last = next == key.size();
        else if (errno != EEXIST)
            return false;
        pos = next + 1;
    }
    return made_last;
}

tempfolder_record& refuse(const std::string& key, const std::string& reason)
{
    trust_state& s = state();
    tempfolder_record& record = s.folders[key];
    record.refused = true;
    s.refusal = "temporary folder " + key + " is not safe to use: " + reason;
    error("tempfolder_check: refusing %s: %s", key.c_str(), reason.c_str());
    return record;
}

} // namespace

std::string tempfolder_key(const std::string& folder)
{
    std::string key = path(absolute_path(folder));
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

std::set<std::string> tempfolder_entry_names(int fd)
{
    std::set<std::string> names;
    const unique_dir dir = open_dir_stream(unique_fd(dup(fd)));
    if (!dir)
        return names;
    while (struct dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    return names;
}

void tempfolder_set_calling_user(uid_t uid)
{
    state().calling = uid;
}

uid_t tempfolder_calling_user()
{
    return state().calling;
}

bool tempfolder_trusted_owner(uid_t owner)
{
    return owner == geteuid() || (state().calling != static_cast<uid_t>(-1) && owner == state().calling);
}

int tempfolder_check_folder(const std::string& folder)
{
    if (folder.empty())
        return 0;
    trust_state& s = state();
    const std::string key = tempfolder_key(folder);
    auto known = s.folders.find(key);
    if (known != s.folders.end())
        return known->second.refused ? -1 : 0;

    const bool created = create_missing(key);
    // Never follow a link here: the folder's owner and mode decide, not those of a link's target.
    unique_fd fd(open(key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        struct stat st {};
        const int err = errno;
        if (lstat(key.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(key, "it is a symbolic link");
        else
            refuse(key, std::string("it cannot be opened as a folder: ") + log_errno_text(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        refuse(key, std::string("it cannot be examined: ") + log_errno_text(errno));
        return -1;
    }
    const std::string reason = untrusted_reason(st);
    if (!reason.empty()) {
        refuse(key, reason);
        return -1;
    }
    tempfolder_record& record = s.folders[key];
    record.created = created;
    record.found = tempfolder_entry_names(fd.get());
    s.order.push_back(key);
    print_log("tempfolder_check: %s is usable (%s, %zu entries found)", key.c_str(),
              created ? "created by this run" : "already there", record.found.size());
    return 0;
}

int tempfolder_check(session_t* session)
{
    if (!session)
        return -1;
    return tempfolder_check_folder(env_get_string(session, "TEMP_FOLDER"));
}

std::string tempfolder_refusal()
{
    return state().refusal;
}

int tempfolder_check_entry(const std::string& folder, const std::string& relative)
{
    unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) {
        LOG_CALL_FAILED(LogLevel::error, errno, "tempfolder_check_entry: cannot open %s: %s", folder.c_str());
        return -1;
    }
    // Walks the entry one level at a time, never through a link.
    int result = 1;
    const std::vector<std::string> parts = splitString(relative, "/", false);
    for (size_t i = 0; i < parts.size() && result == 1; ++i) {
        if (parts[i] == ".")
            continue;
        struct stat st {};
        if (fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT)
                LOG_CALL_FAILED(LogLevel::error, err, "tempfolder_check_entry: cannot examine %s/%s: %s",
                                folder.c_str(), relative.c_str());
            result = err == ENOENT ? 0 : -1;
        } else if (S_ISLNK(st.st_mode) || !tempfolder_trusted_owner(st.st_uid)) {
            error("tempfolder_check_entry: refusing %s/%s: %s", folder.c_str(), relative.c_str(),
                  S_ISLNK(st.st_mode) ? "a symbolic link is on its way"
                                      : "it was not made by the user running the installation");
            result = -1;
        } else if (i + 1 < parts.size()) {
            if (!S_ISDIR(st.st_mode)) {
                result = 0;
                break;
            }
            unique_fd next(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.ok()) {
                LOG_CALL_FAILED(LogLevel::error, errno, "tempfolder_check_entry: cannot open %s/%s: %s",
                                folder.c_str(), parts[i].c_str());
                result = -1;
            } else {
                dir = std::move(next);
            }
        }
    }
    return result;
}

const tempfolder_record* tempfolder_record_of(const std::string& key)
{
    auto known = state().folders.find(key);
    return known == state().folders.end() ? nullptr : &known->second;
}

std::vector<std::string> tempfolder_checked_folders()
{
    return state().order;
}

void tempfolder_reset()
{
    state() = trust_state();
}
