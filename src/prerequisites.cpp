// prerequisites: the definition files and the issue lists (see prerequisites.h).
#include "prerequisites.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "env.h"
#include "log.h"
#include "session.h"
#include "store.h"
#include "strutil.h"
#include "wizard.h"

// Loads prerequisite definitions into tables of the session and appends found problems to the
// issue lists. prerequisites_init_data drives the loading: it resets the record, gives the tables
// their first sizes, reads the main definition file and walks a queue of parsed documents that
// grows as "include" elements are met. Its element handlers fill the operating-system, package and
// per-product tables, so they need the sized tables and, for the supported lists, an already
// registered product group. Reporting comes afterwards, since prerequisites_report_issue looks up
// the product names gathered during loading. The two significance numbers are globals, shared by
// all sessions.
int g_critical_sig = 0;
int g_optional_sig = 0;

namespace {

// First sizes and growth steps of the tables. Storing the 50th operating-system record fills index
// 49, brings the count to 50 and grows the table at once to 60 slots.
constexpr int kOsCapacity = 50;
constexpr int kOsGrowth = 10;
constexpr int kPackageCapacity = 5;
constexpr int kPackageGrowth = 10;
constexpr int kProductCapacity = 5;
constexpr int kProductGrowth = 3;
// The generated full description keeps what a 4096-byte buffer with a limit of 4095 would keep.
constexpr size_t kTemplateLimit = 4094;

bool named(const node_t& node, const char* name)
{
    return node.name && std::strcmp(node.name, name) == 0;
}

// The count is trusted only when the array pointer is set, so a node without attributes gives 0
// and the loops over keys never touch a null array.
int key_count(const node_t& node)
{
    return node.keys ? node.keys_count : 0;
}

int child_count(const node_t& node)
{
    return node.childs ? node.childs_count : 0;
}

const char* or_text(const std::optional<std::string>& text, const char* fallback)
{
    return text ? text->c_str() : fallback;
}

// Text that does not start with a number gives 0, and reading stops at the first character that
// does not belong to the number, so "12abc" gives 12.
long atol_of(const std::string& text)
{
    return std::atol(text.c_str());
}

// Puts a record into the table's free slot; the table grows by `growth` as soon as its count
// reaches its capacity, so that a free slot is always left. -1 (logged) when it cannot grow.
template <typename T>
int store_record(std::vector<T>& table, int& count, int& capacity, int growth, T&& record)
{
    // The write comes before the capacity test and relies on the free slot left by the previous
    // call. Callers compare the count with the table's real size first, because a growth that
    // failed leaves no such slot.
    table[static_cast<size_t>(count)] = std::move(record);
    ++count;
    if (count >= capacity) {
        try {
            table.resize(static_cast<size_t>(capacity + growth));
        } catch (const std::bad_alloc&) {
            // The record is already stored and counted at this point; only the spare slot for the
            // next one could not be made. The capacity stays as it was, so it still matches the
            // table's size.
            LOG_ALLOC_FAILED();
            return -1;
        }
        capacity += growth;
    }
    return 0;
}

} // namespace

// ---- the record ---------------------------------------------------------------------------------

prerequisites_t::~prerequisites_t()
{
    reset();
}

// Brings the record back to its empty state, and serves the destructor, the start of a load and a
// load whose first allocation failed. With all capacities but the documents' at 0 and the tables
// empty, the element handlers refuse to store until prerequisites_init_data has sized them again.
void prerequisites_t::reset()
{
    // The documents are released before the array is overwritten below, since that assignment
    // discards the pointers xml_free_doc needs. Slots beyond document_count were never parsed
    // into.
    for (int i = 0; i < document_count; ++i)
        xml_free_doc(&documents[static_cast<size_t>(i)]);
    documents = {};
    document_count = 0;
    document_capacity = kDocumentCapacity;
    os_definitions.clear();
    os_count = 0;
    os_capacity = 0;
    current_arch_lists.clear();
    other_arch_lists.clear();
    detected_tags.clear();
    packages.clear();
    package_count = 0;
    package_capacity = 0;
    product_names.clear();
    product_capacity = 0;
    product_count = 0;
}

