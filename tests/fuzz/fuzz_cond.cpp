// Fuzzes the condition parser and evaluator with arbitrary condition lines: the tokenizer, the
// state machine, the operand comparisons, regular expressions, expansions and file tests.
//
// Commands are made inert and processes cannot start (fuzz_inert_commands.h): a $(command) of an
// operand reads "inert", a file test writes its script into the target's folder and starts no
// shell. Each input starts with a fresh session: what a file test leaves (its PWD) does not carry
// over to the next input, so a finding replays from its input alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cond.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    log_disable();
    static const std::string temp = fuzzinput::folder_with({"tmp"}) + "/tmp";
    if (size > 4096)
        return 0;
    session_t session;
    env_init(&session);
    env_set_string(&session, "TEMP_FOLDER", temp);
    std::string condition(reinterpret_cast<const char*>(data), size);
    int result = cond_is_true(condition, &session, false);
    if (result < -1 || result > 1)
        __builtin_trap();
    return 0;
}
