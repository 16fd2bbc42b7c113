// tempfolder: the removal of the run's temporary folders at the end (see tempfolder.h).
#include "tempfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "env.h"
#include "held_folder.h"
#include "log.h"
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

} // namespace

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