// ---- definitions --------------------------------------------------------------------------------

namespace {

// What reading one definition file came to.
enum class definitions_read { read, refused, mistake };

// Reads one definition file of the store into the next document slot; `includer` is the file that
// includes it, "" for the main one. A main file the store does not hold means a package without
// definitions (`refused`, nothing read); an included file it does not hold, or any file that does
// not parse, is a mistake of the package, named with the file (and the line).
definitions_read read_definitions(session_t* session, const char* container, const char* file,
                                  const std::string& includer)
{
    print_log("prerequisites_read_config: started");
    if (!session || !container || !file) {
        log_null_arg("prerequisites_read_config: parameter is null");
        return definitions_read::refused;
    }
    print_log("prerequisites_read_config: reading %s::%s", container, file);
    prerequisites_t& record = session->prerequisites;
    // With three slots, the main file leaves room for two more. Nothing here looks for repeats, so
    // a file that is included twice takes two slots, and this limit is also what ends a chain of
    // files including each other.
    if (record.document_count >= record.document_capacity) {
        error("prerequisites_read_config: %s::%s is not read: at most %d definition files are read", container,
              file, record.document_capacity);
        // Counts as refused rather than as a mistake, so one include too many does not change the
        // result of prerequisites_init_data.
        return definitions_read::refused;
    }
    std::string content;
    if (store_file_get_content(&session->cab, container, file, content) < 0) {
        error("prerequisites_read_config: can't read %s::%s.", container, file);
        // An empty includer marks the main file, whose absence is an accepted state. For an
        // included file the absence is reported as a package error that names the including file.
        if (includer.empty())
            return definitions_read::refused;
        const std::string what = std::string("prerequisite definition file ") + file + " (container \"" + container +
                                 "\") is not in the package store";
        wizard_package_error(session, includer + ": the included " + what);
        return definitions_read::mistake;
    }
    document_t& doc = record.documents[static_cast<size_t>(record.document_count)];
    std::string failure;
    xml_parse(content.c_str(), &doc, file, &failure);
    // The slot is counted even when parsing failed, so that reset hands it to xml_free_doc and the
    // next read does not overwrite it.
    ++record.document_count;
    print_log("prerequisites_read_config: finished");
    // The failure text is the only sign of a parse error looked at here: empty means the document
    // was read.
    if (failure.empty())
        return definitions_read::read;
    wizard_package_error(session, failure);
    return definitions_read::mistake;
}

} // namespace

int prerequisites_read_config(session_t* session, char* container, char* file)
{
    // Passes no includer, so a file absent from the store is treated like an absent main file.
    // Callers cannot tell refused from mistake, as both become -1.
    return read_definitions(session, container, file, std::string()) == definitions_read::read ? 0 : -1;
}

int prerequisites_proceed_os_node(session_t* session, node_t* node)
{
    if (!session || !node) {
        LOG_NULL_PARAM();
        return -1;
    }
    // This array and the pointer array below are matched by index: "tag" at 0 goes to
    // definition.tag, "family" at 8 to definition.family. A new attribute has to be inserted at
    // the same position in both.
    static const char* const kNames[] = {"tag", "release", "file1", "file2", "content1",
                                         "content2", "fakes", "help", "family"};
    prerequisites_t& record = session->prerequisites;
    // Compares with the real table size, not os_capacity. It stops a call made before the tables
    // exist, as well as one made after a growth that failed.
    if (record.os_count >= static_cast<int>(record.os_definitions.size())) {
        error("prerequisites_proceed_os_node: the definition table is not initialised");
        return -1;
    }
    os_definition_t definition;
    std::optional<std::string>* fields[] = {&definition.tag, &definition.release, &definition.file1,
                                            &definition.file2, &definition.content1, &definition.content2,
                                            &definition.fakes, &definition.help, &definition.family};
    for (int k = 0; k < key_count(*node); ++k) {
        const xml_key_t& key = node->keys[k];
        if (!key.name)
            continue;
        for (size_t f = 0; f < sizeof kNames / sizeof kNames[0]; ++f) {
            // An attribute without a value becomes an empty text, which stays distinct from an
            // attribute that is absent. Names outside the table are passed over without a log
            // line.
            if (std::strcmp(key.name, kNames[f]) == 0)
                *fields[f] = key.value ? key.value : "";
        }
    }
    // Logged before the store, because the definition is moved into the table on the next line and
    // its texts can't be relied on afterwards.
    print_log("prerequisites_proceed_os_node: %s definition loaded", or_text(definition.tag, "(no tag)"));
    return store_record(record.os_definitions, record.os_count, record.os_capacity, kOsGrowth, std::move(definition));
}

