// Fuzzes the framing check of files that carry their own signature. Read from a descriptor or from
// memory it reaches the same verdict; what it accepts begins as a signed message does; and an
// accepted armored file with text added before or after it is refused.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileops.h"
#include "pgpframe.h"

namespace {

bool begins_with(const std::string& text, const char* head)
{
    return text.compare(0, std::char_traits<char>::length(head), head) == 0;
}

bool accepted(const std::string& data)
{
    std::string why;
    return pgpframe_one_signed_message(data, why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string why_memory;
    const bool in_memory = pgpframe_one_signed_message(input, why_memory);
    if (in_memory != why_memory.empty())
        __builtin_trap();

    unique_fd fd(memfd_create("pgpframe", MFD_CLOEXEC));
    if (fd.ok() && fd_write_all(fd.get(), input.data(), input.size()) == input.size() &&
        lseek(fd.get(), 0, SEEK_SET) == 0) {
        std::string why_file;
        if (pgpframe_one_signed_message(fd.get(), why_file) != in_memory || why_file != why_memory)
            __builtin_trap();
    }
    if (!in_memory)
        return 0;

    const bool binary = size > 0 && (data[0] & 0x80);
    const bool armored = begins_with(input, "-----BEGIN PGP SIGNED MESSAGE-----") ||
                         begins_with(input, "-----BEGIN PGP MESSAGE-----");
    if (!binary && !armored)
        __builtin_trap();
    if (armored && (accepted(input + "\nx\n") || accepted("x\n" + input)))
        __builtin_trap();
    return 0;
}
