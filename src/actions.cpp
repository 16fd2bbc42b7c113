// actions: running one action element, and the built-in action table.
#include "actions.h"

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "coex.h"
#include "cli_tsd.h"
#include "cond.h"
#include "dialog.h"
#include "env.h"
#include "kest.h"
#include "kest_online.h"
#include "license.h"
#include "log.h"
#include "plugin.h"
#include "prerequisites.h"
#include "prerequisites_model.h"
#include "session.h"
#include "shellplugin.h"
#include "silent.h"
#include "string_table.h"
#include "strutil.h"
#include "suexec.h"
#include "termination.h"
#include "tsd.h"
#include "welcome_page.h"
#include "wizard.h"
#include "xml.h"

// The main program's interrupt handler. Weak, so that programs built without the main program
// (tests, tools) still link; it is null there.
void sigint_handler(int signum) __attribute__((weak));

void (*actions_sigint_handler)(int) = sigint_handler;

namespace {

// The table calls the silent-file loader with its override switch off, as start-up does.
int load_silent_config_action(session_t* session)
{
    return load_silent_config(session, false);
}

// The engine's built-in actions, in their fixed registration order.
struct builtin_t {
    const char* name;
    action_handler_t handler;
};

const builtin_t kBuiltins[] = {
    {"string_table_bind", string_table_bind},
    {"string_table_init", string_table_init},
    {"load_license", kest_load_license},
    {"coex_diag_init", coex_diag_init},
    {"coex_diag_update", coex_diag_update},
    {"coex_diag_finalize", coex_diag_finalize},
    {"coex_diag_act", coex_diag_act},
    {"coex_diag_show", coex_diag_show},
    {"prerequisites_init", prerequisites_init_data},
    {"prerequisites_os_check", prerequisites_os_check},
    {"prerequisites_system_check", prerequisites_system_check},
    {"prerequisites_disk_space_check", prerequisites_disk_space_check},
    {"load_silent_config", load_silent_config_action},
    {"save_silent_config", save_silent_config},
    {"kest_tool_selection_dialog_act", kest_tool_selection_dialog_act},
    {"kest_set_summary_text", kest_set_summary_text},
    {"kest_install_selected_products", kest_install_selected_products},
    {"kest_uninstall_selected_products", kest_uninstall_selected_products},
    {"kest_init_products_list", kest_init_products_list},
    {"component_verification", component_verification},
    {"kest_init_online_mode", kest_init_online_mode},
    {"kest_configure_products_list", kest_configure_products_list},
    {"kest_reindex_products_list", kest_reindex_products_list},
    {"kest_fill_prerequisites_list", kest_fill_prerequisites_list},
    {"kest_prepare_prerequisites_formatted_text", kest_prepare_prerequisites_formatted_text},
    {"kest_prepare_prerequisites_critical_summary_dialog", kest_prepare_prerequisites_critical_summary_dialog},
    {"kest_prepare_prerequisites_optional_summary_dialog", kest_prepare_prerequisites_optional_summary_dialog},
    {"kest_prepare_prerequisites_critical_dialog_pre", kest_prepare_prerequisites_critical_dialog_pre},
    {"kest_prepare_prerequisites_critical_dialog_post", kest_prepare_prerequisites_critical_dialog_post},
    {"kest_prepare_prerequisites_optional_dialog_pre", kest_prepare_prerequisites_optional_dialog_pre},
    {"kest_prepare_prerequisites_optional_dialog_post", kest_prepare_prerequisites_optional_dialog_post},
    {"kest_select_all_available_products", kest_select_all_available_products},
    {"kest_select_chosen_products", kest_select_chosen_products},
    {"kest_fill_abbr_var", kest_fill_abbr_var},
    {"kest_is_component_list_empty", kest_is_component_list_empty},
    {"kest_select_unselect_all", kest_select_unselect_all},
    {"kest_calculate_require_disk_space", kest_calculate_require_disk_space},
    {"kest_wait_enter_key", kest_wait_enter_key},
    {"kest_download_rpms", kest_download_rpms},
    {"kest_save_install_settings", kest_save_install_settings},
    {"kest_detect_full_uninstall", kest_detect_full_uninstall},
    {"kest_init_architecture_configuration", kest_init_architecture_configuration},
    {"kest_architecture_configuration", kest_architecture_configuration},
    {"kest_prepare_download_list", kest_prepare_download_list},
    {"kest_add_space_requirement", kest_add_space_requirement},
    {"kest_check_loc", kest_check_loc},
    {"kest_check_install_location", kest_check_install_location},
    {"kest_detect_installer", kest_detect_installer},
    {"kest_print_wait_message", kest_print_wait_message},
    {"kest_init", kest_init},
    {"kest_initialize_qoru", kest_initialize_qoru},
    {"kest_apply_webchannel_proxy", kest_apply_webchannel_proxy},
    {"check_root_conditions", check_root_conditions},
    {"check_access_rights", check_access_rights},
    {"kest_set_components_dirs", kest_set_components_dirs},
    {"kest_list_components", kest_list_components},
    {"env_save", env_save},
    {"env_restore", env_restore},
    {"shell_execute_command", shell_execute_command},
    {"check_vxr_availability", check_vxr_availability},
    {"kest_prerequisites_model_assign", kest_prerequisites_model_assign},
    {"kest_prerequisites_model_calculate", kest_prerequisites_model_calculate},
    {"kest_prerequisites_model_actions", kest_prerequisites_model_actions},
    {"kest_prerequisites_model_post_install_actions", kest_prerequisites_model_post_install_actions},
    {"kest_update_component_and_product_names", update_component_and_product_names},
    {"process_welcome_page", processWelcomePage},
};

static_assert(sizeof kBuiltins / sizeof kBuiltins[0] == 66, "the engine registers 66 built-in actions");

// Every table allocated by actions_init lives until the process ends; the sessions only point at
// them, so they are kept here.
std::vector<std::unique_ptr<action_t[]>>& action_tables()
{
    static std::vector<std::unique_ptr<action_t[]>> tables;
    return tables;
}

bool named(const node_t& node, const char* name)
{
    return node.name && std::strcmp(node.name, name) == 0;
}

// The first table entry registered under `name`, or null.
const action_t* find_action(session_t* session, const char* name)
{
    for (int i = 0; session->actions && i <= session->actions_last; ++i) {
        const action_t& entry = session->actions[i];
        if (entry.name && std::strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

void set_exit_code(session_t* session, int result)
{
    env_set_string(session, "EXIT_CODE", inttostr(result));
}

// The ${key} references of a text that look like string-table keys (lower-case letters, digits and
// "_") and that no string table has (not even with an empty text) and no property defines: such a
// key has no text, and shows as its name. Each is named in a warning line, once a run; `keys`, when
// given, receives them (each once).
void warn_undefined_keys(session_t* session, const char* text, const std::string& user,
                         std::vector<std::string>* keys = nullptr)
{
    static std::set<std::string> warned;
    for (const char* p = text ? std::strstr(text, "${") : nullptr; p; p = std::strstr(p + 2, "${")) {
        const char* name = p + 2;
        const char* end = name;
        while ((*end >= 'a' && *end <= 'z') || (*end >= '0' && *end <= '9') || *end == '_')
            ++end;
        if (*end != '}' || end == name || !(*name >= 'a' && *name <= 'z'))
            continue;
        const std::string key(name, end);
        if (env_exists(session, key) || string_table_declares(key))
            continue;
        if (keys && std::find(keys->begin(), keys->end(), key) == keys->end())
            keys->push_back(key);
        if (!warned.insert(key).second)
            continue;
        const std::string document = wizard_running_document();
        warn("string key \"%s\" (used by %s%s%s) is defined by no string table", key.c_str(), user.c_str(),
             document.empty() ? "" : " of ", document.c_str());
    }
}

// The same for every text of an element and the elements inside it; conditions are left out (they
// may test for a property that is not set).
void warn_undefined_keys_in(session_t* session, const node_t& node, const std::string& user,
                            std::vector<std::string>& keys)
{
    if (node.text && node.text_len > 0)
        warn_undefined_keys(session, std::string(node.text, static_cast<size_t>(node.text_len)).c_str(), user, &keys);
    for (int i = 0; node.keys && i < node.keys_count; ++i)
        if (node.keys[i].name && strcasecmp(node.keys[i].name, "condition") != 0)
            warn_undefined_keys(session, node.keys[i].value, user, &keys);
    for (int i = 0; node.childs && i < node.childs_count; ++i)
        warn_undefined_keys_in(session, node.childs[i], user, keys);
}

// A text with each ${key} of `keys` (keys without text) written as the key's name, so that a page
// or a message shows the name where its text is missing, never nothing.
std::string with_keys_shown(std::string text, const std::vector<std::string>& keys)
{
    for (const std::string& key : keys)
        text = replaceAllSubstrings(text, "${" + key + "}", key);
    return text;
}

// While a page is shown, each of its keys without text stands for its name (as a property of the
// session); afterwards those the page did not change go again.
class KeysShown {
public:
    KeysShown(session_t* session, std::vector<std::string> keys) : m_session(session), m_keys(std::move(keys))
    {
        for (const std::string& key : m_keys)
            env_set_string_internal(&session->env, key, key, true);
    }
    ~KeysShown()
    {
        for (const std::string& key : m_keys)
            if (env_get_string_internal(&m_session->env, key) == key)
                env_remove(m_session, key, false);
    }
    KeysShown(const KeysShown&) = delete;
    KeysShown& operator=(const KeysShown&) = delete;

private:
    session_t* m_session;
    std::vector<std::string> m_keys;
};

// A mistake of the package in what an action calls (a built-in action the engine lacks, a plug-in
// the package does not bring as the step says): the step document and the action, then `called`
// ("the function F, which ...").
void report_call_mistake(session_t* session, node_t* action, const std::string& called)
{
    const char* id = xml_node_get_key(action, "id");
    const std::string document = wizard_running_document();
    wizard_package_error(session, (document.empty() ? std::string() : document + ": ") + "the action \"" +
                                      (id ? id : "") + "\" calls " + called);
}

// Clears the open-dialog flag however the dialog ends (an answer, or end of input).
struct dialog_flag_guard {
    ~dialog_flag_guard() { g_is_dialog = false; }
};

} // namespace

void actions_install_sigint(void (*disposition)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = disposition;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

// ---- built-in action table ----------------------------------------------------------------------

int actions_init(session_t* session)
{
    if (!session) {
        log_null_arg("actions_init: session is null");
        return -1;
    }
    std::unique_ptr<action_t[]> table(new (std::nothrow) action_t[ACTIONS_MAX]);
    if (!table) {
        error("actions_init: malloc failed");
        return -1;
    }
    session->actions = table.get();
    action_tables().push_back(std::move(table));
    session->actions_last = -1;
    for (const builtin_t& builtin : kBuiltins)
        actions_register(session, builtin.name, builtin.handler);
    return 0;
}

int actions_register(session_t* session, char* name, int (*handler)(session_t*))
{
    if (!session) {
        log_null_arg("actions_register: session is null");
        return -1;
    }
    if (!name) {
        log_null_arg("actions_register: name of the action is null");
        return -1;
    }
    if (!handler) {
        log_null_arg("actions_register: function pointer is null for %s", name);
        return -1;
    }
    if (!session->actions) {
        error("actions_register: the action table is not initialised");
        return -1;
    }
    if (session->actions_last >= ACTIONS_MAX - 1) {
        error("actions_register: maximum number of actions has been reached");
        return -1;
    }
    ++session->actions_last;
    session->actions[session->actions_last].handler = handler;
    session->actions[session->actions_last].name = name;
    return 0;
}

int actions_execute(session_t* session, char* name)
{
    if (!session) {
        log_null_arg("actions_execute: session is null");
        return -1;
    }
    if (!name) {
        log_null_arg("actions_execute: name is null");
        return -1;
    }
    print_log("actions_execute: search for the %s action", name);
    if (const action_t* entry = find_action(session, name)) {
        print_log("actions_execute: action is found");
        return entry->handler(session);
    }
    print_log("actions_execute: action is not found");
    return -1;
}

// ---- action execution ---------------------------------------------------------------------------

int action_execute(session_t* session, node_t* action, const std::string& type, node_t* root, cab_t* store)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    // A SIGTERM or SIGHUP that came during a plug-in action ends the run now: the wizard goes on, so
    // what that action showed was not the run's result.
    termination_next_action();
    if (type == "action")
        return exec_action_generic(session, action);
    if (type == "dialog")
        return exec_dialog(session, action, root);
    if (type == "plugin_c")
        return exec_plugin_c_action(session, store, action);
    if (type == "plugin_bash" || type == "plugin_sh") {
        // An interrupt must not reach the engine while the shell runs: the shell and its children
        // get it from the terminal themselves. The package's closing line comes from such an
        // action: SIGTERM and SIGHUP wait for the next action (termination.h).
        termination_plugin_action();
        struct sigaction previous;
        sigaction(SIGINT, nullptr, &previous);
        actions_install_sigint(SIG_IGN);
        const int result = exec_plugin_bash_action(session, store, action);
        if (actions_sigint_handler)
            actions_install_sigint(actions_sigint_handler);
        else
            sigaction(SIGINT, &previous, nullptr);
        return result;
    }
    if (type == "built_in")
        return exec_built_in_action(session, action);
    return -1;
}

int exec_action_generic(session_t* session, node_t* action)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    for (int i = 0; i < action->childs_count; ++i) {
        const node_t& child = action->childs[i];
        if (!named(child, "set"))
            continue;
        const char* condition = xml_node_get_key(&child, "condition");
        if (condition && cond_is_true(condition, session, true) != 1)
            continue;
        const char* property = xml_node_get_key(&child, "property");
        const char* value = xml_node_get_key(&child, "value");
        if (!property || !value)
            continue;
        std::vector<std::string> keys;
        warn_undefined_keys(session, value, "the property " + std::string(property), &keys);
        env_set_string(session, property, expand_operand(session, with_keys_shown(value, keys), true));
    }
    return 0;
}

int exec_dialog(session_t* session, node_t* action, node_t* root)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    const char* call = xml_node_get_key(action, "call");
    node_t* dialog = nullptr;
    if (root && call) {
        for (int i = 0; i < root->childs_count && !dialog; ++i) {
            const node_t& face = root->childs[i];
            if (!named(face, "interface"))
                continue;
            const char* view = xml_node_get_key(&face, "view");
            if (view && std::strcmp(view, "cli") != 0)
                continue;
            for (int j = 0; j < face.childs_count; ++j) {
                node_t& candidate = face.childs[j];
                const char* id = xml_node_get_key(&candidate, "id");
                if (named(candidate, "dialog") && id && std::strcmp(id, call) == 0) {
                    dialog = &candidate;
                    break;
                }
            }
        }
    }
    if (!dialog) {
        error("exec_dialog: Unknown dialog \"%s\"", call ? call : "");
        return -1;
    }

    const char* save_attr = xml_node_get_key(dialog, "save_in_visited");
    const std::string save = save_attr ? save_attr : "yes";
    print_log("exec_dialog: show \"%s\" dialog", call);
    env_set_string(session, "SAVE_IN_VISITED", save);
    env_set_string(session, "CURRENT_DIALOG", call);
    env_set_string_internal(&session->env, "CURRENT_DIALOG", call, false);
    if (save == "yes")
        env_cat_string_internal(session, "KEST_USER_STAT_VISITED_DIALOGS",
                                "\"" + strtojson(call) + "\"", ",", false);
    std::vector<std::string> keys;
    warn_undefined_keys_in(session, *dialog, "the dialog \"" + std::string(call) + "\"", keys);
    {
        dialog_flag_guard guard;
        const KeysShown shown(session, keys);
        show_dialog(session, dialog);
    }
    exec_action_generic(session, action);
    return 0;
}

int exec_plugin_c_action(session_t* session, cab_t* store, node_t* action)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    const char* file = xml_node_get_key(action, "file");
    const std::string library = file ? expand_operand(session, file, true) : std::string();
    plugin_t plugin;
    plugin.file = plugin_text(library);
    plugin.component = xml_node_get_key(action, "component");
    plugin.func = xml_node_get_key(action, "func");
    plugin.vars = nullptr;
    std::string mistake;
    set_exit_code(session, plugin_run_step(session, store, &plugin, &mistake));
    if (!mistake.empty())
        report_call_mistake(session, action, mistake);
    exec_action_generic(session, action);
    return 0;
}

int exec_plugin_bash_action(session_t* session, cab_t* store, node_t* action)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    plugin_t plugin;
    plugin.file = xml_node_get_key(action, "file");
    plugin.component = xml_node_get_key(action, "component");
    plugin.func = xml_node_get_key(action, "func");
    plugin.vars = xml_node_get_key(action, "vars");
    std::string mistake;
    set_exit_code(session, shellexec_execute_step(session, store, &plugin, &mistake));
    if (!mistake.empty())
        report_call_mistake(session, action, mistake);
    exec_action_generic(session, action);
    return 0;
}

int exec_built_in_action(session_t* session, node_t* action)
{
    if (!session || !action) {
        LOG_NULL_PARAM();
        return -1;
    }
    char* func = xml_node_get_key(action, "func");
    if (!func || !find_action(session, func)) {
        // A name the table lacks is a mistake of the package (a misspelt name): the run ends.
        report_call_mistake(session, action,
                            func ? "the built-in action \"" + std::string(func) + "\", which the engine does not have"
                                 : std::string("a built-in action without naming it (func)"));
    }
    set_exit_code(session, actions_execute(session, func));
    exec_action_generic(session, action);
    return 0;
}
