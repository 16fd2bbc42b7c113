// Fuzzes the restoring of dump text (as the debug wizard hands it over in KEST_ENV_DUMP) and the
// expansion of every restored name and value. Expansion runs with command execution off, so no
// input ever starts a process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env.h"
#include "log.h"
#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    std::string text(reinterpret_cast<const char*>(data), size);
    session_t session;
    env_init(&session);
    // No tmp_dir: the root property file would be "/morva.kest.root.env_file"; point it at a
    // directory that holds none so that only the text below is read.
    env_set_string(&session, "tmp_dir", "/nonexistent-fuzz-dir");
    env_set_string(&session, "KEST_ENV_DUMP", text);
    env_restore(&session);
    std::string dump = env_dump(&session, 1);
    for (const auto& entry : session.env) {
        expand_operand(&session, entry.first, false);
        expand_operand(&session, entry.second.value, false);
        expand_operand_if_exist(&session, entry.second.value);
    }
    expand_operand(&session, text, false);
    env_replace_tags(text);
    return 0;
}
