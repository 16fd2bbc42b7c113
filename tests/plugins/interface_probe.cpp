// A native plug-in written the way a package maker writes one: it declares the engine's records,
// functions and globals itself, with the parameter types plug-ins are built against, and includes
// none of the engine's headers. Loaded with every symbol bound at once, it shows that each
// declaration below links against the running engine; `probe_interface` then calls them.
//
// The test sets up the session it receives: the action table is filled, a sequence document
// "probe.xml" is loaded, and PROBE_STORE, PROBE_SCRIPT and PROBE_FIFO name a store, a shell script
// with the function "probe_fn" and a readable descriptor's path. On the first failed check the
// plug-in returns its number and leaves a description in PROBE_FAILED; 0 when every check held.
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct session_t;

struct logging_state_t {
    FILE* file;
    int ready;
};

struct xml_key_t {
    char* name;
    char* value;
};

struct node_t {
    char* name;
    char* text;
    int32_t text_len;
    xml_key_t* keys;
    int32_t keys_count;
    node_t* childs;
    int32_t childs_count;
    int32_t childs_cap;
};

struct document_t {
    node_t* nodes;
    int32_t count;
};

struct entry_t {
    char* components;
    char* name;
    char* install_name;
    char* target_name;
    int type;
    int64_t install_size;
    char* install_uid;
    char* group_id;
    char* attrs;
    int64_t store_size;
    int64_t store_offset;
    char* condition;
    char* cksum;
};

struct cab_t {
    FILE* file;
    entry_t* items;
    int count;
    int64_t data_base;
};

// The leading fields of a loaded sequence document.
struct seq_item_t {
    document_t* document;
    char* file;
};

struct plugin_t {
    char* file;
    char* component;
    char* func;
    char* vars;
};

// Logging
extern logging_state_t _g_logging_state;
int log_init(session_t* session);
int print_log(const char* format, ...);
int warn(const char* format, ...);
int error(const char* format, ...);

// Package store and XML reader
int store_read_header(session_t* session, cab_t* cab, const char* path);
int store_file_exists(cab_t* cab, const char* container, const char* name);
int store_file_get_content(cab_t* cab, const char* container, const char* name, unsigned char** buffer,
                           int* length, entry_t* entry);
int xml_parse(char* text, document_t* doc);
char* xml_node_get_key(node_t* node, const char* name);
int xml_free_doc(document_t* doc);

// Strings, paths and files
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool keepEmpty);
std::string trimSpaces(const std::string& text);
std::string get_next_line(const std::string& text, int end, int* pos);
long long strtoint(const std::string& text);
std::string inttostr(long long value);
std::string path(const std::string& text);
std::string get_dirname(const std::string& path);
int file_exists(const std::string& path, bool log_reason);
int oct_string2dec(const char* text);
int remove_file(std::string path, int tolerate_missing);

// Session and properties
int session_add_cdata(session_t* session, void* data, char* id);
void* session_get_cdata(session_t* session, char* id);
int session_delete_cdata(session_t* session, char* id);
int env_set_string(session_t* session, const std::string& name, const std::string& value);
int env_set_string(session_t* session, const char* name, const char* value);
std::string env_get_string(session_t* session, const std::string& name);
std::string env_get_string(session_t* session, const char* name);
bool env_exists(session_t* session, const std::string& name);
int env_remove(session_t* session, const std::string& name, bool also_layer);
int env_subscribe(session_t* session, const std::string& name,
                  std::function<int(const std::string&, const std::string&, void*)> handler, void* data,
                  const std::string& subscriber);
std::string expand_operand(session_t* session, const std::string& text, bool exec);
int cond_is_true(const std::string& condition, session_t* session, bool log);

// Wizard engine
int actions_register(session_t* session, char* name, int (*handler)(session_t*));
int actions_execute(session_t* session, char* name);
seq_item_t* get_sequence_by_filename(session_t* session, const char* file);
void seq_stack_dump(session_t* session);
int dump_debug_info(session_t* session, const std::string& sequence, const std::string& step,
                    const std::string& anchor, const std::string& action);
extern "C" int show_dialog(session_t* session, node_t* dialog);
std::string make_padding(int n);
int shellexec_execute(session_t* session, cab_t* store, plugin_t* plugin);
int _shellexec_execute_command(session_t* session, std::string script, char* func,
                               std::map<std::string, std::string>* vars);
