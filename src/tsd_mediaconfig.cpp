// tsd: reading "mediaconfig.xml" into the product model (see tsd.h).
//
// Texts are stored as the format gives them: expanded (with command execution), expanded only by
// non-empty properties, or raw with their references left for the code that uses them.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"
#include "wizard.h"
#include "xml.h"

namespace {

// The value of the last attribute named exactly `name`, or null.
const char* attribute(const node_t* node, const char* name)
{
    const char* value = nullptr;
    for (int32_t i = 0; node->keys && i < node->keys_count; ++i)
        if (node->keys[i].name && std::string(node->keys[i].name) == name)
            value = node->keys[i].value;
    return value;
}

bool has_text(const node_t* node)
{
    return node->text != nullptr;
}

std::string raw_text(const node_t* node)
{
    return node->text ? std::string(node->text) : std::string();
}

// The leading decimal number of the text (atol rules), kept within the range of int.
int number(const std::string& text)
{
    long long value = strtoint(text);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The named children of a node (none for a self-closed element).
std::vector<node_t*> children(const node_t* node)
{
    std::vector<node_t*> out;
    for (int32_t i = 0; node->childs && i < node->childs_count; ++i)
        if (node->childs[i].name)
            out.push_back(&node->childs[i]);
    return out;
}

// Text fields taken only from an element with text, expanded with command execution or raw.
struct text_row_t {
    const char* element;
    std::string Component::*field;
    bool expand;
};

const text_row_t kProductTexts[] = {
    {"GUID", &Component::m_guid, false},
    {"InstallDir", &Component::m_install_dir, false},
    {"InstallSubdir", &Component::m_install_subdir, true},
};

const text_row_t kComponentTexts[] = {
    {"RPMProductCode", &Component::m_rpm_product_code, true},
    {"RPMProductRelease", &Component::m_rpm_product_release, true},
    {"RPMFileDir", &Component::m_rpm_file_dir, false},
    {"NONRPMProductCode", &Component::m_nonrpm_product_code, true},
    {"Version", &Component::m_version, true},
    {"InstallStatus", &Component::m_install_status, true},
    {"InstallDir", &Component::m_install_dir, false},
    {"Abbr", &Component::m_abbr, true},
    {"Shared", &Component::m_shared, true},
    {"Exclusive", &Component::m_exclusive, true},
};

struct reader_t {
    TSD& model;
    session_t* session;
    std::set<std::string> types;

    std::string expanded(const node_t* node) { return expand_operand(session, raw_text(node), true); }

    // A localised field: an element without locale fills an empty field, an element of the current
    // language overwrites it. `string_id` (a component's Name) takes the raw text together with the
    // first element without locale that meets an empty field.
    void localise(std::string& field, node_t* node, std::string* string_id)
    {
        if (!has_text(node))
            return;
        if (model.is_node_for_default_locale(node) && field.empty()) {
            field = expanded(node);
            if (string_id)
                *string_id = raw_text(node);
        }
        if (model.is_node_for_current_locale(node))
            field = expanded(node);
    }

    void read_layers(Component* record, const node_t* layers)
    {
        env_t* index = component_layer_index(record);
        for (const node_t* layer : children(layers)) {
            env_t* map = component_new_layer(record);
            for (const node_t* entry : children(layer))
                env_set_string_internal(map, entry->name, expanded(entry), false);
            env_set_string_internal(index, layer->name, inttostr(static_cast<long long>(reinterpret_cast<intptr_t>(map))),
                                    false);
        }
    }

    void classify_proxy(const std::string& url)
    {
        const std::string key("THIRD_PARTY_COMPONENTS");
        if (url.empty()) {
            print_log("%s: no proxy.xml is specified. Looks like this is download-only mode created package.", "init");
        } else if (is_local_uri(url)) {
            if (env_get_string(session, key) != "online")
                env_set_string(session, key, std::string("offline"));
            print_log("%s: cached proxURL is specified in the directory '%s'", "init", url.c_str());
        } else {
            env_set_string(session, key, std::string("online"));
        }
    }

    // The attributes of a Product (id and platform) or a Component element (all of them).
    void read_attributes(Component* c, const node_t* element, bool component)
    {
        for (int32_t i = 0; element->keys && i < element->keys_count; ++i) {
            const xml_key_t& key = element->keys[i];
            if (!key.name || !key.value)
                continue;
            const std::string name(key.name);
            if (name == "id")
                c->m_number = c->m_dependency_id = number(key.value);
            else if (name == "platform")
                c->m_platform = key.value;
            else if (!component)
                continue;
            else if (name == "depend")
                c->m_depend = key.value;
            else if (name == "condition")
                c->m_condition = key.value;
            else if (name == "mandatory")
                c->m_mandatory = number(key.value);
            else if (name == "invisible")
                c->m_invisible = number(key.value);
            else if (name == "core")
                c->m_core = number(key.value) != 0;
        }
        component_layer_index(c);
    }

    // A text row taken only from an element with text. True when the row names the element.
    bool read_text_row(Component* c, node_t* node, const text_row_t* rows, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(node->name, rows[i].element) != 0)
                continue;
            if (has_text(node))
                c->*rows[i].field = rows[i].expand ? expanded(node) : raw_text(node);
            return true;
        }
        return false;
    }

