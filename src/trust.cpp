// trust: what the run may trust of its temporary folders (see trust.h).
#include "trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "held_folder.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trusted_path.h"

namespace {

struct trust_state {
    uid_t calling = static_cast<uid_t>(-1);
    std::map<std::string, tempfolder_record> folders;
    std::vector<std::string> order;
    std::string refusal;
    std::string refused_record;  // the first record (or record folder) refused in the run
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

// Whether the entry belongs to root, the engine's user or the user `also` trusts.
bool trusted_entry(const struct stat& st, const trust_way& also)
{
    return trusted_path_own(st) || (also.owner != static_cast<uid_t>(-1) && st.st_uid == also.owner);
}

// Who besides root and the engine's user (and the user `also` trusts) can write the entry with
// these attributes, by the rule of links (trusted_path.h): "" for nobody.
std::string writers_other_than_us(const struct stat& st, const std::string& name, const trust_way& also = trust_way())
{
    if (!trusted_entry(st, also))
        return "user " + std::to_string(static_cast<unsigned long>(st.st_uid)) + " owns " + name;
    const std::string others = trusted_path_other_writers(st);
    return others.empty() ? others : others + " can write " + name;
}

// Whether the group `gid` is one of the run's own (its effective group or one it belongs to).
bool own_group(gid_t gid)
{
    if (gid == getegid())
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Who besides the engine's user can write a record read back: as writers_other_than_us, except
// that in an ordinary user's run the user's own groups count as the user's (their files are their
// own business, as their folders are).
std::string record_writers_other_than_us(const struct stat& st, const std::string& name)
{
    if (geteuid() != 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWOTH) && own_group(st.st_gid))
        return std::string();
    return writers_other_than_us(st, name);
}

// Notes the first refusal of a record in the run and logs it as an error line of `caller`.
void refuse_record(const char* caller, const std::string& line)
{
    error("%s: %s", caller, line.c_str());
    trust_note_refused_record(line);
}

// "a/b" joined, without doubling the "/" after the root.
std::string joined(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Refuses the folder for good with `line` as the run's reason.
void refuse_with(const std::string& key, const std::string& line)
{
    trust_state& s = state();
    s.folders[key].refused = true;
    s.refusal = line;
}

void refuse(const std::string& key, const std::string& reason)
{
    refuse_with(key, "temporary folder " + key + " is not safe to use: " + reason);
    error("tempfolder_check: refusing %s: %s", key.c_str(), reason.c_str());
}

} // namespace

std::string tempfolder_key(const std::string& folder)
{
    return held_folder_key(folder);
}

std::set<std::string> tempfolder_entry_names(int fd)
{
    std::set<std::string> names;
    // A descriptor of its own: a duplicate would share the reading position of `fd`.
    const unique_dir dir = open_dir_stream(unique_fd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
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

    held_folder_rules rules;
    rules.make = true;
    rules.mode = 0700;
    rules.no_link = true;
    rules.trusted = s.calling;
    std::string why;
    const held_folder_result reached = held_folder_hold("tempfolder_check", "temporary folder", key, rules, why);
    if (reached == HELD_FOLDER_REFUSED) {
        refuse_with(key, why);
        return -1;
    }
    if (reached != HELD_FOLDER_OK) {
        refuse(key, why);
        return -1;
    }
    const held_folder_t* held = held_folder_find(key);
    const std::string reason = untrusted_reason(held->st);
    if (!reason.empty()) {
        held_folder_release(key);
        refuse(key, reason);
        return -1;
    }
    tempfolder_record& record = s.folders[key];
    record.created = held->made;
    record.found = held->found;
    s.order.push_back(key);
    print_log("tempfolder_check: %s is usable (%s, %zu entries found)", key.c_str(),
              record.created ? "created by this run" : "already there", record.found.size());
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

int tempfolder_check_entry(const std::string& folder, const std::string& relative, unique_fd* opened)
{
    // From the folder the run holds, whatever its path leads to now.
    const held_folder_t* held = held_folder_find(folder);
    unique_fd dir(held ? fcntl(held->fd.get(), F_DUPFD_CLOEXEC, 0)
                       : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
        } else if (opened) {
            // The entry itself, opened where it was examined: what is used is what was checked.
            struct stat now {};
            *opened = unique_fd(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (!opened->ok() || fstat(opened->get(), &now) != 0 || now.st_dev != st.st_dev ||
                now.st_ino != st.st_ino) {
                error("tempfolder_check_entry: refusing %s/%s: it changed while it was checked", folder.c_str(),
                      relative.c_str());
                opened->reset();
                result = -1;
            }
        }
    }
    return result;
}

std::string tempfolder_library_name(unique_fd entry)
{
    // Never closed: a name the loader knows must not come to stand for another file.
    static std::map<std::pair<dev_t, ino_t>, int> kept;
    struct stat st {};
    if (!entry.ok() || fstat(entry.get(), &st) != 0)
        return std::string();
    auto known = kept.find({st.st_dev, st.st_ino});
    if (known == kept.end())
        known = kept.emplace(std::make_pair(st.st_dev, st.st_ino), entry.release()).first;
    return descriptor_path(known->second);
}

unique_fd tempfolder_create_file(const std::string& folder, const std::string& name, unsigned int mode,
                                 existing_entry existing)
{
    const held_folder_t* held = held_folder_find(folder);
    const unique_fd own(held ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held && !own.ok())
        return unique_fd();
    return create_new_file(held ? held->fd.get() : own.get(), name, mode, existing);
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

std::string trust_other_writers(const std::string& folder, const trust_way& way)
{
    // The levels still to walk, the next one first; a link puts the levels of its target in front.
    std::vector<std::string> pending = splitString(absolute_path(folder), "/", false);
    std::reverse(pending.begin(), pending.end());
    std::string current = "/";
    struct stat here {};
    if (lstat("/", &here) != 0)
        return "";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // The parent of a folder reached under the rule was on the way to it.
            current = get_dirname(current);
            if (current.size() > 1 && current.back() == '/')
                current.pop_back();
            if (current.empty() || lstat(current.c_str(), &here) != 0)
                return "";
            continue;
        }
        const std::string next = joined(current, name);
        const std::string writers = writers_other_than_us(here, current, way);
        struct stat st {};
        if (lstat(next.c_str(), &st) != 0) {
            // Missing from here on: made later in `current`, where nobody else may make it
            // first (in a sticky folder the check once it is made decides).
            return (here.st_mode & S_ISVTX) && trusted_entry(here, way) ? "" : writers;
        }
        // The kernel lets nobody else rename or replace an entry of ours in a sticky folder; in a
        // sticky folder of ours, the entry of another user is what steers the way.
        const bool sticky_ours = (here.st_mode & S_ISVTX) && trusted_entry(here, way);
        if (!writers.empty() && !(sticky_ours && trusted_entry(st, way))) {
            if (!sticky_ours)
                return writers;
            const std::string owner = std::to_string(static_cast<unsigned long>(st.st_uid));
            return S_ISLNK(st.st_mode) ? next + " is a symbolic link of user " + owner
                                       : "user " + owner + " owns " + next;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return "too many symbolic links lead to " + folder;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = readlink(next.c_str(), &target[0], target.size());
            if (n <= 0)
                return "";
            target.resize(static_cast<size_t>(n));
            std::vector<std::string> levels = splitString(target, "/", false);
            for (auto it = levels.rbegin(); it != levels.rend(); ++it)
                pending.push_back(*it);
            if (target[0] == '/') {
                current = "/";
                if (lstat("/", &here) != 0)
                    return "";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return "";  // not a folder: its use fails on its own
        current = next;
        here = st;
    }
    // Others may make entries of their own in a sticky folder, never replace one of ours.
    if (way.sticky && (here.st_mode & S_ISVTX) && trusted_entry(here, way))
        return "";
    return writers_other_than_us(here, current, way);
}

std::string trust_refuse_folder(const char* caller, const std::string& what, const std::string& folder,
                                const std::string& who)
{
    const std::string line = "the " + what + " " + folder + " is refused: " + who;
    error("%s: %s", caller, line.c_str());
    return line;
}

std::string trust_root_folder(const char* caller, const std::string& what, const std::string& folder)
{
    if (geteuid() != 0 || folder.empty())
        return "";
    const std::string who = trust_other_writers(folder);
    if (who.empty())
        return who;
    const std::string line = trust_refuse_folder(caller, what, folder, who);
    trust_note_refused_record(line);
    return line;
}

trust_read trust_read_record(const std::string& name, std::string& text, const char* caller, mode_t* mode)
{
    text.clear();
    // Never through a link: the engine writes these files by renaming a new file into place.
    unique_fd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT)
            return trust_read::missing;
        refuse_record(caller, errno == ELOOP ? name + " is a symbolic link, not used"
                                             : "can not read " + name + ": " + log_errno_text(errno));
        return trust_read::refused;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse_record(caller, name + " is not a regular file, not used");
        return trust_read::refused;
    }
    const std::string who = record_writers_other_than_us(st, name);
    if (!who.empty()) {
        // A file anyone else can change must not decide what the engine removes or records.
        refuse_record(caller, name + " is not used: " + who);
        return trust_read::refused;
    }
    if (mode)
        *mode = st.st_mode & 07777;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            refuse_record(caller, "can not read " + name + ": " + log_errno_text(errno));
            return trust_read::refused;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return trust_read::read;
}

std::vector<std::string> trust_read_record_lines(const std::string& name, const char* caller)
{
    std::string text;
    if (trust_read_record(name, text, caller) != trust_read::read)
        return {};
    std::vector<std::string> lines = splitString(text, "\n", true);
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

void trust_note_refused_record(const std::string& line)
{
    if (state().refused_record.empty())
        state().refused_record = line;
}

std::string trust_refused_record()
{
    return state().refused_record;
}

void tempfolder_reset()
{
    state() = trust_state();
    held_folder_reset();
}
