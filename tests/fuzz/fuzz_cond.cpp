// Fuzzes the condition parser and evaluator with arbitrary condition lines.
//
// Inputs that could make the expansion run a command ("$(" now or after references are replaced)
// and inputs with file-test flags (each runs a shell) are passed over: the target exercises the
// tokenizer, the state machine, the operand comparisons and regular expressions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cond.h"
#include "log.h"
#include "session.h"
#include "strutil.h"

namespace {

// The text after repeated removal of ${...} references, the way the expansion replaces absent
// properties by the empty text.
bool may_run_command(std::string text)
{
    for (int pass = 0; pass < 64; ++pass) {
        if (text.find("$(") != std::string::npos)
            return true;
        std::string before = text;
        size_t pos = 0;
        while ((pos = text.find("${", pos)) != std::string::npos) {
            size_t end = text.find('}', pos + 2);
            if (end == std::string::npos)
                return false;  // the expansion gives the input back unchanged
            text.erase(pos, end - pos + 1);
        }
        if (text == before)
            return false;
    }
    return true;
}

bool has_file_flag(const std::string& text)
{
    for (const std::string& token : splitString(text, " ", false)) {
        if (get_operation(token) == COND_OP_FILE)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static session_t* session = [] {
        log_disable();
        return new session_t();
    }();
    if (size > 4096)
        return 0;
    std::string condition(reinterpret_cast<const char*>(data), size);
    if (may_run_command(condition) || has_file_flag(condition))
        return 0;
    int result = cond_is_true(condition, session, false);
    if (result < -1 || result > 1)
        __builtin_trap();
    return 0;
}
