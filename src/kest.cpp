// kest: install-location helpers (see kest.h).
#include "kest.h"

#include <regex>
#include <string>

#include "cond.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"

namespace {

// Sets INSTALL_DIR_ERROR_MESSAGE to the raw text of the string-table key; the result is "".
std::string reject(session_t* session, const char* key)
{
    std::string message = env_get_string(session, std::string(key));
    env_set_string(session, std::string("INSTALL_DIR_ERROR_MESSAGE"), message);
    return std::string();
}

} // namespace

int get_kest_mode(session_t* session)
{
    std::string mode = env_get_string(session, std::string("KEST_MODE"));
    if (mode == "uninstall")
        return 1;
    if (mode == "modify")
        return 2;
    if (mode == "repair")
        return 3;
    return 0;
}

bool is_uninstall_repair_mode(session_t* session)
{
    int mode = get_kest_mode(session);
    return mode == 1 || mode == 3;
}

bool is_gui_mode(session_t* session)
{
    return env_get_string(session, std::string("gui")) == "1";
}

int is_online_installer_mode(session_t* session)
{
    return env_get_string(session, std::string("ONLINE_INSTALLER_MODE")) == "1" ? 1 : 0;
}

std::string kest_to_abs(session_t* session, const std::string& path_text)
{
    std::string p = path_text;
    if (!p.empty() && p[0] == '~' && env_exists(session, std::string("HOME")))
        p = env_get_string(session, std::string("HOME")) + p.substr(1);
    if (!p.empty() && p[0] == '/')
        return p;
    return env_get_string(session, std::string("KEST_PWD")) + "/" + p;
}

std::string kest_is_fs_loc_valid(session_t* session, std::string location, bool full)
{
    if (!session) {
        error("kest_is_fs_loc_valid: session is NULL");
        return std::string();
    }
    std::string platform = env_get_string(session, std::string("KEST_PLATFORM"));
    bool windows = platform == "Windows";

    if (windows) {
        if (location.size() < 2 || location[1] != ':' || location[0] == '\\' || location[0] == '/')
            return reject(session, "err_msg_dir_abs");
    } else if (location.empty() || (location[0] != '/' && location[0] != '~')) {
        return reject(session, "err_msg_dir_abs");
    }

    std::string abs = path(kest_to_abs(session, location));

    if (env_get_string(session, std::string("download_only")) != "yes" && abs.size() <= 1 && !abs.empty() &&
        abs[0] == '/' && env_get_string(session, std::string("KEST_INSTALLATION_TO_ROOT_FORBIDDEN")) == "yes")
        return reject(session, "err_msg_root_dir");

    if (abs.find(' ') != std::string::npos) {
        if (platform == "Linux" || platform == "FreeBSD" ||
            env_get_string(session, std::string("KEST_PATH_SPACE_FORBIDDEN")) == "1")
            return reject(session, "err_msg_dir_space");
    }

    if (!full)
        return abs;

    std::string copy = abs;
    if (windows) {
        copy = replaceAllSubstrings(copy, "(", "");
        copy = replaceAllSubstrings(copy, ")", "");
        if (copy.size() >= 2 && copy[1] == ':')
            copy[1] = ' ';
    }
    for (const char* c : {" ", "/", "-", "_"})
        copy = replaceAllSubstrings(copy, c, "");
    copy = strtoletters(copy, true);
    if (copy.find('_') != std::string::npos) {
        print_log("kest_is_fs_loc_valid: syntax check result: \"%s\"", copy.c_str());
        return reject(session, "err_msg_bad_sym");
    }

    if (!is_valid_path_length(abs))
        return reject(session, "err_msg_long_path");

    if (windows) {
        static const std::regex reserved(R"(.*(\\|/)(con|prn|aux|nul|com\d|lpt\d)(\\|/|$).*)",
                                         std::regex::ECMAScript | std::regex::icase);
        if (std::regex_match(abs, reserved))
            return reject(session, "err_msg_dir_name_reserved");
    }
    return abs;
}

bool kest_is_fs_loc_writable(session_t* session, const std::string& location)
{
    if (!session) {
        error("kest_is_fs_loc_writable: session is NULL");
        return false;
    }
    // The climb ends at the root, whose parent is itself, or at the first directory on the way.
    std::string current = location;
    for (;;) {
        env_set_string(session, std::string("KEST_FS_CHECK_INTERNAL"), current);
        const int directory = cond_is_true("-d ${KEST_FS_CHECK_INTERNAL}", session, true);
        if (env_get_string(session, std::string("KEST_SHELLEXEC_ERROR")) == "killed")
            return false;
        const std::string parent = get_dirname(current);
        if (parent == current || directory == 1)
            return cond_is_true("-w ${KEST_FS_CHECK_INTERNAL}", session, true) == 1;
        if (parent.empty())
            return false;
        current = parent;
    }
}
