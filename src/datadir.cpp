// datadir: the installer data directory (see datadir.h).
#include "datadir.h"

#include "config.h"
#include "env.h"
#include "log.h"
#include "process.h"

std::string base_user_dir(session_t* session)
{
    std::string platform = env_get_string(session, std::string("KEST_PLATFORM"));
    std::string result;
    // On these platforms only the user matters: root gets one fixed directory, anyone else one per
    // host below HOME, so hosts that share a home directory keep their data apart.
    if (platform == "Linux" || platform == "Mac" || platform == "FreeBSD") {
        if (user_is_root())
            result = "/opt/morva/.kest";
        else
            result = env_get_string(session, std::string("HOME")) + "/morva/.kest" + "/" + get_hostname();
    } else if (platform == "Windows") {
        result = "C:\\Program Files (x86)\\Morva\\kest";
    } else {
        // Any other KEST_PLATFORM value, an empty one included, ends here.
        result = env_get_string(session, std::string("TEMP_FOLDER"));
    }
    print_log("base_user_dir: result is %s", result.c_str());
    return result;
}