// Collects the attributes first and stores only after the loop, so "arch" and "list" may come in
// either order. When several elements of one product name the same architecture, the last list
// wins.
int prerequisites_proceed_supported_os_list_node(session_t* session, int product, node_t* node)
{
    if (!session || !node) {
        LOG_NULL_PARAM();
        return -1;
    }
    std::string arch;
    std::string list;
    for (int k = 0; k < key_count(*node); ++k) {
        const xml_key_t& key = node->keys[k];
        const char* name = key.name ? key.name : "";
        const char* value = key.value ? key.value : "";
        if (std::strcmp(name, "arch") == 0)
            arch = value;
        else if (std::strcmp(name, "list") == 0)
            list = expand_operand(session, std::string(value), true);
        else
            print_log("prerequisites_proceed_supported_os_list_node: ERROR: unexpected attribute %s", name);
    }
    if (!env_exists(session, "ARCH")) {
        error("prerequisites_proceed_supported_os_list_node: my_arch is null");
        return -1;
    }
    prerequisites_t& record = session->prerequisites;
    // The number indexes both architecture tables, whose size is at least the product capacity, so
    // a number below product_count is always in range.
    if (product < 0 || product >= record.product_count) {
        error("prerequisites_proceed_supported_os_list_node: product %d is not known", product);
        return -1;
    }
    const std::string current = env_get_string(session, "ARCH");
    // Just two architectures are told apart: for ARCH "QX32" the other is "MORVA64", and for
    // whatever else ARCH holds it is "QX32".
    const std::string other = current == "QX32" ? "MORVA64" : "QX32";
    auto store = [&](std::vector<std::optional<std::string>>& lists) {
        std::optional<std::string>& slot = lists[static_cast<size_t>(product)];
        if (slot) {
            print_log("prerequisites_proceed_supported_os_list_node: WARNING: supported OS list was already defined: %s",
                      slot->c_str());
        }
        slot = list;
    };
    // One element can fill both tables. With ARCH "MORVA64" and arch "QX32;MORVA64", the first
    // piece sets the other list and the second the current one, both to the same text. Pieces that
    // match neither are ignored.
    for (const std::string& piece : splitString(arch, ";")) {
        if (piece == current) {
            print_log("prerequisites_proceed_supported_os_list_node: found the list os OSes for the current architecture");
            store(record.current_arch_lists);
        } else if (piece == other) {
            print_log("prerequisites_proceed_supported_os_list_node: found the list os OSes for the other architecture");
            store(record.other_arch_lists);
        }
    }
    return 0;
}

int prerequisites_proceed_required_node(session_t* session, int product, node_t* node)
{
    if (!session || !node) {
        LOG_NULL_PARAM();
        return -1;
    }
    // An element without a package is only logged, and the 0 lets prerequisites_init_data go on
    // with the next element.
    if (!xml_node_get_key(node, "package")) {
        print_log("prerequisites_proceed_required_node: ERROR: unknown \"required\" node");
        return 0;
    }
    return prerequisites_proceed_package_node(session, product, node);
}

