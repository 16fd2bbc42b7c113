// Fuzzes the path-text helpers and the octal permission reader of the file-system layer with
// arbitrary bytes, checking the relations their callers rely on.
#include "fileops.h"
#include "fsinfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string c_text(text.c_str());  // up to the first NUL, as a C caller would pass it

    int mode = oct_string2dec(c_text.c_str());
    if (mode < 0)
        std::abort();

    std::string dir = get_dirname(text);
    std::string base = get_basename(text);
    if (text.compare(0, dir.size(), dir) != 0)
        std::abort();
    if (base.size() > text.size() || text.compare(text.size() - base.size(), base.size(), base) != 0)
        std::abort();
    std::string ext = getExtension(text);
    std::string cut = cutExtension(text);
    if (!ext.empty() && cut + "." + ext != text)
        std::abort();
    if (escape_path(text).size() < text.size())
        std::abort();
    is_valid_path_length(text);
    path_is_relative(text);
    return 0;
}
