// cmdline: the engine's command line and its help text (see cmdline.h).
#include "cmdline.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "env.h"
#include "log.h"
#include "session.h"
#include "store.h"

// Turns the arguments into named entries of the `cmdline` session and prints the packaged help
// message. parse_command_line expands a one-letter shortcut, turns the dashes of the name into
// underscores, checks the form of the name and then looks it up in this null-terminated list. A
// badly formed name ends the parse with -1, while a name missing from the list is reported and
// skipped. The raw text reaches `session` only when the parse gets to its end. show_help is
// separate: it tries message files from the most specific name to the plainest through
// extract_help_msg.
const char* const cmdline_whitelist_params[] = {
    "lang",
    "download_dir",
    "user_mode",
    "ignore_signature",
    "ignore_cpu",
    "SHARED_INSTALL",
    "help",
    "version",
    "silent",
    "duplicate",
    "log_disable",
    "log_file",
    "tmp_dir",
    "download_url",
    "download_list",
    "TEMP_FOLDER",
    "__get_string__",
    "PRODUCT_ID",
    "RUN_MODE",
    "cli_mode",
    "gui_mode",
    "__dumpenv__",
    "KEST_MODE",
    "INSTALL_MODE",
    "ignore_marker_file",
    "CLUSTER_INSTALL_MACHINES_FILE",
    "CONTINUE_WITH_OPTIONAL_ERROR",
    "list_components",
    "install_dir",
    "components",
    "accept_eula",
    "offline_mode",
    nullptr,
};

// Each entry needs a ";" on both sides: the one before it anchors the search to a first letter,
// the one after it ends the name.
const std::string g_cmdline_shortcuts = ";silent;duplicate;lang;help;version;tmp-dir;";

// The match is exact and case-sensitive, so names must arrive with underscores ("tmp_dir", not
// "tmp-dir"). An empty name is refused here, since check_env_name lets it through.
bool is_in_white_list(const std::string& name)
{
    if (!name.empty()) {
        for (const char* const* entry = cmdline_whitelist_params; *entry; ++entry)
            if (name == *entry)
                return true;
    }
    printf("Incorrect command-line argument: %s \n", name.c_str());
    return false;
}

// Returns 0 for a letter or underscore followed by letters, digits, underscores or dashes, else
// -1. "a1" passes and "1a" fails; an empty name passes because the loop never runs.
int check_env_name(const std::string& name)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i < name.size(); ++i)
        if (!letter(name[i]) && (i == 0 || (!digit(name[i]) && name[i] != '-')))
            return -1;
    return 0;
}

// Only the character after the dash counts, and the first entry starting with it wins: "-s"
// searches for ";s", found at 0, and cuts positions 1 to 7 to give "--silent". A new entry sharing
// a first letter with an earlier one could not be reached. Empty when nothing matches.
std::string match_cmdline_shortcut(const std::string& arg)
{
    if (arg.size() < 2)
        return std::string();
    std::string needle = std::string(";") + arg[1];
    size_t found = g_cmdline_shortcuts.find(needle);
    if (found == std::string::npos)
        return std::string();
    size_t start = found + 1;
    size_t end = g_cmdline_shortcuts.find(';', start);
    if (end == std::string::npos)
        end = g_cmdline_shortcuts.size();
    return "--" + g_cmdline_shortcuts.substr(start, end - start);
}

namespace {

// Whether an argument that follows an option is itself an option (and not the option's value).
bool is_option(const std::string& next)
{
    if (next.size() < 2 || next[0] != '-')
        return false;
    // An unknown short form such as "-5" is no option, so it can still be a value.
    if (!match_cmdline_shortcut(next).empty())
        return true;
    return next.size() >= 3 && next[1] == '-';
}

// The name part with every "-" before the first "=" turned into "_".
std::string convert_dashes(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // Dashes in the value must survive: "tmp-dir=/a-b" becomes "tmp_dir=/a-b".
        if (c == '=')
            break;
        if (c == '-')
            c = '_';
    }
    return out;
}

} // namespace