std::string prerequisites_fill_template(const std::string& format, const std::string& first,
                                        const std::string& second)
{
    const std::string* args[] = {&first, &second};
    size_t next = 0;
    std::string out;
    // The length is tested before each step, but an inserted argument can carry the text past the
    // limit in one go, which is why it is cut again after the loop.
    for (size_t i = 0; i < format.size() && out.size() < kTemplateLimit; ++i) {
        // A "%" that ends the format has no character after it to inspect, so it is copied like
        // ordinary text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        const char c = format[i + 1];
        if (c == '%') {
            out += '%';
            ++i;
        } else if (c == 's') {
            // A third "%s" finds no argument and vanishes: "%s-%s-%s" with "a" and "b" gives
            // "a-b-".
            if (next < 2)
                out += *args[next];
            ++next;
            ++i;
        } else if (c == 'n') {
            ++i;
        } else if ((c == '1' || c == '2') && format.compare(i + 2, 2, "$s") == 0) {
            // Numbered places don't move the sequential counter: "%2$s %s" with "a" and "b" gives
            // "b a". The jump of 3 plus the loop's own step passes the four characters.
            out += *args[c - '1'];
            i += 3;
        } else {
            // Only the "%" is written here; the character after it is copied by the next pass, so
            // "%d" comes out as "%d".
            out += '%';
        }
    }
    if (out.size() > kTemplateLimit)
        out.resize(kTemplateLimit);
    return out;
}

int prerequisites_proceed_package_node(session_t* session, int product, node_t* node)
{
    if (!session || !node) {
        LOG_NULL_PARAM();
        return -1;
    }
    prerequisites_t& record = session->prerequisites;
    // The position is taken before storing, since it becomes part of the generated property name
    // further down.
    const int index = record.package_count;
    if (index >= static_cast<int>(record.packages.size())) {
        error("prerequisites_proceed_package_node: the package table is not initialised");
        return -1;
    }
    required_package_t package;
    package.product = product;
    for (int k = 0; k < key_count(*node); ++k) {
        const xml_key_t& key = node->keys[k];
        const char* name = key.name ? key.name : "";
        const std::string value = key.value ? key.value : "";
        if (std::strcmp(name, "package") == 0)
            package.package = value;
        else if (std::strcmp(name, "condition") == 0)
            package.condition = value;
        else if (std::strcmp(name, "rpm") == 0)
            package.rpm = value;
        else if (std::strcmp(name, "short_desc") == 0)
            package.short_desc = value;
        else if (std::strcmp(name, "full_desc") == 0)
            package.full_desc = value;
        else if (std::strcmp(name, "flag") == 0)
            package.flag = value;
        else if (std::strcmp(name, "version") == 0)
            package.version = env_replace_tags(value);
        else if (std::strcmp(name, "severity") == 0)
            package.severity = static_cast<int>(atol_of(value));
        else if (std::strcmp(name, "title") != 0)
            print_log("prerequisites_proceed_package_node: ERROR: unexpected attribute %s", name);
    }
    print_log("prerequisites_proceed_package_node: package %s with version condition %s will be required",
              or_text(package.package, "(null)"), or_text(package.version, "(null)"));
    // The defaults apply only to absent attributes. One that is present but empty counts as given
    // and stays empty.
    if (!package.short_desc)
        package.short_desc = "prerequisite_package_not_detected_short";
    if (!package.full_desc) {
        // Issue lists carry property names, so the filled text is put into a property and the
        // record gets its name. The table position keeps the names apart: the first package uses
        // "prerequisite_package_not_detected_full_0".
        const std::string name = "prerequisite_package_not_detected_full_" + inttostr(index);
        const std::string text =
            prerequisites_fill_template(env_get_string(session, "prerequisite_package_not_detected_full_temp"),
                                        package.package.value_or(""), package.version.value_or(""));
        env_set_string(session, name, text);
        package.full_desc = name;
    }
    return store_record(record.packages, record.package_count, record.package_capacity, kPackageGrowth,
                        std::move(package));
}

