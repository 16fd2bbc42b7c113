// Fuzzes the reading of silent configuration files, and checks that what a run reads after a load
// survives a save and a second load unchanged. Computed names (KEST_MEDIA and the names that read
// as KEST_MEDIA_<id>_<state>) may be stored by a load, but always read back computed from the
// product model (empty here), never as the stored text. Nothing here runs a command.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "env.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "silent.h"
#include "strutil.h"

namespace {

// Names the save leaves out (hidden names among them), or that carry the run's own state.
bool bookkeeping(const std::string& name)
{
    return (!name.empty() && name[0] == '#') || name.find("__HIDE__") != std::string::npos || name == "silent" || name == "duplicate" ||
           name == "KEST_INSTALL_DIR" || name == "KEST_MODE" || name == "__SILENT_INSTALL_PARAMS" ||
           name == "COMPONENTS" || name == "NOT_SELECTED_COMPONENTS" || name == "KEST_SUITE_FAMILY_INSTALLED_NUM";
}

bool computed(const std::string& name)
{
    return name == "KEST_MEDIA" || strtoletters(name).compare(0, 11, "KEST_MEDIA_") == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    const std::string& dir = fuzzinput::folder_with({});
    const std::string input = dir + "/input.cfg";
    const std::string output = dir + "/output.cfg";
    if (!fuzzinput::write_to(input, data, size))
        abort();

    session_t first;
    env_init(&first);
    env_set_string(&first, "KEST_MODE", "install");
    env_set_string(&first, "silent", input);
    if (load_silent_config(&first, false) != 0 || env_exists(&first, "KEST_SKIP_SAVE_SILENT_CONFIG"))
        return 0;

    std::string params;
    for (const auto& entry : first.env)
        if (!bookkeeping(entry.first) && entry.first.find(':') == std::string::npos)
            params += entry.first + ":";
    env_set_string(&first, "__SILENT_INSTALL_PARAMS", params);
    env_set_string(&first, "duplicate", output);
    if (save_silent_config(&first) != 0)
        abort();

    session_t second;
    env_init(&second);
    env_set_string(&second, "KEST_MODE", "install");
    env_set_string(&second, "silent", output);
    if (load_silent_config(&second, false) != 0)
        abort();
    for (const auto& entry : first.env) {
        if (bookkeeping(entry.first) || entry.first.find(':') != std::string::npos)
            continue;
        const std::string value = env_get_string(&first, entry.first);
        if (computed(entry.first) && !value.empty())
            abort();
        if (!value.empty() && env_get_string(&second, entry.first) != value)
            abort();
    }
    return 0;
}
