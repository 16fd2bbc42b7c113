// sequence: the sequence list, building sequence documents, and the driver loop.
#include "sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "cond.h"
#include "env.h"
#include "fileops.h"
#include "log.h"
#include "sequence_internal.h"
#include "session.h"
#include "shellplugin.h"
#include "store.h"
#include "strutil.h"
#include "trust.h"
#include "xml.h"

using namespace sequence_detail;

namespace {

// Parses the document `name` into a new document; a failed parse keeps what was read (the reader
// logs it) and leaves its reason in `failure`, which names the file and the line. A text that
// leaves no element complete (its first one is not closed) fails as well.
document_t* parse_new(const std::string& text, const std::string& name, std::string& failure)
{
    auto* doc = new document_t{nullptr, 0};
    if (xml_parse(text.c_str(), doc, name, &failure) == 0 && doc->count == 0 && !string_is_empty(text)) {
        failure = name + ": no element of the document is complete (is its first element closed?)";
        error("sequence_execute_container: %s", failure.c_str());
    }
    return doc;
}

void free_doc(document_t*& doc)
{
    if (!doc)
        return;
    xml_free_doc(doc);
    delete doc;
    doc = nullptr;
}

// Writes `content` to `leaf` inside the directory `dirfd`: never through a link, never over an
// existing entry.
bool write_new_file(int dirfd, const std::string& leaf, const std::string& content, const char* attrs)
{
    unique_fd out = create_new_file(dirfd, leaf, 0666, existing_entry::fail);
    if (!out.ok())
        return false;
    if (!fd_write_all(out.get(), content)) {
        unlinkat(dirfd, leaf.c_str(), 0);
        return false;
    }
    if (attrs) {
        const int mode = oct_string2dec(attrs);
        if (mode != 0)
            (void)fchmod(out.get(), static_cast<mode_t>(mode) & 0777); // never set-id or sticky
    }
    return true;
}

// Extracts one record of a layer store below the layer folder `top`. Every level below the folder
// is created (0755) and entered without following a symbolic link.
void extract_layer_record(cab_t* store, const entry_t& record, int top, const std::string& target)
{
    const std::vector<std::string> parts = splitString(record.name, "/", false);
    if (parts.empty())
        return;
    unique_fd dir(dup(top));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        if (mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            LOG_CALL_FAILED(LogLevel::error, errno, "sequence_execute_container: can't create folder for %s: %s",
                            target.c_str());
            return;
        }
        // never follow a link here: the folder is ours and a planted link would lead outside it
        unique_fd next(openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            error("sequence_execute_container: refusing %s: %s is not a folder", target.c_str(), parts[i].c_str());
            return;
        }
        dir = std::move(next);
    }
    // Look the content up by one of the record's own containers, so that architecture variants of
    // the same name stay apart.
    const std::vector<std::string> containers = splitString(or_empty(record.components), ";", false);
    const std::string container = containers.empty() ? std::string() : containers.front();
    std::string content;
    entry_t found;
    if (store_file_get_content(store, container.c_str(), record.name, content, &found) <= 0) {
        print_log("sequence_execute_container: can't read %s", record.name);
        return;
    }
    print_log("sequence_execute_container: extracting to %s", target.c_str());
    if (!write_new_file(dir.get(), parts.back(), content, found.attrs))
        print_log("sequence_execute_container: can't write %s", target.c_str());
}

// Creates the layer folder (only its last level) and opens it without following a link. A folder
// that was already there is used only when the running (or calling) user made it.
unique_fd open_layer_folder(const std::string& folder)
{
    mkdir(folder.c_str(), 0755);
    unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.ok() && (fstat(fd.get(), &st) != 0 || !tempfolder_trusted_owner(st.st_uid)))
        fd.reset();
    if (!fd.ok())
        error("sequence_execute_container: layer folder %s is not usable", folder.c_str());
    return fd;
}

bool safe_layer_id(const std::string& id)
{
    return id.find('/') == std::string::npos && id.find("..") == std::string::npos;
}

// LOCALES_MAPPING: "a:b;c:d" maps a to b and c to d; a piece without ":" maps a name to itself.
std::map<std::string, std::string> locale_mapping(const std::string& text)
{
    std::map<std::string, std::string> mapping;
    for (const std::string& piece : splitString(text, ";", false)) {
        const std::vector<std::string> parts = splitString(piece, ":", false);
        if (parts.empty())
            continue;
        mapping[parts.front()] = parts.back();
    }
    return mapping;
}

