// Feeds arbitrary bytes to the path normaliser (with its ".." kept and folded), the URL helpers,
// the word wrapper and the shell quoting. Besides memory faults it checks that a quoted value reads
// back as itself under the shell's single-quote rules, and that folding a name kept as given gives
// what the normaliser gives at once.
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "fuzz_shell_word.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    std::string text(reinterpret_cast<const char*>(data), size);

    std::string normal = path(text);
    (void)path(normal);
    // The name as given, its ".." kept: folding it afterwards gives what folding gave at once.
    if (path(path_as_named(text)) != normal)
        abort();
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
    if (!fuzzshell::unquote(shell_quote(text), back) || back != text)
        abort();
    return 0;
}
