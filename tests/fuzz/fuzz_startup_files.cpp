// Fuzzes the files the start-up reads: "product.ini" and "coex.xml" from the store, and the root
// property file that carries the properties into an elevated re-run, as three parts of the input
// separated by NUL bytes. Values that hold references are expanded where the readers expand them,
// with every command made inert (fuzz_inert_commands.h).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "coex.h"
#include "config.h"
#include "env.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "log.h"
#include "session.h"
#include "store.h"

namespace {

void write(const std::string& path, const std::string& data, mode_t mode)
{
    fuzzinput::write_file(path, data);
    chmod(path.c_str(), mode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    const std::string& base = fuzzinput::folder_with({});
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);

    cabwriter::StoreBuilder store;
    store.add("_internal_", "product.ini", parts[0]);
    store.add("_internal_", "coex.xml", parts[1]);
    write(base + "/install.cab", store.build(), 0600);
    // The root property file is read only when it is private to its owner, as env_save makes it.
    write(base + "/morva.kest.root.env_file", parts[2], 0600);

    session_t session;
    env_init(&session);
    if (store_read_header(&session, &session.cab, (base + "/install.cab").c_str()) == 0) {
        load_product_info(&session);
        coex_read_config(&session);
        xml_free_doc(&session.coex);
    }
    env_set_string(&session, "tmp_dir", base);
    env_restore(&session);
    env_dump(&session, 1);
    store_close(&session.cab);
    return 0;
}
