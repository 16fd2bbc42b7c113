// tempfolder: the removal of the run's temporary folders at the end (see tempfolder.h).
#include "tempfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cleanup.h"
#include "fileops.h"
#include "log.h"

namespace {

// Removes the entries of the open folder `fd` (at `key`) that `record` did not find there, never
// through a link; counts them in `removed`. 0, or -1 when one could not be removed.
int remove_made_entries(int fd, const std::string& key, const tempfolder_record& record, size_t& removed)
{
    int result = 0;
    for (const std::string& name : tempfolder_entry_names(fd)) {
        if (record.found.count(name))
            continue;
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const int rc = S_ISDIR(st.st_mode) ? remove_dir(key + "/" + name) : unlinkat(fd, name.c_str(), 0);
        if (rc != 0)
            result = -1;
        else
            ++removed;
    }
    return result;
}

} // namespace

int tempfolder_remove(session_t* session, const std::string& folder, bool whole, uid_t calling_uid)
{
    if (folder.empty())
        return 0;
    const std::string key = tempfolder_key(folder);
    const tempfolder_record* known = tempfolder_record_of(key);
    if (whole || (known && !known->refused && (known->created || known->found.empty())))
        return cleanup_remove_tree(session, key, calling_uid);

    unique_fd fd(open(key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return errno == ENOENT ? 0 : -1;
    if (!known || known->refused) {
        // Nothing of this run was written there: only an empty folder goes.
        if (tempfolder_entry_names(fd.get()).empty())
            return remove_dir_if_empty(key, 0) == 0 ? 0 : -1;
        print_log("tempfolder_remove: %s was not used by this run and is not empty: kept", key.c_str());
        return 0;
    }
    size_t removed = 0;
    const int result = remove_made_entries(fd.get(), key, *known, removed);
    print_log("tempfolder_remove: %s held %zu entries before this run: removed the %zu entries this run made and "
              "kept the folder with the rest",
              key.c_str(), known->found.size(), removed);
    return result;
}

int tempfolder_remove_made_entries(const std::string& folder)
{
    if (folder.empty())
        return 0;
    const std::string key = tempfolder_key(folder);
    const tempfolder_record* known = tempfolder_record_of(key);
    if (!known || known->refused)
        return 0;
    unique_fd fd(open(key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return errno == ENOENT ? 0 : -1;
    size_t removed = 0;
    const int result = remove_made_entries(fd.get(), key, *known, removed);
    print_log("tempfolder_remove_made_entries: removed the %zu entries this run made in %s and kept the folder",
              removed, key.c_str());
    return result;
}