// Loads the strings of the current layer (session->layer) for the language.
void load_layer_strings(session_t* session, const std::string& lang, const std::string& mapped_lang,
                        const std::string& additional)
{
    layer_t* layer = session->layer;
    node_t* root = doc_root(layer->document);
    if (!root)
        return;
    const std::string layer_id = or_empty(layer->id);
    auto matches_lang = [&](const std::string& locale) {
        return !locale.empty() && (locale == lang || locale == mapped_lang);
    };

    bool localized = false;
    for (int i = 0; i < root->childs_count; ++i) {
        node_t* child = &root->childs[i];
        if (!named(child, "strings"))
            continue;
        const std::string locale = or_empty(attr(child, "locale"));
        print_log("sequence_execute_container: found strings for locale '%s'", locale.c_str());
        if (matches_lang(locale) && additional.find(locale) != std::string::npos) {
            localized = true;
            print_log("sequence_execute_container: found localized strings for layer %s for LANG '%s'",
                      layer_id.c_str(), lang.c_str());
        }
    }

    for (int i = 0; i < root->childs_count; ++i) {
        node_t* element = &root->childs[i];
        if (!named(element, "strings"))
            continue;
        const std::string locale = or_empty(attr(element, "locale"));
        const bool applies = localized ? matches_lang(locale) : (locale.empty() || locale == "default");
        if (!applies)
            continue;
        for (int j = 0; j < element->childs_count; ++j) {
            node_t* text = &element->childs[j];
            const char* name = attr(text, "name");
            if (!name)
                continue;
            const std::string value = (text->text && text->text_len > 0) ? std::string(text->text, text->text_len)
                                                                          : std::string();
            env_set_string(session, std::string(name), value);
            if (std::strncmp(name, layer_id.c_str(), layer_id.size()) == 0)
                env_set_string_internal(&session->env, name, value, false);
        }
    }
}

// Builds one `layer` element; false when the layer is left out.
bool build_layer(session_t* session, seq_item_t* item, node_t* element, const std::string& config_dir,
                 const std::string& temp_folder, const std::string& arch)
{
    layer_t layer;
    if (char* id_attr = attr(element, "id"))
        layer.id = id_attr;
    layer.executedir = or_empty(attr(element, "executedir"));
    layer.condition = attr(element, "condition");
    const std::string id = layer.id;

    // The id names a folder inside TEMP_FOLDER: it must not lead anywhere else.
    if (!safe_layer_id(id)) {
        error("sequence_execute_container: refusing layer id \"%s\"", id.c_str());
        return false;
    }

    const std::string store_path = config_dir + "/" + or_empty(attr(element, "file"));
    const std::string doc_name = id + ".xml";
    std::string content;
    if (store_read_header(session, &layer.store, store_path.c_str()) != 0 ||
        store_file_get_content(&layer.store, "_internal_", doc_name.c_str(), content) < 0 ||
        content.empty()) {
        error("sequence_execute_container: can't extract %s", id.c_str());
        store_close(&layer.store); // a layer left out keeps no open store
        return false;
    }
    print_log("sequence_execute_container: read %d bytes from %s", static_cast<int>(content.size()),
              doc_name.c_str());
    std::string failure;
    layer.document = parse_new(content, doc_name, failure);
    if (!failure.empty())
        wizard_package_error(session, "layer " + id + ": " + failure);

    const std::string folder = temp_folder + "/" + id;
    unique_fd top = open_layer_folder(folder);
    print_log("sequence_execute_container: layer temp dir is %s, arch is %s", folder.c_str(), arch.c_str());
    if (!top.ok()) {
        free_doc(layer.document);
        store_close(&layer.store);
        return false;
    }

    cab_t* store = &layer.store;
    for (int i = 1; store->items && i <= store->count; ++i) {
        const entry_t& record = store->items[i];
        const std::string components = or_empty(record.components);
        const char* name = or_empty(record.name);
        print_log("sequence_execute_container: processing layer file %s:%s", name, components.c_str());
        if ((components == "_internal_32_" && arch != "QX32") || (components == "_internal_32e_" && arch != "MORVA64"))
            continue;
        // Files stay inside the layer folder.
        if (!store_is_safe_name(record.name)) {
            error("sequence_execute_container: refusing layer file name \"%s\"", name);
            continue;
        }
        const std::string target = folder + "/" + name;
        if (folder.size() + std::strlen(name) >= 4096)
            continue;
        // An entry already there is reused only when it is no link and was made by the running
        // (or calling) user: anything else may have been planted to be run or loaded.
        const int existing = tempfolder_check_entry(folder, name);
        if (existing < 0) {
            error("sequence_execute_container: layer %s is not built: %s is not safe to use", id.c_str(),
                  target.c_str());
            free_doc(layer.document);
            store_close(&layer.store);
            return false;
        }
        if (existing > 0)
            continue;
        extract_layer_record(store, record, top.get(), target);
    }

    item->layers.push_back(layer);
    session->layer = &item->layers.back();
    env_init(session);
    return true;
}

