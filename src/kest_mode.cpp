// kest_mode: run mode and front-end queries (see kest_mode.h).
#include "kest_mode.h"

#include <string>

#include "env.h"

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
