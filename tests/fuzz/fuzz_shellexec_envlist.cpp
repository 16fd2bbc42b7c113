// Fuzzes the read-back of a shell plug-in's environment dump (NAME=VALUE\0 entries).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "env.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "shellplugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and kept for the whole run: env_init happens only on the first input, while
    // env_free below follows each parse.
    static session_t* session = [] {
        auto* s = new session_t();
        s->layer = nullptr;
        env_init(s);
        return s;
    }();
    const std::string path = fuzzinput::write(data, size);
    if (path.empty())
        return 0;
    // Two names exist before the parse, so a dump can repeat them as well as add new ones.
    std::map<std::string, std::string> vars{{"A", "1"}, {"KEST_SHELLEXEC_RETURN_CODE", "0"}};
    _shellexec_parse_envlist(session, &vars, path);
    env_free(&session->env);
    return 0;
}
