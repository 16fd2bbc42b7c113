// Option post-processing: install directory, silent configuration (loaded and validated),
// answer-recording file, component listing, component list, licence acceptance and offline mode.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "env.h"
#include "fileops.h"
#include "fsinfo.h"
#include "kest.h"
#include "kest_location.h"
#include "log.h"
#include "main.h"
#include "pathutil.h"
#include "process.h"
#include "session.h"
#include "silent.h"

namespace {

using main_props::get;
using main_props::has;
using main_props::set;

void drop(session_t* session, const char* name)
{
    env_remove(session, std::string(name), false);
}

// Runs the package's check.awk on the silent file. 0 when it accepts the file; otherwise the
// reason is written into `reason`.
int validate_with_awk(session_t* session, const std::string& file, std::string& reason)
{
    std::string script = get(session, "CONFIG_DIR") + "/check.awk";
    std::string arguments = "-f " + shell_quote(script) + " " + shell_quote(file);
    print_log("main: executing awk with cmdline \"%s\"", arguments.c_str());
    if (!is_file(script)) {
        reason = "silent configuration file " + file + " cannot be validated: " + script + " is missing";
        return 2;
    }
    int rc = execute_args("awk", arguments);
    if (rc != 0) {
        reason = "silent configuration file " + file + " was rejected by " + script + " (awk exit status " +
                 std::to_string(rc) + ")";
        return 2;
    }
    return 0;
}

} // namespace

int postprocess_options(session_t* session, session_t* cmdline)
{
    // 1. Install directory.
    if (has(cmdline, "install_dir")) {
        std::string value = get(session, "install_dir");
        if (!value.empty()) {
            // As it is named, a relative name from the working folder: the location check climbs
            // a ".." as the system does.
            const std::string named = path_as_named(kest_named_from_pwd(session, value));
            set(session, "KEST_INSTALL_DIR", named);
            set(session, "USER_DEFINED_INSTALL_DIR", named);
        } else {
            printf("Command-line argument %s doesn't contain any value, skipping\n", "install_dir");
        }
    }

    // 2. Silent run: without an answer file it needs the folder from the command line, in every
    // mode (an uninstall too: nothing else would name the suite's folder). Said once, in the words
    // the screen has always had for it.
    if (has(session, "silent")) {
        drop(session, "cli");
        drop(session, "gui");
        if (get(session, "silent").empty() && get(session, "KEST_INSTALL_DIR").empty()) {
            printf("\nError: Please provide path to installation directory using silent configuration file or "
                   "--%s option.\n",
                   "install_dir");
            fflush(stdout);
            main_report_exit(4, "a silent run needs an installation directory (--install_dir or the silent file)", true);
            return 4;
        }
        set(session, "silent", kest_to_abs(session, get(session, "silent")));
    }

    // 3. Answer-recording file.
    if (has(session, "duplicate")) {
        std::string value = get(session, "duplicate");
        if (value.empty()) {
            printf("Error: Please provide silent configuration file.\n");
            main_report_exit(4, "--duplicate needs the name of the file to record the answers in");
            return 4;
        }
        // The answers go only where nothing another user made is replaced: an entry of theirs is
        // refused in one line naming it, before anything is asked of where it leads.
        const std::string refused = silent_duplicate_refusal(kest_to_abs(session, value));
        if (!refused.empty()) {
            main_report_exit(4, refused);
            return 4;
        }
        if (is_file(value) && access(value.c_str(), W_OK) != 0) {
            printf("Error: Can not open %s file\n", value.c_str());
            main_report_exit(4, "the answer file " + value + " cannot be written");
            return 4;
        }
        set(session, "duplicate", kest_to_abs(session, value));
    }

    // 4. Silent configuration. In a root run an answer file another user can write is refused
    // before any of it is read or expanded, in every mode.
    if (has(session, "silent")) {
        const std::string untrusted = silent_answer_file_refusal(get(session, "silent"));
        if (!untrusted.empty()) {
            main_report_exit(2, untrusted);
            return 2;
        }
        std::string mode_before = get(session, "KEST_MODE");
        std::string refused;
        int loaded = load_silent_config(session, false, &refused);
        std::string mode_after = get(session, "KEST_MODE");
        if (mode_before == "uninstall" && mode_after != mode_before && get(session, "CHECK_FOR_UPDATES_MODE") != "yes") {
            printf("\"%s mode\" is not a valid for uninstall\n", mode_after.c_str());
            main_report_exit(2, "the silent file changes the mode of an uninstall to \"" + mode_after + "\"");
            return 2;
        }
        if (loaded == SILENT_UNREADABLE) {
            // Every mode: a run that could not read what it was asked goes no further.
            printf("Error: Silent configuration file %s cannot be read.\n", get(session, "silent").c_str());
            main_report_exit(2, "the silent configuration file " + get(session, "silent") + " cannot be read: " + refused);
            return 2;
        }
        if (!has(session, "download_list")) {
            // An answer file named that is not there ends every mode alike, an uninstall too.
            const std::string file = get(session, "silent");
            if (!file.empty() && !file_exists(file)) {
                printf("Error: Silent configuration file %s not found.\n", file.c_str());
                fflush(stdout);
                main_report_exit(2, "silent configuration file " + file + " not found", true);
                return 2;
            }
            if (loaded != 0 && mode_after != "uninstall") {
                printf("Fatal error: silent install config is not valid.\n");
                main_report_exit(2, "the silent configuration file " + get(session, "silent") + " is not valid" +
                                        (!refused.empty() ? ": " + refused
                                                         : log_is_ready() == 0 ? std::string(" (see the log)")
                                                                               : std::string()));
                return 2;
            }
            if (mode_after != "uninstall" && !file.empty() && !is_dir(file)) {
                std::string reason;
                if (validate_with_awk(session, file, reason) != 0) {
                    main_report_exit(2, reason);
                    return 2;
                }
            }
        }
    }

    // 5. Component listing.
    if (has(cmdline, "list_components")) {
        std::string mode = get(session, "KEST_MODE");
        if (mode == "install") {
            drop(session, "cli");
            drop(session, "gui");
            set(session, "silent", kest_to_abs(session, get(session, "list_components")));
            set(session, "list_components", "true");
            set(session, "user_mode", "yes");
            set(session, "download_only", "yes");
        } else {
            printf("Command-line argument is not applicable for %s mode: %s, skipping\n", mode.c_str(),
                   "list_components");
        }
    }

    bool silent_install = has(session, "silent") && get(session, "KEST_MODE") == "install";
    // 6. Component selection.
    if (has(cmdline, "components")) {
        if (silent_install)
            set(session, "COMPONENTS", get(session, "components"));
        else
            printf("Command-line argument %s is applicable only for silent install, skipping\n", "components");
    }
    // 7. Licence acceptance.
    if (has(cmdline, "accept_eula")) {
        if (silent_install)
            set(session, "ACCEPT_EULA", "accept");
        else
            printf("Command-line argument %s is applicable only for silent install, skipping\n", "accept_eula");
    }
    // 8. Offline mode.
    if (has(cmdline, "offline_mode"))
        set(session, "KEST_OFFLINE_REQUSTED", "yes");
    fflush(stdout);
    return -1;
}
