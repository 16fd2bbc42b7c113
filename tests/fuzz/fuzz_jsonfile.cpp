// Fuzzes the encoding-detecting JSON file reader and writes the parsed document back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input_file.h"
#include "jsonfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzinput::write(data, size);
    if (path.empty()) return 0;
    rapidjson::Document doc;
    if (autoEncodedParseJSON(path, doc)) {
        const auto type = static_cast<rapidjson::UTFType>(size % 5);
        WriteJSONFile(path + ".out", type, size % 2 == 0, doc);
    }
    return 0;
}
