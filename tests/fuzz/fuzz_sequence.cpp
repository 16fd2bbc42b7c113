// Fuzzes choosing and building sequence documents: "sequence.ini", a sequence document and a layer
// document from one input (separated by NUL bytes), packed into stores and built as the wizard
// would build them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/cabwriter.h"
#include "env.h"
#include "log.h"
#include "sequence.h"
#include "session.h"

namespace {

void write(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The folder of this run (a mkdtemp name, no quotes in it), removed when the fuzzer exits.
std::string& work_folder()
{
    static std::string folder;
    return folder;
}

void remove_work_folder()
{
    if (!work_folder().empty() && std::system(("rm -rf '" + work_folder() + "'").c_str()) != 0)
        return;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = [] {
        std::string tmpl = "/tmp/fuzz_sequence.XXXXXX";
        if (!mkdtemp(&tmpl[0]))
            std::abort();
        mkdir((tmpl + "/tmp").c_str(), 0700);
        work_folder() = tmpl;
        atexit(remove_work_folder);
        return tmpl;
    }();
    std::vector<std::string> parts(3);
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            parts[part].push_back(static_cast<char>(data[i]));
    }

    cabwriter::StoreBuilder main_store;
    main_store.add("_internal_", "sequence.ini", parts[0]);
    main_store.add("_internal_", "seq.xml", parts[1]);
    main_store.add("_internal_", "step.xml", parts[1]);
    write(base + "/install.cab", main_store.build());
    cabwriter::StoreBuilder layer_store;
    layer_store.add("_internal_", "lay.xml", parts[2]);
    layer_store.add("_internal_", ".xml", parts[2]);
    layer_store.add("_internal_", "sub/file.txt", "x");
    write(base + "/lay.cab", layer_store.build());

    session_t session;
    env_init(&session);
    env_set_string(&session, "CONFIG_DIR", base);
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "LANG", "de");
    env_set_string(&session, "ADDITIONAL_LOCALES", "de;fr");
    env_set_string(&session, "LOCALES_MAPPING", "de:fr;x");
    if (store_read_header(&session, &session.cab, (base + "/install.cab").c_str()) != 0)
        return 0;
    init_sequence(&session);
    if (session.sequences.items.empty())
        get_sequence_file(&session, "seq.xml");
    if (!session.sequences.items.empty()) {
        session.current_sequence = 0;
        sequence_execute_container(&session, &session.sequences.items[0]);
        engine_state_t state;
        set_step_props(&session, &state);
        sequence_fwd(&session, &state);
    }
    sequence_free_documents(&session);
    return 0;
}