namespace {

// Adds a product group; its number, or -1 when the per-product tables cannot grow.
int add_product(prerequisites_t& record, const node_t& group)
{
    const char* name = xml_node_get_key(&group, "name");
    const int number = record.product_count;
    if (number >= static_cast<int>(record.product_names.size()))
        return -1;
    // An absent name is kept as absent rather than as an empty text; prerequisites_report_issue
    // relies on that to leave the short token of such a group unchanged.
    record.product_names[static_cast<size_t>(number)] =
        name ? std::optional<std::string>(name) : std::nullopt;
    print_log("prerequisites_init_data: started processing prerequisites for %s product", name ? name : "unnamed");
    ++record.product_count;
    // The fifth group brings the count to 5 and takes all three tables from 5 to 8 entries. They
    // are indexed by the same product number, so they have to grow together.
    if (record.product_count >= record.product_capacity) {
        try {
            const size_t size = static_cast<size_t>(record.product_capacity + kProductGrowth);
            record.product_names.resize(size);
            record.current_arch_lists.resize(size);
            record.other_arch_lists.resize(size);
        } catch (const std::bad_alloc&) {
            error("prerequisites_init_data: realloc failure");
            return -1;
        }
        // Raised only once all three tables have the new size, so the capacity never promises a
        // slot that one of them lacks.
        record.product_capacity += kProductGrowth;
    }
    return number;
}

} // namespace

int prerequisites_init_data(session_t* session)
{
    print_log("prerequisites_init_data: started");
    if (!session) {
        log_null_arg("prerequisites_init_data: session is null");
        return -1;
    }
    prerequisites_t& record = session->prerequisites;
    record.reset();
    try {
        record.packages.resize(kPackageCapacity);
        record.os_definitions.resize(kOsCapacity);
        record.product_names.resize(kProductCapacity);
        record.current_arch_lists.resize(kProductCapacity);
        record.other_arch_lists.resize(kProductCapacity);
    } catch (const std::bad_alloc&) {
        error("prerequisites_init_data: calloc failure");
        // Drops the tables that were already sized, leaving none half prepared.
        record.reset();
        return -1;
    }
    record.package_capacity = kPackageCapacity;
    record.os_capacity = kOsCapacity;
    record.product_capacity = kProductCapacity;

    const char* const main_file = "prerequisites_prod_def.xml";
    // A mistake in the main file does not stop the loading; it is remembered and turns the final
    // result into -1.
    bool mistake = read_definitions(session, "_internal_", main_file, std::string()) == definitions_read::mistake;
    // The name of each document read, for the lines about the files it includes.
    std::vector<std::string> names(static_cast<size_t>(record.document_count), main_file);

    // document_count is read anew on every pass, because includes met in the body append
    // documents. Files are thus handled in the order they were read: the main file's remaining
    // elements come before those of a file it includes.
    for (int d = 0; d < record.document_count; ++d) {
        print_log("prerequisites_init_data: processing XML file #%d", d + 1);
        const document_t& doc = record.documents[static_cast<size_t>(d)];
        if (!doc.nodes || doc.count < 1)
            continue;
        // Children are walked through the document's own tree, which later reads do not move.
        const node_t& top = doc.nodes[0];
        // The element name of these children is not checked: each child of the root takes the next
        // product number, also one without a name.
        for (int g = 0; g < child_count(top); ++g) {
            node_t& group = top.childs[g];
            // The group is registered before its elements are read, as the supported_os handler
            // rejects a product number that is not below product_count.
            const int product = add_product(record, group);
            if (product < 0)
                return -1;
            for (int e = 0; e < child_count(group); ++e) {
                node_t& element = group.childs[e];
                // The os and package readers fail only when their table cannot grow.
                if (named(element, "os")) {
                    if (prerequisites_proceed_os_node(session, &element) != 0)
                        return -1;
                } else if (named(element, "supported_os")) {
                    // The result is not used: when ARCH is undefined this element's list is lost,
                    // but loading continues.
                    prerequisites_proceed_supported_os_list_node(session, product, &element);
                } else if (named(element, "required")) {
                    if (prerequisites_proceed_required_node(session, product, &element) != 0)
                        return -1;
                } else if (named(element, "include")) {
                    char* component = xml_node_get_key(&element, "component");
                    char* file = xml_node_get_key(&element, "file");
                    // "prerequsites" stays: log readers match this line as it is.
                    print_log("prerequsites_init_data: inclusion of %s file", file ? file : "(null)");
                    if (read_definitions(session, component, file, names[static_cast<size_t>(d)]) ==
                        definitions_read::mistake)
                        mistake = true;
                    // Keeps names in step with documents. A refused include leaves the count
                    // unchanged and adds no name, and a file that failed to parse still adds one
                    // because its slot was counted. The pointer is not null here, since
                    // read_definitions refuses a null one before counting.
                    if (names.size() < static_cast<size_t>(record.document_count))
                        names.push_back(file);
                }
            }
        }
    }

    // Reached only when no table failure ended the load early; after such a return both globals
    // keep their previous values.
    g_critical_sig = static_cast<int>(atol_of(env_get_string(session, "prerequisite_critical_significance")));
    g_optional_sig = static_cast<int>(atol_of(env_get_string(session, "prerequisite_warn_significance")));

    print_log("prerequisites_init_data: the following products have defined prerequisites:");
    for (int p = 0; p < record.product_count; ++p) {
        const std::optional<std::string>& name = record.product_names[static_cast<size_t>(p)];
        print_log("%d=%s", p, name ? name->c_str() : "name is not defined");
    }
    print_log("prerequisites_init_data: finished");
    return mistake ? -1 : 0;
}

