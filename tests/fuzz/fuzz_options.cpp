// Fuzzes the main program's option post-processing and its answer files: the command line
// (parsed as the program parses it and copied into the main session), the silent configuration
// file it names (loaded and checked), the answer file of "-d" and the component-upgrade record
// written at the run's end (main/options.cpp, main/run.cpp). Each input is a byte of options, the
// silent file, a NUL byte and further arguments, one a line. Option bits: 0 "--silent" with the
// silent file, 1 "-d" with an answer file, 2 the package's check.awk present, 3-4 the mode before
// the silent file (install, uninstall, modify, none), 5 "--list_components" with a file, 6 an
// answer file already there that cannot be written.
//
// What must hold: the post-processing goes on, or ends with the code of the one reason it reports
// (and reports none when it goes on); the check of the silent file runs awk with the check script
// and the file (absolute) each as one quoted word, and nothing runs (fuzz_inert_commands.h); a
// written answer file loads again. Files stay in the target's folder:
// a change of the answer file or of the installer data folder to a place outside it is refused,
// so no input writes elsewhere (run it as an ordinary user all the same, as the README says).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline.h"
#include "env.h"
#include "log.h"
#include "main.h"
#include "process.h"
#include "session.h"
#include "silent.h"
#include "strutil.h"
#include "fuzz_inert_commands.h"
#include "fuzz_input_file.h"
#include "fuzz_shell_word.h"

namespace {
// The codes the post-processing reported since the input began.
std::vector<int> g_reported;
} // namespace

// The main program's reports of an early end; the program writes them to standard error and the log.
void main_report_exit(int code, const std::string&, bool)
{
    g_reported.push_back(code);
}
void remove_private_progress_file(main_state_t&) {}
void main_close_log(const main_state_t&, int) {}

namespace {

const char* const kModes[] = {"install", "uninstall", "modify", nullptr};

// Keeps the property on paths inside the target's folder (or empty).
void keep_inside(session_t* session, const char* name, const std::string& base)
{
    static std::string folder;
    folder = base + "/";
    session->env[name].on_change.handlers["fuzz"] = function_t<std::string>(
        [](const std::string&, const std::string& value, void*) {
            return value.empty() || value.compare(0, folder.size(), folder) == 0 ? 0 : 1;
        },
        nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string base = [] {
        log_disable();
        std::freopen("/dev/null", "w", stdout);
        return fuzzinput::folder_with({"config", "db", "tmp"});
    }();
    if (size < 1 || size > 16384)
        return 0;
    const unsigned options = data[0];
    const std::vector<std::string> parts = fuzzinput::split(data + 1, size - 1, 2);
    const std::string silent = base + "/silent.cfg", answers = base + "/answers.cfg", script = base + "/config/check.awk";
    fuzzinput::write_file(silent, parts[0]);
    unlink(answers.c_str());
    unlink(script.c_str());
    if (options & 4)
        fuzzinput::write_file(script, "{ next }\n");
    if (options & 64) {
        fuzzinput::write_file(answers, "");
        chmod(answers.c_str(), 0400);
    }

    std::vector<std::string> args{"install"};
    if (options & 1)
        args.insert(args.end(), {"--silent", silent});
    if (options & 2)
        args.insert(args.end(), {"-d", answers});
    if (options & 32)
        args.insert(args.end(), {"--list_components", base + "/list.txt"});
    for (const std::string& line : splitString(parts[1], "\n", false))
        args.push_back(line);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    session_t session, cmdline;
    env_init(&session);
    env_init(&cmdline);
    env_set_string(&session, "CONFIG_DIR", base + "/config");
    env_set_string(&session, "TEMP_FOLDER", base + "/tmp");
    env_set_string(&session, "KEST_CUSTOM_DB_DIR", base + "/db");
    keep_inside(&session, "KEST_CUSTOM_DB_DIR", base);
    keep_inside(&session, "duplicate", base);
    if (const char* mode = kModes[(options >> 3) & 3])
        env_set_string(&session, "KEST_MODE", mode);
    if (parse_command_line(&session, static_cast<int>(args.size()), argv.data(), &cmdline) != 0)
        return 0;  // the program shows its help
    for (const auto& entry : cmdline.env)
        env_set_string(&session, entry.first, entry.second.value);
    if (!env_exists(&session, "KEST_MODE"))
        env_set_string(&session, "KEST_MODE", "install");

    fuzzguard::last_command.clear();
    const long before = fuzzguard::started;
    g_reported.clear();
    const int result = postprocess_options(&session, &cmdline);
    // An early end says why, once, with its own code; a run that goes on reports nothing.
    if (result == -1 ? !g_reported.empty() : g_reported != std::vector<int>{result})
        __builtin_trap();
    if (fuzzguard::started != before) {
        // The silent file checked may have been named again since ("--list_components").
        const std::string& command = fuzzguard::last_command;
        const std::string start = "awk -f " + shell_quote(env_get_string(&session, "CONFIG_DIR") + "/check.awk") + " ";
        std::string file;
        if (fuzzguard::started != before + 1 || command.compare(0, start.size(), start) != 0 ||
            !fuzzshell::unquote(command.substr(start.size()), file) || file.empty() || file[0] != '/')
            __builtin_trap();  // not exactly the check of one silent file
    }
    if (result != -1)
        return 0;

    // The run's end: the answer file and the component-upgrade record.
    save_answer_files(&session);
    if ((options & 2) && access(answers.c_str(), F_OK) == 0 && !(options & 64)) {
        session_t again;
        env_init(&again);
        env_set_string(&again, "KEST_MODE", "install");
        env_set_string(&again, "silent", answers);
        if (load_silent_config(&again, false) != 0)
            __builtin_trap();  // the engine's own answer file does not load
    }
    return 0;
}
