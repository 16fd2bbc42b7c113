// held_folder: the run's folders, reached once and held open (see held_folder.h).
#include "held_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <map>
#include <utility>

#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"
#include "trust_writers.h"
#include "trusted_path.h"

namespace {

std::map<std::string, held_folder_t>& held()
{
    static std::map<std::string, held_folder_t> folders;
    return folders;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/a/b" -> "/a"; "/a" -> "/".
std::string parent_of(const std::string& key)
{
    const size_t slash = key.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : key.substr(0, slash);
}

// Whether a folder or entry of `owner` is the run's: the engine's user, or `calling` (the caller of
// an elevated re-run).
bool trusted_remover(uid_t owner, uid_t calling)
{
    return owner == geteuid() || owner == getuid() || (calling != static_cast<uid_t>(-1) && owner == calling);
}

// Creates the missing levels of `key` by path, as another user's run always made them. True when
// the last level was made here; false also when a level cannot be made (the open says why).
bool create_missing(const std::string& key, mode_t mode)
{
    bool made_last = false;
    size_t pos = 1;
    while (pos <= key.size()) {
        size_t next = key.find('/', pos);
        if (next == std::string::npos)
            next = key.size();
        const std::string level = key.substr(0, next);
        if (mkdir(level.c_str(), mode) == 0)
            made_last = next == key.size();
        else if (errno != EEXIST)
            return false;
        pos = next + 1;
    }
    return made_last;
}

// Opens the folder that holds `h` and keeps it when it holds `h` under its name.
void hold_parent(held_folder_t& h, const std::string& real)
{
    if (real == "/")
        return;
    const std::string above = parent_of(real);
    if (geteuid() == 0) {
        std::string reached;
        std::string why;
        if (trusted_path_open(above, reached, why, &h.parent) != TRUSTED_PATH_OK)
            h.parent.reset();
    } else {
        h.parent = unique_fd(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    h.name = real.substr(real.rfind('/') + 1);
    struct stat st {};
    if (h.name == "..")
        h.parent.reset();  // named by a climb: the folder that holds it has no name for it here
    if (h.parent.ok() &&
        (fstatat(h.parent.get(), h.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, h.st)))
        h.parent.reset();  // a link at the last level: the folder is not removed whole from there
}

// Opens the folder of a root run: the way is checked before anything is made below it, and again
// once it is open, since someone may have made a missing level first (made it whole, even, so that
// nothing was left for the run to make). Once it passes, nobody else can change the way: what is
// held is what passed.
held_folder_result reach_as_root(const char* caller, const std::string& what, held_folder_t& h, std::string& why)
{
    const trust_way way{h.rules.trusted, h.rules.sticky};
    std::string real;
    std::string walk;
    // A link the rule does not follow is named as such, before who can write where it leads.
    trusted_path_result reached = trusted_path_open(h.path, real, walk);
    std::string who = reached == TRUSTED_PATH_REFUSED ? walk : trust_other_writers(h.path, way);
    if (!who.empty()) {
        why = trust_refuse_folder(caller, what, h.path, who);
        return HELD_FOLDER_REFUSED;
    }
    std::vector<std::string> made;
    reached = trusted_path_open(h.path, real, walk, &h.fd, h.rules.make ? &made : nullptr, h.rules.mode);
    if (reached == TRUSTED_PATH_REFUSED) {
        why = trust_refuse_folder(caller, what, h.path, walk);
        return HELD_FOLDER_REFUSED;
    }
    if (reached != TRUSTED_PATH_OK) {
        why = walk;
        return HELD_FOLDER_FAILED;
    }
    h.made = !made.empty() && made.back() == real;
    if (fstat(h.fd.get(), &h.st) != 0) {
        why = std::string("it cannot be examined: ") + log_errno_text(errno);
        return HELD_FOLDER_FAILED;
    }
    // What was opened must be what passes now: nobody else's, the way to it nobody else's, and
    // still at its name (one made and removed again meanwhile passes the way, not this).
    struct stat now {};
    if (!trusted_remover(h.st.st_uid, h.rules.trusted))
        who = "user " + std::to_string(static_cast<unsigned long>(h.st.st_uid)) + " owns " + real;
    else if ((who = trust_other_writers(real, way)).empty() &&
             (lstat(real.c_str(), &now) != 0 || !same_file(now, h.st)))
        who = real + " was replaced while the run reached it";
    if (!who.empty()) {
        why = trust_refuse_folder(caller, what, h.path, who);
        return HELD_FOLDER_REFUSED;
    }
    hold_parent(h, real);
    return HELD_FOLDER_OK;
}

held_folder_result reach_as_user(held_folder_t& h, std::string& why)
{
    h.made = h.rules.make && create_missing(h.path, h.rules.mode);
    h.fd = unique_fd(::open(h.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (h.rules.no_link ? O_NOFOLLOW : 0)));
    if (!h.fd.ok()) {
        why = std::string("it cannot be opened as a folder: ") + log_errno_text(errno);
        return HELD_FOLDER_FAILED;
    }
    if (fstat(h.fd.get(), &h.st) != 0) {
        why = std::string("it cannot be examined: ") + log_errno_text(errno);
        return HELD_FOLDER_FAILED;
    }
    hold_parent(h, h.path);
    return HELD_FOLDER_OK;
}

// What stands at `name` of the folder `dir` (shown as `shown`): "<shown> is a symbolic link of
// user N", "user N owns <shown>".
std::string standing(int dir, const std::string& name, const std::string& shown)
{
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "cannot examine " + shown + ": " + log_errno_text(errno);
    const std::string owner = std::to_string(static_cast<unsigned long>(st.st_uid));
    return S_ISLNK(st.st_mode) ? shown + " is a symbolic link of user " + owner : "user " + owner + " owns " + shown;
}

held_folder_t* find(const std::string& folder)
{
    auto known = held().find(held_folder_key(folder));
    return known == held().end() ? nullptr : &known->second;
}

// The locks of the private entries the run made (held_folder_make_private), by path, each held
// until its entry is removed or the process ends.
std::map<std::string, unique_fd>& private_locks()
{
    static std::map<std::string, unique_fd> locks;
    return locks;
}

} // namespace

std::set<std::string> tempfolder_entry_names(int fd)
{
    std::set<std::string> names;
    read_entry_names(fd, names);
    return names;
}

bool read_entry_names(int fd, std::set<std::string>& names)
{
    names.clear();
    // A descriptor of its own: a duplicate would share the reading position of `fd`.
    const unique_dir dir = open_dir_stream(unique_fd(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir)
        return false;
    for (;;) {
        // readdir tells its end from a failure by errno alone.
        errno = 0;
        const struct dirent* entry = readdir(dir.get());
        if (!entry)
            return errno == 0;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
}

std::string held_folder_key(const std::string& folder)
{
    // Only what the kernel reads the same way goes: repeated slashes, "." and a final slash. A
    // ".." stays where it is - after a link it climbs out of where the link leads, so taking it out
    // by the text would hold another folder than the one the run's paths lead to - and so do
    // blanks and backslashes, which are part of a name.
    std::vector<std::string> levels;
    for (const std::string& level : splitString(absolute_path(folder), "/"))
        if (!level.empty() && level != ".")
            levels.push_back(level);
    return "/" + join(levels, "/");
}

held_folder_result held_folder_hold(const char* caller, const std::string& what, const std::string& folder,
                                    const held_folder_rules& rules, std::string& why)
{
    why.clear();
    if (folder.empty()) {
        why = "no folder given";
        return HELD_FOLDER_FAILED;
    }
    const std::string key = held_folder_key(folder);
    struct stat st {};
    // Never through a link at the last level where the rules say so: what that folder is decides,
    // not what a link leads to.
    if (rules.no_link && lstat_walked(key, &st) == 0 && S_ISLNK(st.st_mode)) {
        why = "it is a symbolic link";
        return HELD_FOLDER_FAILED;
    }
    if (held().count(key))
        return HELD_FOLDER_OK;
    held_folder_t h;
    h.path = key;
    h.rules = rules;
    const held_folder_result reached = geteuid() == 0 ? reach_as_root(caller, what, h, why) : reach_as_user(h, why);
    if (reached != HELD_FOLDER_OK)
        return reached;
    h.found = tempfolder_entry_names(h.fd.get());
    print_log("%s: the %s %s is held (%s, %zu entries found)", caller, what.c_str(), key.c_str(),
              h.made ? "made by this run" : "already there", h.found.size());
    held().emplace(key, std::move(h));
    return HELD_FOLDER_OK;
}

held_folder_result held_folder_hold_in(const char* caller, const std::string& what, const std::string& parent,
                                       const std::string& name, const held_folder_rules& rules, bool fresh,
                                       std::string& why)
{
    why.clear();
    held_folder_t* above = find(parent);
    if (!above) {
        why = "its folder " + held_folder_key(parent) + " is not one the run holds";
        return HELD_FOLDER_FAILED;
    }
    const std::string key = (above->path == "/" ? "" : above->path) + "/" + name;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        why = "\"" + name + "\" is no name of a folder in " + above->path;
        return HELD_FOLDER_FAILED;
    }
    if (held().count(key) && !fresh)
        return HELD_FOLDER_OK;
    held().erase(key);
    held_folder_t h;
    h.path = key;
    h.rules = rules;
    // Made here, so it is ours; an entry that stands there when the run makes a fresh one is
    // someone else's, whoever was quicker.
    const int made = (fresh || rules.make) ? mkdirat(above->fd.get(), name.c_str(), rules.mode) : -1;
    const int err = errno;
    h.made = made == 0;
    if (!h.made && fresh && err == EEXIST) {
        why = trust_refuse_folder(caller, what, key, standing(above->fd.get(), name, key) + ", not made by this run");
        return HELD_FOLDER_REFUSED;
    }
    if (!h.made && (fresh || (rules.make && err != EEXIST))) {
        why = "cannot create " + key + ": " + log_errno_text(err);
        return HELD_FOLDER_FAILED;
    }
    // Never through a link at its name, whoever put it there.
    h.fd = unique_fd(openat(above->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!h.fd.ok() || fstat(h.fd.get(), &h.st) != 0) {
        const int failed = errno;
        if (failed == ELOOP) {
            why = trust_refuse_folder(caller, what, key, standing(above->fd.get(), name, key));
            return HELD_FOLDER_REFUSED;
        }
        why = "cannot open " + key + ": " + log_errno_text(failed);
        return HELD_FOLDER_FAILED;
    }
    std::string who;
    if (h.made) {
        if (fchmod(h.fd.get(), rules.mode) != 0) {
            why = "cannot set up " + key + ": " + log_errno_text(errno);
            return HELD_FOLDER_FAILED;
        }
    } else if (!trusted_remover(h.st.st_uid, rules.trusted)) {
        who = "user " + std::to_string(static_cast<unsigned long>(h.st.st_uid)) + " owns " + key;
    } else if (geteuid() == 0) {
        who = trust_entry_writers(h.st, h.fd.get(), std::string(), trust_groups::engine, rules.trusted);
        who = who.empty() ? trust_inherited_writers(h.st, h.fd.get(), key, rules.trusted) : who + " can write " + key;
    }
    if (!who.empty()) {
        why = trust_refuse_folder(caller, what, key, who);
        return HELD_FOLDER_REFUSED;
    }
    h.parent = unique_fd(fcntl(above->fd.get(), F_DUPFD_CLOEXEC, 0));
    h.name = name;
    if (!h.made)
        h.found = tempfolder_entry_names(h.fd.get());
    print_log("%s: the %s %s is held (%s, %zu entries found)", caller, what.c_str(), key.c_str(),
              h.made ? "made by this run" : "already there", h.found.size());
    held().emplace(key, std::move(h));
    return HELD_FOLDER_OK;
}

const held_folder_t* held_folder_find(const std::string& folder)
{
    return find(folder);
}

bool held_folder_leads_here(const char* caller, const std::string& folder)
{
    const held_folder_t* h = find(folder);
    if (!h) {
        error("%s: %s is not a folder the run holds", caller, folder.c_str());
        return false;
    }
    unique_fd now;
    std::string real;
    std::string why;
    if (geteuid() == 0)
        trusted_path_open(h->path, real, why, &now);
    else
        now = unique_fd(
            ::open(h->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (h->rules.no_link ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (now.ok() && fstat(now.get(), &st) == 0 && same_file(st, h->st))
        return true;
    error("%s: %s no longer leads to the folder the run checked%s%s", caller, h->path.c_str(), why.empty() ? "" : ": ",
          why.c_str());
    return false;
}

int held_folder_remove_made(const std::string& folder, size_t& removed)
{
    removed = 0;
    const held_folder_t* h = find(folder);
    if (!h)
        return 0;
    int result = 0;
    for (const std::string& name : tempfolder_entry_names(h->fd.get())) {
        if (h->found.count(name))
            continue;
        if (remove_entry_at(h->fd.get(), name, h->path + "/" + name) != 0)
            result = -1;
        else
            ++removed;
    }
    return result;
}

int held_folder_remove_whole(const char* caller, const std::string& folder, uid_t calling, const std::string& home)
{
    held_folder_t* h = find(folder);
    if (!h)
        return 0;
    struct stat home_st {};
    struct stat root_st {};
    // By what the folder is, not by how it was named ("/tmp/..", a link to "/").
    if (h->path == "/" || (stat("/", &root_st) == 0 && same_file(root_st, h->st))) {
        error("%s: refusing to remove the root folder", caller);
        return -1;
    }
    if (!home.empty() && stat(home.c_str(), &home_st) == 0 && same_file(home_st, h->st)) {
        error("%s: refusing to remove the home folder %s", caller, h->path.c_str());
        return -1;
    }
    if (!trusted_remover(h->st.st_uid, calling)) {
        error("%s: refusing to remove %s: owned by user %u, neither the running nor the calling user", caller,
              h->path.c_str(), static_cast<unsigned>(h->st.st_uid));
        return -1;
    }
    int result = remove_dir_contents(h->fd.get(), h->path);
    struct stat st {};
    if (!h->parent.ok() || fstatat(h->parent.get(), h->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(st, h->st)) {
        // Emptied where it is; the name it had leads elsewhere now, and that is not the run's.
        error("%s: %s was moved away during the run: emptied, not removed", caller, h->path.c_str());
        result = -1;
    } else if (unlinkat(h->parent.get(), h->name.c_str(), AT_REMOVEDIR) != 0) {
        LOG_CALL_FAILED(LogLevel::error, errno, "remove_file: can't delete directory \"%s\": %s\n", h->path.c_str());
        result = -1;
    }
    held().erase(h->path);
    return result;
}

int held_folder_remove_entry(const char* caller, const std::string& folder, const std::string& name, uid_t calling)
{
    const held_folder_t* h = find(folder);
    const std::string shown = held_folder_key(folder) + "/" + name;
    struct stat st {};
    if (!h) {
        error("%s: %s is not removed: its folder is not one the run holds", caller, shown.c_str());
        return -1;
    }
    if (fstatat(h->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!trusted_remover(st.st_uid, calling)) {
        error("%s: refusing to remove %s: owned by user %u, neither the running nor the calling user", caller,
              shown.c_str(), static_cast<unsigned>(st.st_uid));
        return -1;
    }
    return remove_entry_at(h->fd.get(), name, shown);
}

std::string held_folder_make_private(const std::string& folder, const std::string& prefix, bool directory,
                                     unique_fd* made)
{
    const held_folder_t* h = find(folder);
    unique_fd opened;
    if (!h)
        opened = unique_fd(::open(held_folder_key(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dir = h ? h->fd.get() : opened.get();
    if (dir < 0)
        return std::string();
    std::string name;
    unique_fd fd = create_locked_at(dir, prefix, directory, name);
    if (!fd.ok())
        return std::string();
    const std::string key = held_folder_key(folder);
    const std::string path = (key == "/" ? "" : key) + "/" + name;
    // The lock lives with a descriptor of its own, whatever the caller does with `made`.
    private_locks()[path] = unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (made)
        *made = std::move(fd);
    return path;
}

int held_folder_remove_private(const char* caller, const std::string& entry)
{
    // Whatever comes of the removal, the entry is this run's no more: one it cannot remove is left to
    // the next run's clean-up (tempfolder_remove_left).
    struct unlock {
        const std::string& entry;
        ~unlock() { private_locks().erase(entry); }
    } unlock{entry};
    const std::string key = held_folder_key(entry);
    const std::string folder = parent_of(key);
    const std::string name = key.substr(key.rfind('/') + 1);
    const held_folder_t* h = find(folder);
    unique_fd opened;
    if (!h)
        opened = unique_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dir = h ? h->fd.get() : opened.get();
    struct stat st {};
    if (dir < 0 || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (st.st_uid != geteuid()) {
        error("%s: refusing to remove %s: owned by user %u, not the running user", caller, key.c_str(),
              static_cast<unsigned>(st.st_uid));
        return -1;
    }
    return remove_entry_at(dir, name, key);
}

int held_folder_descriptor(const std::string& folder)
{
    const held_folder_t* h = find(folder);
    return h ? h->fd.get() : -1;
}

std::string held_folder_system_temp(const char* caller, uid_t trusted, std::string& why)
{
    why.clear();
    const std::string dir = held_folder_key(system_temp_dir());
    if (geteuid() != 0)
        return dir;
    // Only the run's own entries are made there, each exclusively under a name nobody can guess.
    held_folder_rules rules;
    rules.sticky = true;
    rules.trusted = trusted;
    std::string failed;
    if (held_folder_hold(caller, "TMPDIR folder", dir, rules, failed) == HELD_FOLDER_REFUSED) {
        why = failed;
        return std::string();
    }
    return dir;
}

void held_folder_release(const std::string& folder)
{
    held().erase(held_folder_key(folder));
}

void held_folder_reset()
{
    held().clear();
}
