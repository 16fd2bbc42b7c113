// jsonfile: JSON files over RapidJSON. See jsonfile.h for the contract.
#include "jsonfile.h"

#include <cstdio>
#include <memory>

#include <rapidjson/encodedstream.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

bool autoEncodedParseJSON(const std::string& path, rapidjson::Document& document) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    char buffer[256];
    rapidjson::FileReadStream raw(file.get(), buffer, sizeof buffer);
    rapidjson::AutoUTFInputStream<unsigned, rapidjson::FileReadStream> input(raw);
    // Iterative parsing: a deeply nested file cannot exhaust the stack.
    document.ParseStream<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag,
                         rapidjson::AutoUTF<unsigned>>(input);
    return !document.HasParseError();
}

bool WriteJSONFile(const std::string& path, rapidjson::UTFType type, bool putBOM,
                   const rapidjson::Document& document) {
    if (type < rapidjson::kUTF8 || type > rapidjson::kUTF32BE) return false;
    FILE* raw_file = std::fopen(path.c_str(), "wb");
    if (!raw_file) return false;
    FilePtr file(raw_file);
    char buffer[4096];
    rapidjson::FileWriteStream raw(raw_file, buffer, sizeof buffer);
    using Output = rapidjson::AutoUTFOutputStream<unsigned, rapidjson::FileWriteStream>;
    Output output(raw, type, putBOM);
    rapidjson::Writer<Output, rapidjson::UTF8<>, rapidjson::AutoUTF<unsigned>> writer(output);
    const bool written = document.Accept(writer);
    output.Flush();
    // A short write (a full disk) must not be reported as success.
    const bool stream_ok = std::ferror(raw_file) == 0;
    return std::fclose(file.release()) == 0 && written && stream_ok;
}
