// kest: install-location helpers (see kest.h).
#include "kest.h"

#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "cond.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"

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

bool has_third_party_components(session_t* session)
{
    return !env_get_string(session, std::string("THIRD_PARTY_COMPONENTS")).empty();
}

int kest_handle_close_request(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return 0;
    }
    const int mode = get_kest_mode(session);
    // Whoever asked to close (a front end, a plug-in) clears the request or starts a rollback.
    while (!env_get_string(session, std::string("KEST_CLOSE_REQUEST")).empty() &&
           !env_exists(session, std::string("KEST_ROLLBACK"))) {
        env_set_string(session, std::string("KEST_CAN_CLOSE"), std::string(mode == 0 || mode == 2 ? "-1" : "1"));
        ::sleep(1);
    }
    env_set_string(session, std::string("KEST_CAN_CLOSE"), std::string("0"));
    if (env_get_string(session, std::string("KEST_EXIT_CODE")) == "2" &&
        !env_exists(session, std::string("KEST_ROLLBACK")) && !env_exists(session, std::string("KEST_UNDO_ROLLBACK")))
        env_set_string(session, std::string("KEST_ROLLBACK"), std::string("1"));
    if (env_get_string(session, std::string("KEST_ROLLBACK")) == "1") {
        const std::string title = env_get_string(session, std::string("rollback_progress_title"));
        env_set_string(session, std::string("install_progress_title"), title);
        env_set_string(session, std::string("uninstall_progress_title"), title);
        kest_detect_full_uninstall(session);
    }
    return 0;
}

int kest_wait_enter_key(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM();
        return 0;
    }
    const std::string question = expand_operand(session, std::string("${to_continue_question}"), true);
    if (env_exists(session, std::string("silent")) ||
        env_exists(session, std::string("SKIP_PRESS_ENTER_IN_UNINSTALLATION")) ||
        env_exists(session, std::string("SKIP_PRESS_ENTER_IN_INSTALLATION")))
        return 0;
    print_string(question + "\n");
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}

void kest_add_unit_statistics(session_t* session, Component* component, const std::string& action,
                              const std::string& status, const std::string& retcode, const std::string& error_msg)
{
    auto member = [](const char* name, const std::string& value) {
        return std::string("\"") + name + "\":\"" + strtojson(value) + "\"";
    };
    const std::string group = component->m_parent ? component->m_parent->m_name : std::string();
    const std::string text = "\"" + strtojson(component->m_abbr) + "\":{" + member("action", action) + "," +
                             member("status", status) + "," + member("retcode", retcode) + "," +
                             member("error_msg", error_msg) + "," +
                             member("filename", component->m_nonrpm_product_code) + "," + member("group", group) + "}";
    env_cat_string_internal(session, "KEST_USER_STAT_UNITS_RETCODES", text, ",", true);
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
        log_null_arg("kest_is_fs_loc_valid: session is NULL");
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
        log_null_arg("kest_is_fs_loc_writable: session is NULL");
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

void set_root_dir(session_t* session, const std::string& location)
{
    if (!session) {
        log_null_arg("set_root_dir: session is null");
        return;
    }
    // Made absolute first, so that the climb always ends: at the root at the latest.
    env_set_string(session, std::string("KEST_INSTALL_EXISTING_DIR"),
                   path(nearest_existing_ancestor(kest_to_abs(session, location))));
}

int kest_check_directory(session_t* session, const std::string& name)
{
    if (!session) {
        log_null_arg("kest_check_directory: session is null");
        return 0;
    }
    env_remove(session, std::string("INSTALL_DIR_PASSED"), true);
    env_remove(session, std::string("INSTALL_DIR_ERROR_MESSAGE"), true);

    const std::string abs = kest_is_fs_loc_valid(session, env_get_string(session, name), true);
    if (abs.empty())
        return 0;
    env_set_string(session, name, abs);
    set_root_dir(session, abs);

    const std::string forbidden = env_get_string(session, std::string("KEST_PATH_FORBIDDEN_CHARS"));
    if (!forbidden.empty()) {
        print_log("kest::kest_check_loc: started with <%s> filter, checking path: <%s>", forbidden.c_str(), abs.c_str());
        for (char c : forbidden) {
            if (abs.find(c) != std::string::npos) {
                warn("kest::kest_check_loc: invalid symbol <%c> found in the path", c);
                reject(session, "err_msg_dir_invalid_characters");
                return 0;
            }
        }
    }

    const bool download_only = env_exists(session, std::string("download_only"));
    const std::string base = resolved_path(abs);
    std::string target = base;
    if (!download_only)
        target += env_get_string(session, std::string("KEST_INSTALL_SUBDIR")) +
                  env_get_string(session, std::string("KEST_INNER_INSTALL_SUBDIR"));
    // Kept in the session's own map, where it is removed again below.
    env_set_string_internal(&session->env, "KEST_FS_CHECK", target, false);

    bool accepted = false;
    const std::string message = "INSTALL_DIR_ERROR_MESSAGE";
    if (!kest_is_fs_loc_writable(session, target)) {
        std::string text = env_get_string(session, std::string("err_msg_dir_perm"));
        if (env_exists(session, std::string("silent")))
            text += "\n" + target;
        env_set_string(session, message, text);
        if (env_get_string(session, std::string("KEST_SHELLEXEC_ERROR")) == "killed")
            reject(session, "err_msg_dir_access");
    } else {
        const bool exists = cond_is_true("-e ${KEST_FS_CHECK}", session, true) == 1;
        // With install subdirectories the target lies below the location: a regular file in the
        // location's place is looked for even though the target cannot exist.
        if ((exists || target != base) && cond_is_true("-f ${" + name + "}", session, true) == 1) {
            reject(session, "err_msg_dir_file");
        } else if (exists && cond_is_true("-d ${" + name + "}", session, true) == 1) {
            if (env_get_string(session, std::string("LOCK_INSTALL_DIR")) == "yes" && !download_only) {
                env_set_string(session, std::string("CONTINUE_WITH_INSTALLDIR_OVERWRITE"), std::string("yes"));
                accepted = true;
            } else if (!env_get_string(session, std::string("silent")).empty()) {
                if (env_get_string(session, std::string("CONTINUE_WITH_INSTALLDIR_OVERWRITE")) == "yes") {
                    print_string(expand_operand(session, "${wrn_msg_dir_exists}\n\n", true));
                    accepted = true;
                } else {
                    reject(session, "err_msg_dir_exists");
                }
            } else {
                accepted = true;
            }
        } else {
            accepted = true;
        }
    }

    env_remove(session, std::string("KEST_FS_CHECK"), false);
    if (accepted)
        env_set_string(session, std::string("INSTALL_DIR_PASSED"), std::string("yes"));
    return 0;
}

int kest_check_install_location(session_t* session)
{
    return kest_check_directory(session, "KEST_INSTALL_DIR");
}

int kest_check_loc(session_t* session)
{
    if (!session) {
        log_null_arg("kest_check_loc: session is null");
        return 0;
    }
    return kest_check_directory(session, env_exists(session, std::string("download_only")) ? "download_dir"
                                                                                          : "KEST_INSTALL_DIR");
}
