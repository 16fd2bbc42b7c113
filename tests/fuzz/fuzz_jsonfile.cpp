// Fuzzes the encoding-detecting JSON file reader and writes the parsed document back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "jsonfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/fuzz_jsonfile." + std::to_string(getpid());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    rapidjson::Document doc;
    if (autoEncodedParseJSON(path, doc)) {
        const auto type = static_cast<rapidjson::UTFType>(size % 5);
        WriteJSONFile(path + ".out", type, size % 2 == 0, doc);
    }
    return 0;
}