// Returns 0 or -1. Without arguments it succeeds before the null checks and sets nothing. After a
// -1, options already stored stay in `cmdline`.
int parse_command_line(session_t* session, int argc, char** argv, session_t* cmdline)
{
    if (argc < 2 || !argv)
        return 0;
    if (!session || !cmdline)
        return -1;

    bool query = false;
    std::string raw;

    auto store_value = [&](const std::string& name, const std::string& value) {
        // The raw record keeps the plain name and the unexpanded value: "--lang en --silent" gives
        // "lang=en#silent#".
        raw += name + "=" + value + "#";
        // Position matters: only options with a value that come after "--query" get the prefix.
        std::string stored = query ? "query_" + name : name;
        env_set_string(cmdline, stored, expand_operand(session, value, true));
    };
    auto store_flag = [&](const std::string& name) {
        raw += name + "#";
        env_set_string(cmdline, name, std::string());
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        std::string text;
        if (arg.size() >= 3 && arg[0] == '-' && arg[1] == '-') {
            text = arg;
        } else if (arg.size() == 2 && arg[0] == '-') {
            text = match_cmdline_shortcut(arg);
            if (text.empty()) {
                printf("Incorrect command-line argument: arg %d, key %s\n", i, arg.c_str());
                return -1;
            }
        } else {
            printf("Incorrect command-line argument: arg %d, key %s, ignoring\n", i, arg.c_str());
            continue;
        }

        text = convert_dashes(text.substr(2));
        // Handled before the list check, because "query" is not in the list.
        if (text == "query") {
            env_set_string(cmdline, std::string("query"), std::string());
            query = true;
            continue;
        }

        // "--name=value", "--name value", or the flag "--name" (last, or followed by an option).
        std::string name = text;
        std::string value;
        bool has_value = false;
        bool last = false;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
            name = text.substr(0, eq);
            value = text.substr(eq + 1);
            has_value = true;
        } else if (i == argc - 1) {
            last = true;
        } else {
            const std::string next = argv[i + 1] ? argv[i + 1] : "";
            if (!is_option(next)) {
                value = next;
                has_value = true;
                ++i; // the next argument is this option's value
            }
        }

        if (check_env_name(name) != 0) {
            if (last)
                printf("Incorrect command-line argument: key %s\n", name.c_str());
            else
                printf("Incorrect command-line argument: arg %d, key %s\n", i, name.c_str());
            return -1;
        }
        // A separate value was already consumed above, so skipping an unknown option skips its
        // value too.
        if (!is_in_white_list(name))
            continue;
        if (has_value)
            store_value(name, value);
        else
            store_flag(name);
    }

    env_set_string(session, std::string("RAW_CMD_LINE_ARGS"), raw);
    return 0;
}

// Leaves `text` untouched when the file is missing or unreadable, which lets show_help test for
// empty and try the next name.
void extract_help_msg(session_t* session, const std::string& name, std::string& text)
{
    if (!session)
        return;
    print_log("show_help: check  file exist [%s]", name.c_str());
    if (!store_file_exists(&session->cab, "_internal_", name.c_str())) {
        print_log("show_help: file [%s] not found", name.c_str());
        return;
    }
    print_log("show_help: try to extract %s", name.c_str());
    std::string content;
    if (store_file_get_content(&session->cab, "_internal_", name.c_str(), content) < 0) {
        error("show_help: can not read %s", name.c_str());
        return;
    }
    text = expand_operand(session, content, true);
}

int show_help(session_t* session)
{
    if (!session) {
        log_null_arg("show_help: session is null");
        return -1;
    }
    std::string language = env_get_string(session, std::string("LANG"));
    std::string platform = env_get_string(session, std::string("KEST_PLATFORM"));
    std::string text;
    // With platform "p" and language "en" the order is "help_p_en.msg", "help_p.msg", "help.msg".
    // An empty platform goes straight to the last, whatever the language.
    if (!platform.empty() && !language.empty())
        extract_help_msg(session, "help_" + platform + "_" + language + ".msg", text);
    if (!platform.empty() && text.empty())
        extract_help_msg(session, "help_" + platform + ".msg", text);
    if (text.empty())
        extract_help_msg(session, "help.msg", text);
    if (!text.empty()) {
        print_log("show_help: message extracted");
        printf("\n%s\n", text.c_str());
        fflush(stdout);
    } else {
        error("show_help: help message specified in BOM, but content is null");
    }
    // Finding no message is logged as an error but still returns 0; only a null session gives -1.
    return 0;
}
