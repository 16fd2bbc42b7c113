// Fuzzes the "pkg" kind's reading of pkgutil: the package list, a package's information and its
// file list come from the input (cut in three at its first two NUL bytes) through a stand-in
// pkgutil, and the packages go through the coexistence analysis and its dialog lists.
//
// Safety: no command but pkgutil starts (fuzz_inert_commands.h counts them), and the properties
// made of the packages' names, versions and locations are inert: expanded, alone or joined to
// more text, they reach no property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "coex.h"
#include "contents.h"
#include "env.h"
#include "log.h"
#include "process.h"
#include "session.h"
#include "store.h"
#include "xml.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

namespace {

const char kRules[] = R"(<coex><filter rpm_name="." version_condition="${COEX_VERSION} != x">
  <action show="yes" uninstall="required" side_by_side="1" installdir="FUZZ_DIR"/></filter></coex>)";

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    static const std::string& base = fuzzinput::folder_with({"db"});
    static const std::string store = [] {
        cabwriter::StoreBuilder builder;
        builder.add("_internal_", "coex.xml", kRules);
        fuzzinput::write_file(base + "/install.cab", builder.build());
        return base + "/install.cab";
    }();
    if (size > 16384 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);
    const std::string tool = shell_quote(base + "/pkgutil");
    fuzzguard::tool = [&](const std::string& command, std::string& output) {
        if (!starts_with(command, tool + " "))
            return false;
        const std::string arguments = command.substr(tool.size() + 1);
        output = starts_with(arguments, "--packages") ? parts[0] : starts_with(arguments, "--pkg-info") ? parts[1]
                                                                                                          : parts[2];
        return true;
    };

    session_t session;
    env_init(&session);
    env_set_string(&session, "KEST_PKGUTIL_PATH", base + "/pkgutil");
    env_set_string(&session, "NONRPM_DB_DIR", base + "/db");
    env_set_string(&session, "COEX_SHOW_INSTALLDIR", "yes");
    env_set_string(&session, "SECRET", fuzzguard::secret);
    const long before = fuzzguard::started;
    if (store_read_header(&session, &session.cab, store.c_str()) == 0 && coex_read_config(&session) == 0) {
        ContentsProvider* provider = ContentsProvider::create(&session, "pkg");
        if (provider) {
            coex_diag_init(&session);
            for (ContentsItem* item : *provider->contents())
                provider->getItemContent(item);
        }
        for (const char* name : {"SXS_PEER_DIR", "FUZZ_DIR", "COEX_VERSION", "COEX_LIST_REQ", "COEX_LIST_REQ_RAW"}) {
            const std::string value = env_get_string(&session, name);
            for (const std::string& probe : {value, value + "{SECRET}", value + "(x)"})
                if (expand_operand(&session, probe, true).find(fuzzguard::secret) != std::string::npos)
                    __builtin_trap();  // reached a property it did not name
        }
        if (fuzzguard::started != before)
            __builtin_trap();  // a command ran
    }
    fuzzguard::tool = nullptr;
    contents_release_providers(&session);
    if (session.coex.nodes)
        xml_free_doc(&session.coex);
    store_close(&session.cab);
    return 0;
}
