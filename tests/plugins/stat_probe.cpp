// A usage-statistics plug-in for the tests: leaves a mark where STAT_PROBE_MARKER points.
#include <cstdio>
#include <cstdlib>

struct session_t;

extern "C" int send_user_stat(session_t*)
{
    const char* marker = getenv("STAT_PROBE_MARKER");
    if (!marker)
        return -1;
    FILE* f = fopen(marker, "w");
    if (!f)
        return -1;
    fputs("loaded\n", f);
    fclose(f);
    return 0;
}
