// Fuzzes the string tables over a store made for each input: "strings.ini", two table documents
// (the first may include the second) and the maintenance table beside the package, as four parts
// of the input separated by NUL bytes. Reading, binding to a language and the maintenance table's
// sections all run; conditions and expansions run no command (fuzz_inert_commands.h).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "string_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    const std::string& base = fuzzinput::folder_with({"pkg", "pkg/kest"});
    const std::vector<std::string> parts = fuzzinput::split(data, size, 4);

    cabwriter::StoreBuilder store;
    store.add("_internal_", "strings.ini", parts[0]);
    store.add("_internal_", "t1.xml", parts[1]);
    store.add("_internal_;more", "t2.xml", parts[2]);
    fuzzinput::write_file(base + "/install.cab", store.build());
    fuzzinput::write_file(base + "/pkg/kest/maintenance_string_table.xml", parts[3]);

    session_t session;
    env_init(&session);
    env_set_string(&session, "PACKAGE_DIR", base + "/pkg");
    env_set_string(&session, "KEST_MODE", parts[0].size() % 2 ? "install" : "uninstall");
    env_set_string(&session, "LANG", parts[1].size() % 2 ? "de_DE" : "default");
    if (store_read_header(&session, &session.cab, (base + "/install.cab").c_str()) == 0) {
        string_table_init(&session);
        string_table_bind(&session);
        read_external_string_table(&session);
        string_table_free(&session);
    }
    store_close(&session.cab);
    return 0;
}
