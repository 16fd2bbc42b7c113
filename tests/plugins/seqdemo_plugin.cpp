// The native plug-in of the sequence demo package: reports what it sees from inside its layer.
#include <string>

#include "env.h"

struct session_t;

extern "C" int seqdemo_native(session_t* session)
{
    env_set_string(session, "NATIVE_SAW",
                   env_get_string(session, "layer_only_text") + " / " + env_get_string(session, "DEMO_NAME"));
    return 3;
}
