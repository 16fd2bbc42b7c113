// A native plug-in for the tests: calls back into the engine through its exported functions.
#include <stdexcept>
#include <string>

#include "env.h"

struct session_t;

extern "C" int probe_set(session_t* session)
{
    env_set_string(session, "PROBE_RAN", env_get_string(session, "PROBE_IN") + "!");
    return 7;
}

extern "C" int probe_throw_invalid(session_t*)
{
    throw std::invalid_argument("bad thing");
}

extern "C" int probe_throw_other(session_t*)
{
    throw 42;
}