// A shell plug-in action of a step document, and where it stands.
struct ShellCall {
    std::string document;  // the step document's name
    std::string action;    // the action's id
    std::string name;      // the plain name its function text starts with
};

// Adds the shell plug-in actions of the document `doc` (named `name`) that call a plug-in file of
// the package store, by that file (container, name), in document order.
void collect_shell_calls(const document_t* doc, const std::string& name,
                         std::map<std::pair<std::string, std::string>, std::vector<ShellCall>>& calls,
                         std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<const node_t*> pending;
    for (int i = doc ? doc->count - 1 : -1; i >= 0; --i)
        pending.push_back(&doc->nodes[i]);
    while (!pending.empty()) {
        const node_t* node = pending.back();
        pending.pop_back();
        for (int i = node->childs_count - 1; i >= 0; --i)
            pending.push_back(&node->childs[i]);
        if (!named(node, "action"))
            continue;
        const char* type = attr(node, "type");
        const char* component = attr(node, "component");
        const char* file = attr(node, "file");
        const char* func = attr(node, "func");
        if (!type || (std::strcmp(type, "plugin_bash") != 0 && std::strcmp(type, "plugin_sh") != 0) || !component ||
            !file || !func)
            continue;
        const std::string called = shellexec_called_name(func);
        if (called.empty())
            continue;
        const auto key = std::make_pair(std::string(component), std::string(file));
        if (!calls.count(key))
            files.push_back(key);
        calls[key].push_back({name, or_empty(attr(node, "id")), called});
    }
}

// The functions the steps' shell actions call must be defined by their plug-in files: asked of
// each file once, for every step of the sequence, before the first step runs (a step that would
// fail only after the suite is installed, a closing step, ends the run before anything is). The
// first call at fault is a mistake of the package, in the words a call would give.
void check_shell_calls(session_t* session, const std::map<std::pair<std::string, std::string>, std::vector<ShellCall>>& calls,
                       const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& key : files) {
        const std::vector<ShellCall>& at = calls.at(key);
        std::vector<std::string> names;
        for (const ShellCall& call : at)
            if (std::find(names.begin(), names.end(), call.name) == names.end())
                names.push_back(call.name);
        std::string mistake;
        const std::vector<std::string> undefined =
            shellexec_undefined_functions(session, &session->cab, key.first, key.second, names, mistake);
        const ShellCall* first = &at.front();
        if (mistake.empty()) {
            if (undefined.empty())
                continue;
            for (const ShellCall& call : at)
                if (call.name == undefined.front()) {
                    first = &call;
                    break;
                }
            mistake = "the function " + first->name + ", which the shell plug-in " + key.second + " does not define";
        }
        wizard_package_error(session, first->document + ": the action \"" + first->action + "\" calls " + mistake);
        return;
    }
}

} // namespace

// ---- the sequence list --------------------------------------------------------------------------

int get_sequence_file(session_t* session, std::string file)
{
    return get_sequence_file(session, std::move(file), nullptr);
}

int get_sequence_file(session_t* session, std::string file, std::string* failure)
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    std::string text;
    if (store_file_get_content(&session->cab, "_internal_", file.c_str(), text) < 0 || text.empty()) {
        error("get_sequence_file: can't extract %s", file.c_str());
        if (failure)
            *failure = "the package store holds no sequence document " + file;
        return -1;
    }
    seq_item_t item;
    item.set_file(file);
    item.document = new document_t{nullptr, 0};
    std::string why;
    if (xml_parse(text.c_str(), item.document, file, &why) != 0) {
        error("get_sequence_file: can't load the sequence data");
        free_doc(item.document);
        if (failure)
            *failure = why;
        return -1;
    }
    session->sequences.items.push_back(std::move(item));
    return 0;
}

seq_item_t* get_sequence_by_filename(session_t* session, const char* file)
{
    if (!session || !file) {
        LOG_NULL_PARAM();
        return nullptr;
    }
    for (seq_item_t& item : session->sequences.items)
        if (item.file && std::strcmp(item.file, file) == 0)
            return &item;
    print_log("get_sequence_by_filename: sequence %s NOT found in cache", file);
    return nullptr;
}