int wait_for_prompt(int fd, char* prompt);
int su_execute_command(session_t* session, const char* login, const char* password, const char* command);
int su_execute_command_forkpty(const char* login, const char* password, const char* command);
int sudo_execute_command(const char* password, const char* command);
extern int g_child;
extern char* SU_PROMPT;
extern int SU_PROMPT_TIMEOUT;
extern sigjmp_buf position;
extern bool g_is_dialog;

// Main program
int get_kest_mode(session_t* session);
bool is_in_white_list(const std::string& name);
int load_silent_config(session_t* session, bool override);

// Prerequisite checks
void is_installer_running(session_t* session, std::string user, bool createMarker);

namespace {

int registered_action(session_t* session)
{
    env_set_string(session, std::string("PROBE_ACTION_RAN"), std::string("yes"));
    return 42;
}

struct Checks {
    session_t* session;
    int number = 0;

    // Records the first failure; later checks still run but keep the first number.
    int failed = 0;
    bool operator()(bool ok, const char* what)
    {
        ++number;
        if (!ok && !failed) {
            failed = number;
            env_set_string(session, "PROBE_FAILED", what);
        }
        return ok;
    }
};

} // namespace

extern "C" int probe_interface(session_t* session)
{
    Checks check{session};
    if (log_init(session) != 0)
        return -1;
    print_log("probe_interface: started, log ready %d", _g_logging_state.ready);

    // Built-in action table.
    char action_name[] = "probe_registered_action";
    check(actions_register(session, action_name, registered_action) == 0, "actions_register");
    check(actions_execute(session, action_name) == 42, "actions_execute");
    check(env_get_string(session, "PROBE_ACTION_RAN") == "yes", "registered action ran");

    // Data slots.
    int slot_value = 5;
    char slot_id[] = "PROBE_SLOT";
    check(session_add_cdata(session, &slot_value, slot_id) == 0, "session_add_cdata");
    check(session_get_cdata(session, slot_id) == &slot_value, "session_get_cdata");
    check(session_delete_cdata(session, slot_id) == 0, "session_delete_cdata");

    // Properties, expansion and conditions.
    check(env_set_string(session, std::string("PROBE_A"), std::string("1")) == 0, "env_set_string");
    check(env_set_string(session, "PROBE_B", "${PROBE_A}2") == 0, "env_set_string (C strings)");
    check(expand_operand(session, std::string("${PROBE_B}"), false) == "12", "expand_operand");
    check(cond_is_true("${PROBE_A} = 1", session, false) == 1, "cond_is_true");
    int changes = 0;
    check(env_subscribe(
              session, "PROBE_A",
              [](const std::string&, const std::string&, void* data) {
                  ++*static_cast<int*>(data);
                  return 0;
              },
              &changes, "probe") == 0,
          "env_subscribe");
    env_set_string(session, std::string("PROBE_A"), std::string("3"));
    check(changes == 1, "subscriber called");
    // The handler and its counter go with this call: the property goes with them.
    env_remove(session, "PROBE_A", false);
    check(env_remove(session, "PROBE_B", false) == 0 && !env_exists(session, "PROBE_B"), "env_remove");

    // Strings and paths.
    check(splitString("a;b;;c", ";", false).size() == 3, "splitString");
    check(trimSpaces("  x ") == "x", "trimSpaces");
    int pos = 0;
    const std::string lines = "one\n\ntwo\n";
    check(get_next_line(lines, static_cast<int>(lines.size()), &pos) == "one", "get_next_line");
    check(strtoint(" -12x") == -12 && inttostr(-12) == "-12", "strtoint/inttostr");
    check(path("a//b/./c") == "a/b/c" && get_dirname("/x/y") == "/x", "path/get_dirname");
    check(oct_string2dec("755") == 0755, "oct_string2dec");
    check(make_padding(3) == "   ", "make_padding");
    check(get_kest_mode(session) == 0, "get_kest_mode");
    check(is_in_white_list("silent"), "is_in_white_list");
    // The running-installer check for this process's user, without a marker: it answers in
    // INSTALLER_PRESENT whatever else runs on the machine.
    env_remove(session, "INSTALLER_PRESENT", false);
    is_installer_running(session, std::to_string(geteuid()), false);
    const std::string present = env_get_string(session, "INSTALLER_PRESENT");
    check(present == "yes" || present == "no", "is_installer_running");

    // The sequence list: the record's file name is a plain C text.
    seq_item_t* item = get_sequence_by_filename(session, "probe.xml");
    check(item && item->file && std::strcmp(item->file, "probe.xml") == 0 && item->document,
          "seq_item_t::file");
    seq_stack_dump(session);
    check(dump_debug_info(session, "", "", "", "") == -1, "dump_debug_info without a listener");

    // The package store, read into the plug-in's own handle.
    const std::string store_path = env_get_string(session, "PROBE_STORE");
    cab_t cab{};
    check(store_read_header(session, &cab, store_path.c_str()) == 0 && cab.count >= 1 && cab.items,
          "store_read_header");
    check(store_file_exists(&cab, "_internal_", "probe.txt") == 1, "store_file_exists");
    bool listed = false;
    for (int i = 0; cab.items && i <= cab.count; ++i)
        listed = listed || (cab.items[i].name && std::strcmp(cab.items[i].name, "probe.txt") == 0);
    check(listed, "cab_t::items");
    unsigned char* content = nullptr;
    int length = 0;
    entry_t entry{};
    check(store_file_get_content(&cab, "_internal_", "probe.txt", &content, &length, &entry) > 0 &&
              content && length == 5 && std::memcmp(content, "hello", 5) == 0 && entry.name &&
              std::strcmp(entry.name, "probe.txt") == 0,
          "store_file_get_content");
    std::free(content);

    // XML reader and the terminal dialog, which is exported under its plain name.
    char xml[] = "<dialog id=\"d\" clear_screen=\"false\"><description text=\"probe dialog\"/></dialog>";
    document_t doc{nullptr, 0};
    check(xml_parse(xml, &doc) == 0 && doc.count == 1, "xml_parse");
    char* id = doc.count ? xml_node_get_key(&doc.nodes[0], "ID") : nullptr;
    check(id && std::strcmp(id, "d") == 0, "xml_node_get_key");
    check(doc.count && show_dialog(session, &doc.nodes[0]) == 0, "show_dialog");
    xml_free_doc(&doc);

    // Shell plug-ins: through the plug-in record and through the runner itself.
    const std::string script = env_get_string(session, "PROBE_SCRIPT");
    char func[] = "probe_fn";
    plugin_t call{const_cast<char*>(script.c_str()), nullptr, func, nullptr};
    check(shellexec_execute(session, nullptr, &call) == 0 && env_get_string(session, "PROBE_SHELL") == "1",
          "shellexec_execute with plugin_t");
    std::map<std::string, std::string> vars{{"PROBE_IN", "x"}};
    check(_shellexec_execute_command(session, script, func, &vars) == 0, "_shellexec_execute_command");
    check(g_child == 0, "g_child after the wait");

    // The su prompt reader, on a descriptor that already holds the prompt.
    char prompt[] = "Password:";
    check(SU_PROMPT && std::strcmp(SU_PROMPT, "Password:") == 0 && SU_PROMPT_TIMEOUT == -1, "SU_PROMPT");
    int fds[2];
    if (check(pipe(fds) == 0, "pipe")) {
        const char text[] = "Password: ";
        check(write(fds[1], text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1), "write");
        close(fds[1]);
        check(wait_for_prompt(fds[0], prompt) == 0, "wait_for_prompt");
        close(fds[0]);
    }

    check(!g_is_dialog, "g_is_dialog outside a dialog");
    check(file_exists(store_path, false) == 1 && remove_file("/nonexistent/probe", 1) == 0, "file tests");

    // Bound when the library is loaded, not called: the runners would start su or sudo.
    const void* volatile linked[] = {reinterpret_cast<const void*>(&su_execute_command),
                                     reinterpret_cast<const void*>(&su_execute_command_forkpty),
                                     reinterpret_cast<const void*>(&sudo_execute_command),
                                     reinterpret_cast<const void*>(&load_silent_config),
                                     reinterpret_cast<const void*>(&warn),
                                     reinterpret_cast<const void*>(&error),
                                     static_cast<const void*>(&position)};
    for (const void* address : linked)
        check(address != nullptr, "linked symbol");

    print_log("probe_interface: %d checks, first failure %d", check.number, check.failed);
    return check.failed;
}
