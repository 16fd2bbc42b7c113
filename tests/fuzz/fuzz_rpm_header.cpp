// Fuzzes the RPM file reader and the check of a whole package: header location, index entries and
// values of every type, the payload position, the %config file lists and the building blocks, over
// arbitrary files; the check over the file as it is and with its digests computed again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileops.h"
#include "fuzz_input_file.h"
#include "rpm_check.h"
#include "rpm_extract.h"
#include "rpm_reseal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzzinput::write(data, size);
    if (path.empty())
        return 0;
    // The tags the engine reads, and a few of the numeric ones.
    static const uint32_t tags[] = {1000, 1004, 1009, 1023, 1024, 1025, 1026, 1085, 1086, 1087, 1088,
                                    1098, 1124, 1125, 1126, 1151, 1152, 1153, 1154, 1028, 1030};
    for (uint32_t tag : tags) {
        int type = 0;
        int length = 0;
        std::free(rpm_get_field(path, tag, &type, &length));
    }
    // The check of a whole package: on the input as it is (its structure), and with its digests
    // computed again (what follows a digest that matches).
    std::string why;
    rpm_check_package_file(path, why);
    std::string resealed(reinterpret_cast<const char*>(data), size);
    if (rpmreseal::reseal(resealed)) {
        const std::string again = fuzzinput::write(reinterpret_cast<const uint8_t*>(resealed.data()), resealed.size());
        if (!again.empty() && rpm_check_package_file(again, why) == 0) {
            // A package that passes holds its main header where the reader finds it.
            unique_fd payload;
            if (rpm_open_payload(again, payload) != 0)
                std::abort();
        }
        fuzzinput::write(data, size);
    }
    std::string text;
    rpm_get_text(path, 1000, text);
    // The file lists a removal's %config check comes from: arrays of texts and numbers.
    std::vector<RpmConfigFile> configs;
    rpm_config_files(path, configs, text);
    compression_info info;
    get_compression_info(path, info);
    unique_fd fd;
    rpm_open_payload(path, fd);

    if (size >= 12) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file) {
            const int32_t offset = int32_t(uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | data[2] << 8 | data[3]);
            const uint32_t count = data[4] & 0x3f;
            std::free(extract_string(file, 8, offset, count));
            std::free(extract_int32(file, 8, offset));
            std::free(extract_char(file, 8, offset));
            std::fclose(file);
        }
    }
    return 0;
}