int init_sequence(session_t* session)
{
    print_log("init_sequence: started");
    if (!session) {
        log_null_arg("init_sequence: session is NULL");
        return -1;
    }
    std::string text;
    if (store_file_get_content(&session->cab, "_internal_", "sequence.ini", text) < 0 || text.empty()) {
        error("init_sequence: can't read sequence.ini");
        return -1;
    }
    const int end = static_cast<int>(text.size());
    int pos = 0;
    while (pos < end) {
        const std::string line = get_next_line(text, end, &pos);
        if (line.empty())
            continue;
        const std::vector<std::string> fields = splitString(line, ":", true);
        if (line[0] == '#' || fields.size() < 3) {
            print_log("init_sequence: less than three components, skipping this line");
            continue;
        }
        if (cond_is_true(fields[2], session, true) != 1)
            continue;
        print_log("init_sequence: Looks like we should read _internal_::%s sequence file", fields[1].c_str());
        if (get_sequence_file(session, fields[1]) == 0)
            break;
    }
    print_log("init_sequence: finished");
    return 0;
}

// ---- building a sequence ------------------------------------------------------------------------

int sequence_execute_container(session_t* session, seq_item_t* item)
{
    print_log("sequence_execute_container: started");
    if (!session) {
        log_null_arg("sequence_execute_container: session is NULL");
        return -1;
    }
    if (!item) {
        LOG_NULL_PARAM();
        return -1;
    }
    const std::string config_dir = env_get_string(session, "CONFIG_DIR");
    const std::string temp_folder = env_get_string(session, "TEMP_FOLDER");
    if (config_dir.empty()) {
        error("sequence_execute_container: env is null");
        return -1;
    }
    const std::string arch = env_exists(session, "ARCH") ? env_get_string(session, "ARCH") : std::string("QX32");
    const std::string lang = env_get_string(session, "LANG");
    const std::string additional = env_get_string(session, "ADDITIONAL_LOCALES");
    const std::map<std::string, std::string> mapping = locale_mapping(env_get_string(session, "LOCALES_MAPPING"));
    const auto mapped = mapping.find(lang);
    const std::string mapped_lang = mapped == mapping.end() ? std::string() : mapped->second;

    node_t* root = doc_root(item->document);
    if (root && !temp_folder.empty() && tempfolder_check(session) != 0)
        error("sequence_execute_container: no layer is built: %s", tempfolder_refusal().c_str());
    else if (root && !temp_folder.empty()) {
        for (int i = 0; i < root->childs_count; ++i) {
            node_t* element = &root->childs[i];
            if (!named(element, "layer"))
                continue;
            if (!build_layer(session, item, element, config_dir, temp_folder, arch))
                continue;
            load_layer_strings(session, lang, mapped_lang, additional);
            session->layer = nullptr;
        }
    }

    std::set<std::string> broken; // documents that several steps name are read and reported once
    std::set<std::string> walked; // the shell calls of a document that several steps name are taken once
    std::map<std::pair<std::string, std::string>, std::vector<ShellCall>> calls;
    std::vector<std::pair<std::string, std::string>> call_files;
    for (int i = 0; root && i < root->childs_count; ++i) {
        node_t* element = &root->childs[i];
        if (!named(element, "module"))
            continue;
        const char* file = attr(element, "file");
        const char* component = or_empty(attr(element, "component"));
        step_t step;
        step.id = attr(element, "id");
        step.action = attr(element, "action");
        step.name = attr(element, "name");
        step.condition = attr(element, "condition");
        print_log("Module info: id %s, file %s, component %s, action %s, name %s, condition %s", or_empty(step.id),
                  or_empty(file), component, or_empty(step.action), or_empty(step.name), or_empty(step.condition));
        const std::string key = std::string(component) + "::" + or_empty(file);
        std::string text;
        const bool read =
            file && !broken.count(key) && store_file_get_content(&session->cab, component, file, text) >= 0;
        if (read && !text.empty()) {
            std::string failure;
            step.document = parse_new(text, file, failure);
            if (!failure.empty()) {
                broken.insert(key);
                wizard_package_error(session, failure);
            } else if (walked.insert(key).second) {
                collect_shell_calls(step.document, file, calls, call_files);
            }
        } else if (!broken.count(key)) {
            print_log("sequence_execute_container: can't extract %s::%s HERE", component, or_empty(file));
            // A step may name no document (its layers do its work); one it names must be there.
            if (file && !read) {
                broken.insert(key);
                wizard_package_error(session, std::string(or_empty(item->file)) + ": the step \"" + or_empty(step.id) +
                                                  "\" names the document " + file + " (container \"" + component +
                                                  "\"), which is not in the package store");
            }
        }
        item->steps.push_back(step);
    }
    if (wizard_package_error_text(session).empty())
        check_shell_calls(session, calls, call_files);
    print_log("sequence_execute_container: finished");
    return 0;
}

