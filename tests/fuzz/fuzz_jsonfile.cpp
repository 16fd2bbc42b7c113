// Fuzzes the encoding-detecting JSON file reader and writes the parsed document back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jsonfile.h"

namespace {

const std::string& input_path()
{
    static const std::string path = "/tmp/fuzz_jsonfile." + std::to_string(getpid());
    return path;
}

// The input and output files of this run go when the fuzzer exits.
void remove_files()
{
    unlink(input_path().c_str());
    unlink((input_path() + ".out").c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The path exists before the clean-up is registered, so it outlives the clean-up at exit.
    static const std::string path = [] {
        std::string made = input_path();
        atexit(remove_files);
        return made;
    }();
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
