// tempfolder: the removal of the run's temporary folders at the end (see tempfolder.h).
#include "tempfolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "env.h"
#include "fileops.h"
#include "held_folder.h"
#include "log.h"
#include "pathutil.h"
#include "trusted_path.h"

namespace {

// The user's home folder, which no clean-up removes.
std::string home_folder(session_t* session)
{
    std::string home = session ? env_get_string(session, "HOME") : std::string();
    const char* env_home = getenv("HOME");
    return home.empty() && env_home ? env_home : home;
}

// The removal of what the run made in the held folder `key`, with its line.
int remove_made_entries(const char* caller, const std::string& key, const tempfolder_record& known)
{
    size_t removed = 0;
    const int result = held_folder_remove_made(key, removed);
    print_log("%s: %s held %zu entries before this run: removed the %zu entries this run made and kept the folder "
              "with the rest",
              caller, key.c_str(), known.found.size(), removed);
    return result;
}

// The private entries the engine makes in a temporary folder, each locked by its run while it
// lives (held_folder_make_private, create_locked_at): a name of one of these prefixes and six
// random letters or digits.
const struct {
    const char* prefix;
    bool directory;
} kPrivateEntries[] = {
    {"kest_kept.", true},        // the copies an upgrade keeps (contents_keep.h)
    {"kest_scripts.", true},     // the removal scriptlets of a run without a temporary folder
    {"kest_shellexec.", true},   // the shell plug-ins' call files of a process without one
    {"install_progress_", false}, // the progress file of a run without one
    {"cond_fs_check.", false},   // the file-test script of a run without one
};

// Whether `name` is one of the private entries' names, and which kind of entry it must be.
bool private_entry_name(const std::string& name, bool& directory)
{
    for (const auto& kind : kPrivateEntries) {
        const size_t length = std::strlen(kind.prefix);
        if (name.size() != length + 6 || name.compare(0, length, kind.prefix) != 0)
            continue;
        if (!std::all_of(name.begin() + static_cast<long>(length), name.end(),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
            return false;
        directory = kind.directory;
        return true;
    }
    return false;
}

// Removes from the folder `base` the private entries of this user's runs that ended without
// removing them. The number removed.
int remove_left_in(const std::string& base)
{
    const int held = held_folder_descriptor(base);
    unique_fd opened;
    if (held < 0)
        opened = unique_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int at = held >= 0 ? held : opened.get();
    std::set<std::string> names;
    if (at < 0 || !read_entry_names(at, names))
        return 0;
    int removed = 0;
    for (const std::string& name : names) {
        bool directory = false;
        if (!private_entry_name(name, directory))
            continue;
        // Only an entry of this user's, as a run makes it, is looked at: another user's entry in a
        // shared folder is never touched, nor is a link followed.
        const unique_fd entry(::openat(at, name.c_str(),
                                       (directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!entry.ok() || ::fstat(entry.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
            (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            continue;
        // A living run holds its entry locked, from the moment it makes it.
        struct stat now {};
        if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0 || ::fstatat(at, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        const std::string shown = (base == "/" ? "" : base) + "/" + name;
        if (remove_entry_at(at, name, shown) == 0) {
            print_log("tempfolder_remove_left: %s, left by a run of this user that ended before it removed it, removed",
                      shown.c_str());
            ++removed;
        }
    }
    return removed;
}

} // namespace

int tempfolder_remove_left(session_t* session)
{
    std::vector<std::string> bases;
    const std::string temp = session ? env_get_string(session, "TEMP_FOLDER") : std::string();
    if (!temp.empty() && is_dir(temp) && tempfolder_check(session) == 0)
        bases.push_back(absolute_path(temp));
    std::string why;
    const std::string system = tempfolder_system_dir("tempfolder_remove_left", why);
    if (!system.empty() && std::find(bases.begin(), bases.end(), system) == bases.end())
        bases.push_back(system);
    int removed = 0;
    for (const std::string& base : bases)
        removed += remove_left_in(base);
    return removed;
}

int tempfolder_remove(session_t* session, const std::string& folder, bool whole, uid_t calling_uid)
{
    if (folder.empty())
        return 0;
    const std::string key = tempfolder_key(folder);
    const tempfolder_record* known = tempfolder_record_of(key);
    if (known && !known->refused && held_folder_find(key)) {
        // Through the descriptors taken when it was checked: a folder on the way renamed or
        // swapped for a link since leads nowhere else.
        if (whole || known->created || known->found.empty())
            return held_folder_remove_whole("tempfolder_remove", key, calling_uid, home_folder(session));
        return remove_made_entries("tempfolder_remove", key, *known);
    }
    // Nothing of this run was written there: only an empty folder of the run's user goes.
    struct stat st {};
    if (lstat(key.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    std::string why;
    if (trusted_path_remove_empty(key, why) != TRUSTED_PATH_OK)
        print_log("tempfolder_remove: %s was not used by this run and is kept: %s", key.c_str(), why.c_str());
    return 0;
}

int tempfolder_remove_made_entries(const std::string& folder)
{
    if (folder.empty())
        return 0;
    const std::string key = tempfolder_key(folder);
    const tempfolder_record* known = tempfolder_record_of(key);
    if (!known || known->refused)
        return 0;
    return remove_made_entries("tempfolder_remove_made_entries", key, *known);
}
