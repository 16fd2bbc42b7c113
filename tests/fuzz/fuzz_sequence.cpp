// Fuzzes choosing and building sequence documents: "sequence.ini", a sequence document and a layer
// document from one input (separated by NUL bytes), packed into stores and built as the wizard
// would build them.
//
// Commands are made inert and processes cannot start (fuzz_inert_commands.h): conditions and
// texts of the documents are expanded, but nothing of them runs.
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
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = fuzzinput::folder_with({"tmp"});
    const std::vector<std::string> parts = fuzzinput::split(data, size, 3);

    cabwriter::StoreBuilder main_store;
    main_store.add("_internal_", "sequence.ini", parts[0]);
    main_store.add("_internal_", "seq.xml", parts[1]);
    main_store.add("_internal_", "step.xml", parts[1]);
    fuzzinput::write_file(base + "/install.cab", main_store.build());
    cabwriter::StoreBuilder layer_store;
    layer_store.add("_internal_", "lay.xml", parts[2]);
    layer_store.add("_internal_", ".xml", parts[2]);
    layer_store.add("_internal_", "sub/file.txt", "x");
    fuzzinput::write_file(base + "/lay.cab", layer_store.build());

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
    // Stores stay open until exit unless closed.
    for (seq_item_t& item : session.sequences.items)
        for (layer_t& layer : item.layers)
            store_close(&layer.store);
    store_close(&session.cab);
    return 0;
}
