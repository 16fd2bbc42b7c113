// Fuzzes the "pkg" kind's reading of pkgutil: the package list, a package's information and its
// file list come from the input (cut in three at its first two NUL bytes) through a stand-in
// pkgutil, and the packages go through the coexistence analysis and its dialog lists.
//
// Safety: no command but pkgutil starts (fuzz_inert_commands.h counts them), and the properties
// made of the packages' names, versions and locations are inert: expanded, alone or joined to
// more text, they reach no property (fuzz_listing.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contents.h"
#include "env.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "fuzz_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    static const std::string& base = fuzzinput::folder_with({"db"});
    if (size > 16384 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);
    const std::string tool = shell_quote(base + "/pkgutil");
    fuzzguard::tool = [&](const std::string& command, std::string& output) {
        if (!fuzzlisting::starts_with(command, tool + " "))
            return false;
        const std::string arguments = command.substr(tool.size() + 1);
        output = fuzzlisting::starts_with(arguments, "--packages")   ? parts[0]
                 : fuzzlisting::starts_with(arguments, "--pkg-info") ? parts[1]
                                                                     : parts[2];
        return true;
    };

    session_t session;
    env_init(&session);
    env_set_string(&session, "KEST_PKGUTIL_PATH", base + "/pkgutil");
    env_set_string(&session, "NONRPM_DB_DIR", base + "/db");
    env_set_string(&session, "COEX_SHOW_INSTALLDIR", "yes");
    env_set_string(&session, "SECRET", fuzzguard::secret);
    if (fuzzlisting::read_rules(&session) && ContentsProvider::create(&session, "pkg"))
        fuzzlisting::analyse(&session);
    fuzzlisting::release(&session);
    return 0;
}
