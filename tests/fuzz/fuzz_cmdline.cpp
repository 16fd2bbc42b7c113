// Fuzzes the command-line parser: the input split at NUL bytes is the argument vector after the
// program name. Option values are expanded against the main session, so every command they name
// is made inert (fuzz_inert_commands.h). The parser's messages go to standard output, which is
// sent to /dev/null.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "log.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        log_disable();
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;

    std::vector<std::string> args{"install"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    session_t session;
    session_t cmdline;
    env_init(&session);
    env_init(&cmdline);
    parse_command_line(&session, static_cast<int>(args.size()), argv.data(), &cmdline);
    for (const std::string& arg : args) {
        match_cmdline_shortcut(arg);
        check_env_name(arg);
    }
    return 0;
}
