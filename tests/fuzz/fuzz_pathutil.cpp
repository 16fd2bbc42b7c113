// Feeds arbitrary bytes to the path normaliser, the URL helpers, the word wrapper and the shell
// quoting. Besides memory faults it checks that a quoted value reads back as itself under the
// shell's single-quote rules.
#include "log.h"
#include "pathutil.h"
#include "process.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads one word made only of '...' runs and \' escapes, as the shell does.
bool unquote(const std::string& word, std::string& out)
{
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] == '\'') {
            size_t end = word.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            out.append(word, i + 1, end - i - 1);
            i = end + 1;
        } else if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
            out += '\'';
            i += 2;
        } else {
            return false;  // anything unquoted would be interpreted by the shell
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    std::string text(reinterpret_cast<const char*>(data), size);

    std::string normal = path(text);
    (void)path(normal);
    (void)decode_url(text);
    (void)parse_base_url(text, "/base", true);

    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '|') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    (void)build_url(parts);

    int width = size ? static_cast<int>(data[0]) - 20 : 10;
    (void)wrap_text(text, width);

    std::string back;
    if (!unquote(shell_quote(text), back) || back != text)
        abort();
    return 0;
}