// ---- issue lists --------------------------------------------------------------------------------

void prerequisites_append_issue(session_t* session, const std::string& significance, const std::string& short_token,
                                const std::string& full_token)
{
    // Entries of the three lists belong together by position, so every issue has to add one token
    // to each. Tokens are joined unchanged, and a caller must pass ones without ";": otherwise the
    // later positions no longer match.
    env_set_string(session, "SIGNIFICANCE", env_get_string(session, "SIGNIFICANCE") + ";" + significance);
    env_set_string(session, "SHORT_DESC", env_get_string(session, "SHORT_DESC") + ";" + short_token);
    env_set_string(session, "FULL_DESC", env_get_string(session, "FULL_DESC") + ";" + full_token);
}

int prerequisites_report_issue(session_t* session, int product, int significance, const char* short_desc,
                               const char* full_desc)
{
    if (!session || !short_desc || !full_desc) {
        LOG_NULL_PARAM();
        return -1;
    }
    print_log("prerequisites_report_issue: reporting issue with severity %d, short_desc %s and full_desc %s",
              significance, short_desc, full_desc);
    const prerequisites_t& record = session->prerequisites;
    // Starts as the plain description name, which is also what gets reported when the group is
    // unknown or unnamed.
    std::string short_token = short_desc;
    if (product < 0 || product >= record.product_count) {
        warn("prerequisites_report_issue: product %d is not a product group of the definitions", product);
    } else if (const std::optional<std::string>& name = record.product_names[static_cast<size_t>(product)]) {
        // The number keeps apart products that report the same description. For product 2 named
        // "Server", "x_short" becomes "x_short_2" with the text "Server: " and the text of
        // "x_short"; without the suffix a second product would overwrite the first one's text.
        short_token += "_" + inttostr(product);
        // The text is looked up under the original short_desc, because the suffixed name is the
        // property being created here.
        env_set_string(session, short_token, *name + ": " + env_get_string(session, short_desc));
    }
    prerequisites_append_issue(session, inttostr(significance), short_token, full_desc);
    return 0;
}