    void read_component(Component* c, node_t* element)
    {
        read_attributes(c, element, true);
        for (node_t* node : children(element)) {
            const std::string name(node->name);
            if (name == "Name") {
                localise(c->m_name, node, &c->m_string_id);
            } else if (name == "Type") {
                if (has_text(node)) {
                    c->setType(raw_text(node));
                    types.insert(raw_text(node));
                }
            } else if (name == "ProxyURL") {
                c->setProxyURL(expanded(node));
                classify_proxy(c->m_proxy_url);
            } else if (name == "Description") {
                localise(c->m_description, node, nullptr);
            } else if (name == "ArchGroup") {
                localise(c->m_arch_group, node, nullptr);
            } else if (name == "Layers") {
                read_layers(c, node);
            } else if (read_text_row(c, node, kComponentTexts, sizeof kComponentTexts / sizeof kComponentTexts[0])) {
            } else if (name == "Data") {
                if (has_text(node))
                    c->m_size = number(expanded(node));
            } else if (name == "Selected") {
                if (!has_text(node))
                    continue;
                c->setSelected(number(raw_text(node)) != 0, true);
                c->m_media_selected = c->getSelected();
                print_log("kest_init_products_list: component_node is %s",
                          c->m_media_selected ? "selected" : "not selected");
            }
        }
        c->m_kind = 2;
    }

    // Builds the product and appends it to the model; false when a record cannot be allocated.
    bool read_product(node_t* element)
    {
        Component* product = new (std::nothrow) Component(session);
        if (!product) {
            error("kest_init_products_list: 'product' allocation failed");
            return false;
        }
        read_attributes(product, element, false);
        for (node_t* node : children(element)) {
            const std::string name(node->name);
            if (name == "Name") {
                localise(product->m_name, node, nullptr);
            } else if (name == "Description") {
                localise(product->m_description, node, nullptr);
            } else if (name == "Layers") {
                read_layers(product, node);
            } else if (read_text_row(product, node, kProductTexts, sizeof kProductTexts / sizeof kProductTexts[0])) {
            } else if (name == "Component") {
                Component* c = new (std::nothrow) Component(session);
                if (!c) {
                    error("kest_init_products_list: 'component' allocation failed");
                    delete product;
                    return false;
                }
                read_component(c, node);
                product->addSubcomponent(c);
            }
        }
        product->m_kind = 2;
        model.addProduct(product);
        return true;
    }

    // Walks the children of the top-level element; false when a record cannot be allocated.
    bool read_root(node_t* root)
    {
        for (node_t* node : children(root)) {
            const std::string name(node->name);
            if (name == "Name") {
                const std::string value = expanded(node);
                if (!env_exists(session, std::string("SUITE_NAME_MULTILINE")))
                    env_set_string(session, std::string("SUITE_NAME_MULTILINE"), value);
                env_set_string(session, std::string("SUITE_NAME"), remove_newlines(value));
            } else if (name == "Description") {
                if (has_text(node))
                    env_set_string(session, std::string("SUITE_DESCRIPTION"), raw_text(node));
            } else if (name == "GUID") {
                if (has_text(node))
                    env_set_string(session, std::string("SUITE_GUID"), raw_text(node));
            } else if (name == "Env") {
                for (const node_t* entry : children(node))
                    if (has_text(entry) && !env_exists(session, std::string(entry->name)))
                        env_set_string(session, std::string(entry->name), raw_text(entry));
            } else if (name == "Product") {
                if (!read_product(node))
                    return false;
            } else {
                env_set_string(session, name, expand_operand_if_exist(session, raw_text(node)));
            }
        }
        return true;
    }
};

struct document_guard_t {
    document_t doc{nullptr, 0};
    ~document_guard_t() { xml_free_doc(&doc); }
};

std::string node_locale(const node_t* node)
{
    const char* locale = attribute(node, "locale");
    return locale ? std::string(locale) : std::string();
}

// The media configuration: "mediaconfig.xml" in the package folder, else in the configuration
// folder.
std::string media_config_file(session_t* session)
{
    std::string file = env_get_string(session, std::string("PACKAGE_DIR")) + "/mediaconfig.xml";
    if (!file_exists(file))
        file = env_get_string(session, std::string("CONFIG_DIR")) + "/mediaconfig.xml";
    return file;
}

