// Fuzzes loading the licence agreement: the input is the agreement file. Its text is shown through
// expansions of ${eula_text}, so it must come in as data: those expansions start no command
// (fuzz_inert_commands.h counts them) and reach no property, and the text is the file's lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "env.h"
#include "fsinfo.h"
#include "license.h"
#include "log.h"
#include "session.h"
#include "strutil.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static session_t* session = fuzzguard::session_with_secret();
    if (size > 65536 || fuzzguard::holds_secret(data, size))
        return 0;
    const std::string file = fuzzinput::write(data, size);
    if (file.empty())
        return 0;
    env_set_string(session, "EULA_FILE", file);
    const int loaded = kest_load_license(session);
    const std::string text = env_get_string(session, "eula_text");
    std::string lines;
    for (const std::string& line : readContentOfTextFile(file))
        lines += line + "\n";
    // An agreement of nothing but blanks is refused, and leaves no text.
    const bool blank = string_is_empty(lines);
    if (loaded != (blank ? -1 : 0) || text != env_inert_text(blank ? std::string() : lines, "licence"))
        __builtin_trap();
    const long before = fuzzguard::started;
    for (const char* shown : {"${eula_text}", "${eula_text}{SECRET}(x)", "&lt;b&gt;${eula_text}&lt;/b&gt;"}) {
        const std::string once = expand_operand(session, std::string(shown), true);
        if (expand_operand(session, once, true).find(fuzzguard::secret) != std::string::npos)
            __builtin_trap();  // reached a property the file did not name
    }
    if (fuzzguard::started != before)
        __builtin_trap();  // a command ran
    return 0;
}
