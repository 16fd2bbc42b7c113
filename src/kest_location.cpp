// kest_location: making a location absolute and its syntactic rules (see kest_location.h).
#include "kest_location.h"

#include <regex>
#include <string>

#include "env.h"
#include "fileops.h"
#include "log.h"
#include "pathutil.h"
#include "strutil.h"

// Turns a location as typed into an absolute path and judges it by syntax. The check first tests
// the raw text's form, then expands it through kest_to_abs and normalises it with path(), and the
// later rules read that result, so what HOME or KEST_PWD contributes is judged too. Rule failures
// leave through kest_reject_location, which pairs the empty result with a message; a null session
// gives the empty result with no message set.
std::string kest_reject_location(session_t* session, const char* key)
{
    std::string message = env_get_string(session, std::string(key));
    env_set_string(session, std::string("INSTALL_DIR_ERROR_MESSAGE"), message);
    return std::string();
}

bool kest_names_home(const std::string& name)
{
    return name == "~" || name.compare(0, 2, "~/") == 0;
}

std::string kest_to_abs(session_t* session, const std::string& path_text)
{
    // "~" and "~/..." only: "~x" names no home of this user's, and glued onto HOME it would name
    // another folder of theirs ("~backup" as root: /rootbackup).
    std::string p = path_text;
    // With HOME=/home/u, "~/a" becomes "/home/u/a" and "~" becomes "/home/u". Without HOME the
    // tilde stays and is treated as a relative name below.
    if (kest_names_home(p) && env_exists(session, std::string("HOME")))
        p = env_get_string(session, std::string("HOME")) + p.substr(1);
    if (!p.empty() && p[0] == '/')
        return p;
    return env_get_string(session, std::string("KEST_PWD")) + "/" + p;
}

std::string kest_named_from_pwd(session_t* session, const std::string& name)
{
    // "~" and "~/..." are the run's user's home; "~x" the location check reads itself.
    const bool home = kest_names_home(name);
    // The empty name must leave here, since kest_to_abs would turn it into KEST_PWD plus "/".
    if (name.empty() || name[0] == '/' || (name[0] == '~' && !home))
        return name;
    return kest_to_abs(session, name);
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
            return kest_reject_location(session, "err_msg_dir_abs");
    } else if (location.empty() || (location[0] != '/' && !kest_names_home(location))) {
        return kest_reject_location(session, "err_msg_dir_abs");
    }

    std::string abs = path(kest_to_abs(session, location));

    if (env_get_string(session, std::string("download_only")) != "yes" && abs.size() <= 1 && !abs.empty() &&
        abs[0] == '/' && env_get_string(session, std::string("KEST_INSTALLATION_TO_ROOT_FORBIDDEN")) == "yes")
        return kest_reject_location(session, "err_msg_root_dir");

    // Tested on the expanded path, so a blank inside HOME or KEST_PWD rejects a location typed
    // without one.
    if (abs.find(' ') != std::string::npos) {
        if (platform == "Linux" || platform == "FreeBSD" ||
            env_get_string(session, std::string("KEST_PATH_SPACE_FORBIDDEN")) == "1")
            return kest_reject_location(session, "err_msg_dir_space");
    }

    if (!full)
        return abs;

    // The character test strips a copy, because abs is still needed whole for the later rules and
    // the result.
    std::string copy = abs;
    if (windows) {
        copy = replaceAllSubstrings(copy, "(", "");
        copy = replaceAllSubstrings(copy, ")", "");
        if (copy.size() >= 2 && copy[1] == ':')
            copy[1] = ' ';
    }
    // Underscores go before strtoletters, so one found afterwards came from that call:
    // "/opt/my_app-1" enters it as "optmyapp1".
    for (const char* c : {" ", "/", "-", "_"})
        copy = replaceAllSubstrings(copy, c, "");
    copy = strtoletters(copy, true);
    if (copy.find('_') != std::string::npos) {
        print_log("kest_is_fs_loc_valid: syntax check result: \"%s\"", copy.c_str());
        return kest_reject_location(session, "err_msg_bad_sym");
    }

    if (!is_valid_path_length(abs))
        return kest_reject_location(session, "err_msg_long_path");

    if (windows) {
        // Only a whole path component matches: "/aux/x" is refused, "/auxiliary" is not.
        static const std::regex reserved(R"(.*(\\|/)(con|prn|aux|nul|com\d|lpt\d)(\\|/|$).*)",
                                         std::regex::ECMAScript | std::regex::icase);
        if (std::regex_match(abs, reserved))
            return kest_reject_location(session, "err_msg_dir_name_reserved");
    }
    return abs;
}
