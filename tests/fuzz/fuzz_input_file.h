// For fuzz targets whose code under test reads a file: each input is written to one private file
// of the process (made once with mkstemp), which goes, with its ".out" sibling, when the fuzzer exits.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzinput {

inline const std::string& path()
{
    static const std::string made = [] {
        char tmpl[] = "/tmp/fuzz_input.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        return std::string(fd >= 0 ? tmpl : "");
    }();
    return made;
}

inline void remove_files()
{
    if (path().empty())
        return;
    unlink(path().c_str());
    unlink((path() + ".out").c_str());
}

// Writes the input to the file and returns its path; "" when it cannot be written.
inline std::string write(const uint8_t* data, size_t size)
{
    // Registered after the path is made, so the path outlives the clean-up at exit.
    static const bool registered = !path().empty() && atexit(remove_files) == 0;
    (void)registered;
    FILE* out = path().empty() ? nullptr : std::fopen(path().c_str(), "wb");
    if (!out)
        return std::string();
    bool ok = std::fwrite(data, 1, size, out) == size;
    ok = std::fclose(out) == 0 && ok;
    return ok ? path() : std::string();
}

} // namespace fuzzinput
