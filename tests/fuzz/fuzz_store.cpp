// Fuzzes the package store reader: table parsing, lookups and content reads of arbitrary files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store.h"

namespace {

const std::string& input_path()
{
    static const std::string path = "/tmp/fuzz_store." + std::to_string(getpid()) + ".cab";
    return path;
}

// The input file of this run goes when the fuzzer exits.
void remove_input()
{
    unlink(input_path().c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The path exists before the clean-up is registered, so it outlives the clean-up at exit.
    static const std::string path = [] {
        std::string made = input_path();
        atexit(remove_input);
        return made;
    }();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    cab_t cab;
    if (store_read_header(nullptr, &cab, path.c_str()) == 0) {
        for (int i = 0; i <= cab.count && i < static_cast<int>(cab.items.size()); ++i) {
            const entry_t& e = cab.items[i];
            if (!e.name) continue;
            const char* container = e.components ? e.components : "";
            store_file_exists(&cab, container, e.name);
            std::string content;
            store_file_get_content(&cab, container, e.name, content, nullptr);
            char* buffer = nullptr;
            int length = 0;
            if (store_file_get_content(&cab, "", e.name, &buffer, &length, nullptr) >= 0)
                std::free(buffer);
            store_is_safe_name(e.name);
        }
    }
    return 0;
}
