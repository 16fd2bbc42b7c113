// Fuzzes the gzip inflater over arbitrary files that begin like a gzip member: igzip (with its
// fall-back to zlib) and zlib alone. Whatever zlib alone inflates, the igzip path must inflate to
// the same bytes. The output of one input is capped, as a compression bomb would never end.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fileops.h"
#include "fuzz_input_file.h"
#include "gzip_inflate.h"

namespace {

constexpr std::size_t kOutputCap = 32 << 20;

struct Result {
    bool complete = false;  // the stream ended without a failure
    std::string bytes;
};

Result inflate(const std::string& path, GzipEngine first)
{
    Result result;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return result;
    GzipInflater inflater(fd.get(), 0, first);
    const void* data = nullptr;
    ssize_t n = 0;
    while (result.bytes.size() < kOutputCap && (n = inflater.read(&data)) > 0)
        result.bytes.append(static_cast<const char*>(data), std::size_t(n));
    result.complete = n == 0;
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!GzipInflater::starts_member(data, size))
        return 0;
    const std::string path = fuzzinput::write(data, size);
    if (path.empty())
        return 0;
    const Result zlib = inflate(path, GzipEngine::Zlib);
    const Result igzip = inflate(path, GzipEngine::Igzip);
    if (zlib.complete && zlib.bytes.size() < kOutputCap && (!igzip.complete || igzip.bytes != zlib.bytes))
        std::abort();
    return 0;
}
