// kest_mode: run mode and front-end queries (see kest_mode.h).
#include "kest_mode.h"

#include <string>

#include "env.h"

// Answers mode questions by comparing session properties with exact, case-sensitive strings. An
// unrecognised KEST_MODE, such as "Repair", therefore counts as an install, and
// is_uninstall_repair_mode inherits that because it asks get_kest_mode instead of reading the
// property itself.
int get_kest_mode(session_t* session)
{
    std::string mode = env_get_string(session, std::string("KEST_MODE"));
    if (mode == "uninstall")
        return KEST_MODE_UNINSTALL;
    if (mode == "modify")
        return KEST_MODE_MODIFY;
    if (mode == "repair")
        return KEST_MODE_REPAIR;
    return KEST_MODE_INSTALL;
}

bool is_uninstall_repair_mode(session_t* session)
{
    int mode = get_kest_mode(session);
    return mode == KEST_MODE_UNINSTALL || mode == KEST_MODE_REPAIR;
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