// ---- the driver ---------------------------------------------------------------------------------

void set_step_props(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    const int count = item ? static_cast<int>(item->steps.size()) : 0;
    const std::string indent = env_get_string(session, "cli_indent");
    int counted = 0;
    int current = 0;
    std::string titles;
    for (int i = 0; i < count; ++i) {
        const step_t& step = item->steps[i];
        const bool counts = step.name && (!step.condition || cond_is_true(step.condition, session, true) == 1);
        if (!counts)
            continue;
        ++counted;
        if (i <= state->step)
            current = counted;
        titles += indent + inttostr(counted) + ".  " + step.name + "\n";
    }
    // Past the last step (the run is ending) the title is empty.
    const bool in_list = state->step >= 0 && state->step < count;
    const char* title = in_list ? item->steps[state->step].name : nullptr;
    env_set_string(session, std::string("CURRENT_STEP"), inttostr(current));
    env_set_string(session, std::string("CURRENT_STEP_TITLE"), std::string(or_empty(title)));
    env_set_string(session, std::string("TOTAL_STEPS"), inttostr(counted));
    env_set_string(session, std::string("TOTAL_STEP_TITLES"), titles);
    state->priority = -1;
}

void sequence_fwd(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    const int count = item ? static_cast<int>(item->steps.size()) : 0;
    ++state->step;
    while (state->step < count - 1 && item->steps[state->step].condition &&
           cond_is_true(item->steps[state->step].condition, session, true) != 1)
        ++state->step;
    set_step_props(session, state);
}

void sequence_back(session_t* session, engine_state_t* state)
{
    if (!session || !state) {
        LOG_NULL_PARAM();
        return;
    }
    seq_item_t* item = session_current_sequence(session);
    if (item && !item->stack.empty()) {
        size_t visited = 0;
        while (visited < item->stack.size() && !item->stack[visited].visited)
            ++visited;
        if (visited < item->stack.size())
            for (size_t i = 0; i < visited; ++i)
                seq_stack_pop(session);
        if (!item->stack.empty()) {
            *state = item->stack.front();
            seq_stack_pop(session);
        }
    }
    set_step_props(session, state);
}

int sequence_execute(session_t* session)
{
    if (!session || session->sequences.items.empty())
        return -1;
    session->current_sequence = 0;
    // The documents are released on every way out, also when a dialog's end-of-input exception
    // passes through here on its way to the caller.
    struct DocumentRelease {
        session_t* session;
        ~DocumentRelease() { sequence_free_documents(session); }
    } release{session};
    loop_guard_scope guard;
    sequence_execute_container(session, &session->sequences.items[0]);
    print_log("sequence_execute: started");

    engine_state_t state;
    // A mistake of the package found while building the sequence ends the wizard before it starts.
    if (step_count(session) > 0 && wizard_package_error_text(session).empty()) {
        set_step_props(session, &state);
        do {
            print_log("sequence_execute: module = %d", state.step);
            const int r = state.anchor.empty() ? sequence_execute_document(session, &state)
                                               : sequence_execute_layers(session, &state);
            if (!wizard_package_error_text(session).empty())
                break;
            if (state.entry.empty() && state.priority == -2 && r == WIZARD_TRANSITION_OUT)
                sequence_fwd(session, &state);
            if (r == WIZARD_TRANSITION_BACK)
                sequence_back(session, &state);
        } while (state.step < step_count(session));
    }

    print_log("sequence_execute: finished");
    return 0;
}

void sequence_free_documents(session_t* session)
{
    if (!session)
        return;
    session->layer = nullptr;
    for (seq_item_t& item : session->sequences.items) {
        for (step_t& step : item.steps) {
            free_doc(step.document);
            step.id = step.action = step.condition = step.name = nullptr;
        }
        for (layer_t& layer : item.layers) {
            free_doc(layer.document);
            layer.id = layer_t().id;
            layer.condition = nullptr;
        }
        free_doc(item.document);
    }
}
