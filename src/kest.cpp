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
#include "kest_location.h"
#include "kest_mode.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "trust.h"
#include "trusted_path.h"
#include "tsd.h"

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
        const bool adding = mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY;
        env_set_string(session, std::string("KEST_CAN_CLOSE"), std::string(adding ? "-1" : "1"));
        ::sleep(1);
    }
    env_set_string(session, std::string("KEST_CAN_CLOSE"), std::string("0"));
    if (env_get_string(session, std::string("KEST_EXIT_CODE")) == KEST_EXIT_ERROR &&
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
    const std::string absolute = kest_to_abs(session, location);
    env_set_string(session, std::string("KEST_INSTALL_EXISTING_DIR"), path(nearest_existing_ancestor(absolute)));
    env_set_string_internal(&session->env, KEST_INSTALL_EXISTING_FOR, absolute, true);
}

int kest_check_directory(session_t* session, const std::string& name)
{
    if (!session) {
        log_null_arg("kest_check_directory: session is null");
        return 0;
    }
    env_remove(session, std::string("INSTALL_DIR_PASSED"), true);
    env_remove(session, std::string("INSTALL_DIR_ERROR_MESSAGE"), true);

    const std::string given = env_get_string(session, name);
    std::string abs = kest_is_fs_loc_valid(session, given, true);
    if (abs.empty())
        return 0;
    // One road from the name to the folder, whatever gave it (a page, the answer file, the command
    // line, a package default): the name as it is given, where a ".." climbs out of the folder the
    // levels before it lead to, never cut against the text before it; the folder used is the one
    // that walk reaches. In a root run it is walked under the link rule.
    const bool root = geteuid() == 0;
    const std::string named = path_as_named(kest_to_abs(session, given));
    std::string reached;
    std::string why;
    const bool download = name == "download_dir";
    const trusted_path_result climbed = trusted_path_climb(named, reached, why, root);
    // A ".." after a level that does not exist leads nowhere: the system refuses such a name.
    if (climbed == TRUSTED_PATH_FAILED) {
        env_set_string(session, "INSTALL_DIR_ERROR_MESSAGE",
                       trust_refuse_folder("kest_check_directory", download ? "download folder" : "install folder",
                                           named, why));
        return 0;
    }
    // One name for the folder, whichever way it was named: the one the link rule reaches, which
    // the install records (a link of theirs stays in the name, and is refused below).
    std::string resolved;
    std::string unresolved;
    if (climbed == TRUSTED_PATH_OK && trusted_path_resolve(reached, resolved, unresolved) == TRUSTED_PATH_OK)
        reached = resolved;
    if (climbed == TRUSTED_PATH_OK && reached != abs) {
        abs = kest_is_fs_loc_valid(session, reached, true);
        if (abs.empty())
            return 0;
    }
    env_set_string(session, name, abs);
    set_root_dir(session, abs);
    // Root unpacks and runs the packages' scriptlets there: a folder another user owns or can
    // write, or one on the way to it, would let that user lead root's writes; so would a link of
    // theirs in the name, checked as it is named. A download folder may be a sticky one shared
    // with others: the copy is made in a folder of its own below it.
    std::string who;
    std::string refused = named;
    if (root) {
        const trust_way way{static_cast<uid_t>(-1), download};
        who = climbed == TRUSTED_PATH_REFUSED ? why : trust_other_writers(named, way);
        // The folder the name leads to, where it is not the name itself, passes the same check.
        if (who.empty() && abs != named && !(who = trust_other_writers(abs, way)).empty())
            refused = abs;
    }
    if (!who.empty()) {
        env_set_string(session, "INSTALL_DIR_ERROR_MESSAGE",
                       trust_refuse_folder("kest_check_directory", download ? "download folder" : "install folder",
                                           refused, who));
        return 0;
    }

    const std::string forbidden = env_get_string(session, std::string("KEST_PATH_FORBIDDEN_CHARS"));
    if (!forbidden.empty()) {
        // These lines keep the "kest::" prefix: log readers match them as they are.
        print_log("kest::kest_check_loc: started with <%s> filter, checking path: <%s>", forbidden.c_str(), abs.c_str());
        for (char c : forbidden) {
            if (abs.find(c) != std::string::npos) {
                warn("kest::kest_check_loc: invalid symbol <%c> found in the path", c);
                kest_reject_location(session, "err_msg_dir_invalid_characters");
                return 0;
            }
        }
    }

    const bool download_only = env_exists(session, std::string("download_only"));
    const std::string base = real_path_walked(abs);
    std::string target = base;
    if (!download_only)
        target += env_get_string(session, std::string("KEST_INSTALL_SUBDIR")) +
                  env_get_string(session, std::string("KEST_INNER_INSTALL_SUBDIR"));
    // Kept in the session's own map, where it is removed again below.
    env_set_string_internal(&session->env, "KEST_FS_CHECK", target, false);

    bool accepted = false;
    const std::string message = "INSTALL_DIR_ERROR_MESSAGE";
    // The file tests run in the temporary folder: one without room for their files cannot say
    // anything of the folder, and the reason is that folder.
    tempfolder_forget_full();
    const bool writable = kest_is_fs_loc_writable(session, target);
    if (!writable && !tempfolder_full_text().empty()) {
        env_set_string(session, message,
                       tempfolder_full_text() + ", so the folder " + target + " cannot be checked");
    } else if (!writable) {
        std::string text = env_get_string(session, std::string("err_msg_dir_perm"));
        if (env_exists(session, std::string("silent")))
            text += "\n" + target;
        env_set_string(session, message, text);
        if (env_get_string(session, std::string("KEST_SHELLEXEC_ERROR")) == "killed")
            kest_reject_location(session, "err_msg_dir_access");
    } else {
        const bool exists = cond_is_true("-e ${KEST_FS_CHECK}", session, true) == 1;
        // With install subdirectories the target lies below the location: a regular file in the
        // location's place is looked for even though the target cannot exist.
        if ((exists || target != base) && cond_is_true("-f ${" + name + "}", session, true) == 1) {
            kest_reject_location(session, "err_msg_dir_file");
        } else if (exists && cond_is_true("-d ${" + name + "}", session, true) == 1) {
            if (env_get_string(session, std::string("LOCK_INSTALL_DIR")) == "yes" && !download_only) {
                env_set_string(session, std::string("CONTINUE_WITH_INSTALLDIR_OVERWRITE"), std::string("yes"));
                accepted = true;
            } else if (!env_get_string(session, std::string("silent")).empty()) {
                if (env_get_string(session, std::string("CONTINUE_WITH_INSTALLDIR_OVERWRITE")) == "yes") {
                    print_string(expand_operand(session, "${wrn_msg_dir_exists}\n\n", true));
                    accepted = true;
                } else {
                    kest_reject_location(session, "err_msg_dir_exists");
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

std::string kest_install_folder(session_t* session, const std::string& name)
{
    // Another relative name stands as it is: the location check refuses it.
    const bool home = name == "~" || name.compare(0, 2, "~/") == 0;
    if (!session || name.empty() || (name[0] != '/' && !home))
        return name;
    const std::string named = path_as_named(home ? kest_to_abs(session, name) : name);
    std::string resolved;
    std::string why;
    return trusted_path_resolve(named, resolved, why) == TRUSTED_PATH_OK ? resolved : named;
}

std::string kest_removal_folder_refusal(const char* caller, const std::string& folder, bool gone_passes)
{
    if (folder.empty())
        return std::string();
    std::string real;
    std::string why;
    // Root's scriptlets and removals work there: nobody else may own it, write it, make it, or
    // have put a link on the way. A recorded folder that is gone may be made again by anyone who can
    // write where it was, below /tmp too.
    const trusted_path_result reached = trusted_path_open(folder, real, why);
    std::string who = reached == TRUSTED_PATH_REFUSED ? why : std::string();
    if (who.empty() && geteuid() == 0 && (reached == TRUSTED_PATH_OK || !gone_passes)) {
        trust_way way;
        way.gone = true;
        who = trust_other_writers(folder, way);
    }
    return who.empty() ? who : trust_refuse_folder(caller, "install folder", folder, who);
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
