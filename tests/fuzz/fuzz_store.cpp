// Fuzzes the package store reader: table parsing, lookups and content reads of arbitrary files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input_file.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzinput::write(data, size);
    if (path.empty()) return 0;

    cab_t cab;
    if (store_read_header(nullptr, &cab, path.c_str()) == 0) {
        for (int i = 0; cab.items && i <= cab.count; ++i) {
            const entry_t& e = cab.items[i];
            if (!e.name) continue;
            // An entry without components is looked up under an empty container, so the calls
            // below get a string, not null.
            const char* container = e.components ? e.components : "";
            store_file_exists(&cab, container, e.name);
            std::string content;
            store_file_get_content(&cab, container, e.name, content, nullptr);
            char* buffer = nullptr;
            int length = 0;
            // Asks with an empty container even when the entry has components. The buffer is freed
            // here on a result of 0 or more; it starts null, which free accepts.
            if (store_file_get_content(&cab, "", e.name, &buffer, &length, nullptr) >= 0)
                std::free(buffer);
            store_is_safe_name(e.name);
        }
    }
    // Also reached when the header read failed, with whatever that read left in cab.
    store_close(&cab);
    return 0;
}
