// Fuzzes the read-back of a shell plug-in's environment dump (NAME=VALUE\0 entries).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "env.h"
#include "log.h"
#include "session.h"
#include "shellplugin.h"

namespace {

void remove_dump();

// The dump file of this run, removed when the fuzzer exits.
std::string dump_path()
{
    static std::string path = [] {
        char tmpl[] = "/tmp/fuzz_envlist.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        return std::string(tmpl);
    }();
    // Registered after the path is made, so the path outlives the clean-up at exit.
    static const bool registered = atexit(remove_dump) == 0;
    (void)registered;
    return path;
}

void remove_dump()
{
    unlink(dump_path().c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static session_t* session = [] {
        auto* s = new session_t();
        s->layer = nullptr;
        env_init(s);
        return s;
    }();
    FILE* f = fopen(dump_path().c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    std::map<std::string, std::string> vars{{"A", "1"}, {"KEST_SHELLEXEC_RETURN_CODE", "0"}};
    _shellexec_parse_envlist(session, &vars, dump_path());
    env_free(&session->env);
    return 0;
}
