// jsonfile: JSON files over RapidJSON. See jsonfile.h for the contract.
#include "jsonfile.h"

#include <cstdio>

#include "fileops.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

bool autoEncodedParseJSON(const std::string& path, rapidjson::Document& document) {
    unique_file file(std::fopen(path.c_str(), "rb"));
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
    // UTFType holds 0 to 7 (no negative values): only those above the last encoding are refused.
    if (type > rapidjson::kUTF32BE) return false;
    // A new file: what stood at the name (a link, a file with other names) is never written to.
    unique_fd fd = create_new_file(path, 0666, existing_entry::replace_file_or_link);
    if (!fd.ok()) return false;
    unique_file file(fdopen(fd.get(), "wb"));
    if (!file) return false;
    fd.release();
    FILE* raw_file = file.get();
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
