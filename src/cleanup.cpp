// cleanup: removals at the end of a run (see cleanup.h).
#include "cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"

using session_props::get;

namespace {

// The path without trailing slashes ("/" stays "/").
std::string strip_slashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

int delete_kest_settings_and_markers_file(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("main");
        return -1;
    }
    std::string guid = get(session, "SUITE_GUID");
    if (guid.empty()) {
        error("delete_kest_settings_and_markers_file: GUID property is empty; nothing to delete");
        return -1;
    }
    if (guid.find('/') != std::string::npos || guid == "..") {
        error("delete_kest_settings_and_markers_file: GUID '%s' is not a file name; nothing to delete", guid.c_str());
        return -1;
    }
    std::string base = base_user_dir(session);
    if (base.empty()) {
        print_log("delete_kest_settings_and_markers_file: installer data directory is not defined");
        return 0;
    }
    remove_file(base + "/settings/" + guid, 1);
    remove_dir_if_empty(base + "/settings", 0);
    remove_file(base + "/markers/" + guid, 1);
    remove_dir_if_empty(base + "/markers", 0);
    remove_dir_if_empty(base, 0);
    return 0;
}

void remove_remaining_folders(session_t* session)
{
    if (!session)
        return;
    std::string install_dir_value = get(session, "KEST_INSTALL_DIR");
    if (!env_exists(session, std::string("KEST_INSTALL_DIR")) || install_dir_value.empty() ||
        install_dir_value == "/") {
        // "::install dir" stays: log readers match this line as it is.
        print_log("remove_remaining_folders::install dir is not set, nothing to delete");
        return;
    }
    if (get(session, "KEST_MODE") != "uninstall" && get(session, "FULL_UNINSTALL") != "yes")
        return;
    print_log("remove remaining folders..");
    std::string install_dir = path(install_dir_value + "/");
    std::string deepest = path(install_dir_value + "/" + get(session, "KEST_INSTALL_SUBDIR") + "/" +
                               get(session, "KEST_INNER_INSTALL_SUBDIR"));
    std::string kept = path(get(session, "KEST_INSTALL_EXISTING_DIR"));

    std::string kest_dir = deepest + "/kest";
    if (is_dir(kest_dir) && !is_link(kest_dir))
        remove_dir_if_empty(kest_dir, 0);

    std::string dir = deepest;
    while (dir != install_dir && dir != "/") {
        if (dir == kept)
            break;
        remove_dir_if_empty(dir, 0);
        std::string parent = path(dir + "/../");
        if (parent == dir)
            break;
        dir = parent;
    }

    std::string base = base_user_dir(session);
    if (!base.empty()) {
        dir = base;
        while (dir != install_dir && dir != "/") {
            if (remove_dir_if_empty(dir, 0) != 0)
                break;
            std::string parent = path(dir + "/../");
            if (parent == dir)
                break;
            dir = parent;
        }
    }

    delete_kest_settings_and_markers_file(session);
    remove_dir_if_empty(install_dir, 0);
}

int cleanup_remove_tree(session_t* session, const std::string& dir, uid_t calling_uid)
{
    if (dir.empty()) {
        print_log("cleanup_remove_tree: no folder named, nothing removed");
        return 0;
    }
    std::string target = strip_slashes(path(dir));
    if (target == "/" || target.empty()) {
        error("cleanup_remove_tree: refusing to remove the root folder");
        return -1;
    }
    std::string home = get(session, "HOME");
    if (home.empty()) {
        const char* env_home = getenv("HOME");
        home = env_home ? env_home : "";
    }
    if (!home.empty()) {
        std::string home_norm = strip_slashes(path(home));
        if (target == home_norm || resolved_path(target) == resolved_path(home_norm)) {
            error("cleanup_remove_tree: refusing to remove the home folder %s", target.c_str());
            return -1;
        }
    }
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        LOG_CALL_FAILED(LogLevel::error, errno, "cleanup_remove_tree: cannot examine %s: %s", target.c_str());
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        error("cleanup_remove_tree: refusing to remove %s: it is a symbolic link", target.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error("cleanup_remove_tree: refusing to remove %s: not a folder", target.c_str());
        return -1;
    }
    bool own = st.st_uid == getuid() || st.st_uid == geteuid() ||
               (calling_uid != static_cast<uid_t>(-1) && st.st_uid == calling_uid);
    if (!own) {
        error("cleanup_remove_tree: refusing to remove %s: owned by user %u, neither the running nor the calling user",
              target.c_str(), static_cast<unsigned>(st.st_uid));
        return -1;
    }
    return remove_dir(target);
}
