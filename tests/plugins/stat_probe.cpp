// A usage-statistics plug-in for the tests: leaves a mark where the property STAT_PROBE_MARKER
// points (the answer file names it: a root run keeps no variable of the caller's that it does not
// name).
#include <cstdio>
#include <string>

#include "env.h"

struct session_t;

extern "C" int send_user_stat(session_t* session)
{
    const std::string marker = env_get_string(session, "STAT_PROBE_MARKER");
    if (marker.empty())
        return -1;
    FILE* f = fopen(marker.c_str(), "w");
    if (!f)
        return -1;
    fputs("loaded\n", f);
    fclose(f);
    return 0;
}
