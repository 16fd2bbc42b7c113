// Fuzzes the key-value files of the installer data folder: "db/shared.db" (the clients of shared
// components) and "settings/cached_uninstaller.db" (the subfolder of a product's own uninstall
// program), from one input cut in two at its first NUL byte.
//
// Safety: a shared component's reference and release touch no other record and leave its own
// other clients as they were; the uninstall program found through the cached subfolder runs as
// one quoted word with its options and nothing else (commands are counted, not run:
// fuzz_inert_commands.h), and what the engine publishes of it is inert.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "coex.h"
#include "contents.h"
#include "env.h"
#include "inidb.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "../support/table_provider.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

// The entries of shared.db as the engine reads them, but for one key.
std::multimap<std::string, std::string> others(const std::string& dir, const std::string& key)
{
    std::multimap<std::string, std::string> entries = IniDb(dir, "shared.db", ":").entries();
    entries.erase(key);
    return entries;
}

void shared_component(session_t* session, const std::string& dir)
{
    Component component(session);
    component.m_abbr = "fz";
    component.m_version = "1";
    component.m_rpm_product_release = "2";
    component.m_shared = "client-of-fuzz";
    const std::string key = "fz.1.2";
    const std::vector<std::string> before_clients = splitString(IniDb(dir, "shared.db", ":").value(key), ";");
    const auto before = others(dir, key);
    component.clients();
    component.addRef();
    component.release();
    if (others(dir, key) != before)
        __builtin_trap();  // another record changed
    std::vector<std::string> kept = before_clients;
    kept.erase(std::remove(kept.begin(), kept.end(), component.m_shared), kept.end());
    if (splitString(IniDb(dir, "shared.db", ":").value(key), ";") != kept)
        __builtin_trap();  // our record lost or gained a client
}

void uninstall_program(session_t* session, const std::string& base)
{
    TableProvider provider("rpm");
    provider.m_session = session;
    session->providers.push_back(&provider);
    ContentsItem* item = provider.add("fz-1.rpm", "Fuzz", base + "/loc", "1");
    item->m_state = 2;
    item->m_selected = 1;
    item->m_uninstall = 3;
    item->m_run = "uninstall.sh";
    item->m_options = "--quiet";
    const std::string subdir = IniDb(base + "/settings", "cached_uninstaller.db", "=").value("fz-1.rpm");
    const long before = fuzzguard::started;
    coex_diag_act(session);
    session->providers.clear();
    const std::string program = base + "/loc" + subdir + "/uninstall.sh";
    // A command line with a NUL byte is not run at all.
    const bool runs = program.find('\0') == std::string::npos;
    if (fuzzguard::started != before + (runs ? 1 : 0) ||
        (runs && fuzzguard::last_command != shell_quote(program) + " --quiet"))
        __builtin_trap();  // not exactly the one program with its options
    // Inert: no "`", and no "$" that could begin a reference or a command ("${", "$(", one at the end).
    const std::string published = env_get_string(session, "KEST_COEX_SCRIPT");
    if (fuzzguard::could_expand(published))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    if (size > 16384)
        return 0;
    // A release that empties shared.db takes the folder with it: made again for every input.
    static const std::string& base = fuzzinput::folder_with({});
    fuzzinput::folder_with({"db", "settings"});
    const std::vector<std::string> parts = fuzzinput::split(data, size, 2);
    fuzzinput::write_file(base + "/db/shared.db", parts[0]);
    fuzzinput::write_file(base + "/settings/cached_uninstaller.db", parts[1]);

    session_t session;
    env_init(&session);
    // Neither Linux nor another known platform: the data folder is TEMP_FOLDER, the target's own.
    env_set_string(&session, "KEST_PLATFORM", "Fuzz");
    env_set_string(&session, "TEMP_FOLDER", base);
    env_set_string(&session, "silent", "1");
    shared_component(&session, base + "/db");
    uninstall_program(&session, base);
    return 0;
}