// One line for each product and component that this machine's platform leaves out, so that a
// package maker sees why a component never shows up. The selection rules ask the same platform
// test again later, quietly.
void log_platform_mismatches(TSD& tsd, session_t* session)
{
    const std::string host = host_platform_label(session);
    for (Component* record : model_records(tsd)) {
        if (record->checkComponent())
            continue;
        const bool product = record->m_parent == nullptr;
        print_log("kest_init_products_list: %s '%s' is skipped: its platform \"%s\" does not name this machine's %s",
                  product ? "product" : "component", (product ? record->m_name : record->m_abbr).c_str(),
                  record->m_platform.c_str(), host.c_str());
    }
}

// The first id that two products, or two components of one product, share (a dependency's
// "product id.component id" would name either), in words that name it; "" when there is none.
std::string shared_id(const std::vector<Component*>& products)
{
    auto first_repeat = [](const std::vector<Component*>& records) -> std::pair<Component*, Component*> {
        for (size_t i = 0; i < records.size(); ++i)
            for (size_t j = i + 1; j < records.size(); ++j)
                if (records[i] && records[j] && records[i]->m_number == records[j]->m_number)
                    return {records[i], records[j]};
        return {nullptr, nullptr};
    };
    const auto products_pair = first_repeat(products);
    if (products_pair.first)
        return "mediaconfig.xml: two products have the id " + std::to_string(products_pair.first->m_number) + " (" +
               products_pair.first->m_name + " and " + products_pair.second->m_name + ")";
    for (Component* product : products) {
        const auto pair = product ? first_repeat(product->m_subcomponents) : std::pair<Component*, Component*>();
        if (pair.first)
            return "mediaconfig.xml: the product " + product->m_name + " has two components with the id " +
                   std::to_string(pair.first->m_number) + " (" + pair.first->m_name + " and " + pair.second->m_name +
                   ")";
    }
    return std::string();
}

// The first `depend` of a component that names no component of the media configuration (a
// dependency that would be dropped without a word), in words that name it; "" when there is none.
std::string unresolved_dependency(const std::vector<Component*>& products)
{
    for (Component* product : products) {
        for (Component* component : product ? product->m_subcomponents : std::vector<Component*>()) {
            if (!component)
                continue;
            for (const std::string& group : splitString(component->m_depend, ";"))
                for (const std::string& token : splitString(group, "|")) {
                    std::string problem;
                    if (!tsd_dependency_target(products, token, problem))
                        return "mediaconfig.xml: the component " + component->m_name + " has depend=\"" +
                               component->m_depend + "\": \"" + token + "\" names no component";
                }
        }
    }
    return std::string();
}

} // namespace

bool TSD::is_node_for_current_locale(node_t* node)
{
    if (!node)
        return false;
    std::string language = env_get_string(m_session, std::string("LANG"));
    if (language == "default")
        language.clear();
    return node_locale(node) == language;
}

bool TSD::is_node_for_default_locale(node_t* node)
{
    return node && node_locale(node).empty();
}

std::string media_config_suite_guid(session_t* session)
{
    std::unique_ptr<char, decltype(&std::free)> text(get_file(path(media_config_file(session)), 1, nullptr),
                                                     &std::free);
    document_guard_t parsed;
    if (!text || xml_parse(text.get(), &parsed.doc) != 0 || parsed.doc.count < 1)
        return std::string();
    for (node_t* node : children(&parsed.doc.nodes[0]))
        if (std::strcmp(node->name, "GUID") == 0 && has_text(node))
            return raw_text(node);
    return std::string();
}

int TSD::init()
{
    session_t* session = m_session;
    const std::string file = media_config_file(session);
    print_log("kest_init_products_list: Mediaconfig located here \"%s\"", file.c_str());

    std::unique_ptr<char, decltype(&std::free)> text(get_file(path(file), 1, nullptr), &std::free);
    if (!text) {
        error("kest_init_products_list: mediaconfig is missing");
        return -1;
    }
    document_guard_t parsed;
    // A document without one complete top-level element is as unreadable as one that fails to
    // parse: a truncated file must not read as a package without products.
    if (xml_parse(text.get(), &parsed.doc) != 0 || parsed.doc.count < 1) {
        error("kest_init_products_list: failed to parse mediaconfig.xml file");
        return -1;
    }
    text.reset();

    reader_t reader{*this, session, {}};
    if (!reader.read_root(&parsed.doc.nodes[0]))
        return -1;
    std::string mistake = shared_id(m_products);
    if (mistake.empty())
        mistake = unresolved_dependency(m_products);
    if (!mistake.empty()) {
        wizard_package_error(session, mistake);
        return -1;
    }

    std::string providers;
    for (const std::string& type : reader.types)
        providers += type + ";";
    env_set_string(session, std::string("KEST_CONTENTS_PROVIDERS"), providers);
    log_platform_mismatches(*this, session);
    return 0;
}
