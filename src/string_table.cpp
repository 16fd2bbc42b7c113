// string_table: localized texts of a package (see string_table.h).
#include "string_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cond.h"
#include "env.h"
#include "fsinfo.h"
#include "log.h"
#include "pathutil.h"
#include "session.h"
#include "store.h"
#include "strutil.h"
#include "wizard.h"
#include "xml.h"

namespace {

// The includes of one walk over a table. A table is known by its store record, however an include
// names its container ("" matches every container, and a record may belong to several), so each
// table is read at most once a walk and the walk's work grows with the number of tables.
struct include_walk_state {
    int scopes = 0;            // walks open on this thread; the outermost one owns the state
    // The value -1 can't match an include, because records compared with it are 0 or more.
    int table = -1;            // the record of the walked table itself, -1 when unknown
    std::vector<int> chain;    // records of the includes being read, outermost first
    std::set<int> read;        // records read in this walk, the walked table's included
};
// Kept per thread, so walks on two threads don't see each other's chain or read set.
thread_local include_walk_state g_walk;

// One walk over a table, or nothing when a walk is open already (an element inside the table).
class include_walk {
public:
    // The constructor tests the counter before raising it, so just the first walk on the thread
    // sees 0 and becomes the outermost. Walks opened inside it by string_xml2prop raise the
    // counter and leave the chain and the read set as they are.
    explicit include_walk(int table = -1) : m_outermost(g_walk.scopes++ == 0)
    {
        if (!m_outermost)
            return;
        g_walk.table = table;
        // The walked table counts as read from the start, although no include brought it in.
        if (table >= 0)
            g_walk.read.insert(table);
    }
    ~include_walk()
    {
        --g_walk.scopes;
        // An inner walk ends while the outer one still needs the state, so the clearing waits for
        // the outermost. Clearing earlier would let a document be read twice and hide a cycle.
        if (m_outermost) {
            g_walk.table = -1;
            g_walk.chain.clear();
            g_walk.read.clear();
        }
    }
    // A copy would lower the counter a second time on destruction, so copying is ruled out.
    include_walk(const include_walk&) = delete;
    include_walk& operator=(const include_walk&) = delete;

private:
    bool m_outermost;
};

// The store record of each listed table, by its document's first element.
std::map<const node_t*, int>& table_records()
{
    // The key is the address of the document's node array, so an entry is valid just as long as
    // that document lives. string_table_free erases it before the nodes are freed.
    static std::map<const node_t*, int> records;
    return records;
}

// The names of every <string> element the tables set so far, also those with an empty text.
std::set<std::string>& declared_keys()
{
    // Names are added by string_xml2prop and stay for the life of the process; string_table_free
    // doesn't remove them.
    static std::set<std::string> keys;
    return keys;
}

// Keeps a record on the chain exactly while its document is walked. The destructor pops it on each
// way out of the block, which the cycle and depth checks rely on.
struct include_guard {
    explicit include_guard(int record) { g_walk.chain.push_back(record); }
    ~include_guard() { g_walk.chain.pop_back(); }
};

// A document owned by this scope.
struct scoped_doc {
    // Starts empty, so the destructor works on defined values even when nothing was parsed into
    // it.
    document_t doc{nullptr, 0};
    ~scoped_doc() { xml_free_doc(&doc); }
};

// The first child named `name` (exactly), or null.
node_t* first_child(node_t* node, const char* name)
{
    for (int i = 0; i < node->childs_count; ++i) {
        node_t* child = &node->childs[i];
        if (child->name && strcmp(child->name, name) == 0)
            return child;
    }
    return nullptr;
}

// Reads the table `name` of the package, whose text is `content`, into `doc`. A table that does not
// parse is a mistake of the package, named with the table and the line; false then.
bool parse_table(session_t* session, const std::string& name, const std::string& content, document_t* doc)
{
    std::string failure;
    const size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        // The reader would stop at the first NUL byte, and take what stands before it for the table.
        failure = name + " line " + std::to_string(1 + std::count(content.begin(), content.begin() + nul, '\n')) +
                  ": a NUL byte; a string table is UTF-8 text (is it saved as UTF-16?)";
        // xml_parse doesn't run on this path, so the document is emptied here. Callers loop over
        // it and free it later without looking at the result first.
        doc->nodes = nullptr;
        doc->count = 0;
    } else if (xml_parse(content.c_str(), doc, name, &failure) == 0) {
        return true;
    }
    wizard_package_error(session, failure);
    return false;
}

// The "default" part of a section, then the part of the front end.
void apply_section(session_t* session, node_t* section, const std::string& front_end)
{
    // The part's own name is neither "include" nor "string", so string_xml2prop just descends into
    // its children. A section may lack either part. The front end's texts are set after the
    // default ones, and this order must stay.
    if (node_t* part = first_child(section, "default"))
        string_xml2prop(session, part);
    if (node_t* part = first_child(section, front_end.c_str()))
        string_xml2prop(session, part);
}

} // namespace

// Each member is checked on its own, because string_table_init also calls this after some of its
// allocations failed. Calling it twice is harmless, as the pointers are null after the first call.
void string_table_free(session_t* session)
{
    if (!session)
        return;
    if (session->string_tables) {
        for (int i = 0; i < SESSION_STRING_TABLES; ++i) {
            // The entry must go before the nodes do: a later document could be allocated at the
            // same address and would then be taken for this record.
            table_records().erase(session->string_tables[i].nodes);
            xml_free_doc(&session->string_tables[i]);
        }
        free(session->string_tables);
        session->string_tables = nullptr;
    }
    for (char*** list : {&session->string_table_langs, &session->string_table_conds}) {
        if (*list) {
            for (int i = 0; i < SESSION_STRING_TABLES; ++i)
                free((*list)[i]);
            free(*list);
            *list = nullptr;
        }
    }
    // With -1 the next table read goes to slot 0, and string_table_bind finds no slot to check.
    session->string_table_last = -1;
}

int string_table_init(session_t* session)
{
    if (!session) {
        log_null_arg("string_table_init: session is NULL");
        return -1;
    }
    string_table_free(session);
    // Zeroed memory matters here: string_table_free visits all SESSION_STRING_TABLES slots, also
    // those that were never filled.
    session->string_tables = static_cast<document_t*>(calloc(SESSION_STRING_TABLES, sizeof(document_t)));
    session->string_table_langs = static_cast<char**>(calloc(SESSION_STRING_TABLES, sizeof(char*)));
    session->string_table_conds = static_cast<char**>(calloc(SESSION_STRING_TABLES, sizeof(char*)));
    if (!session->string_tables || !session->string_table_langs || !session->string_table_conds) {
        error("string_table_init: malloc failed");
        string_table_free(session);
        return -1;
    }
    return load_string_from_store(session);
}

int load_string_from_store(session_t* session)
{
    if (!session) {
        log_null_arg("load_string_from_store: session is null");
        return -1;
    }
    print_log("load_string_from_store: Let's get strings.ini content");
    std::string content;
    bool found = store_file_get_content(&session->cab, "_internal_", "strings.ini", content, nullptr) >= 0;
    // A missing "strings.ini" is passed on as null and ends in -1, while one that exists but is
    // empty gives 0 with no tables.
    return string_table_parse_ini(session, found ? content.c_str() : nullptr);
}

int string_table_parse_ini(session_t* session, const char* text)
{
    if (!session || !text) {
        log_null_arg("string_table_parse_ini: parameter is null");
        return -1;
    }
    if (!session->string_tables || !session->string_table_langs || !session->string_table_conds) {
        error("string_table_parse_ini: the string tables are not initialised");
        return -1;
    }
    print_log("string_table_parse_ini: start parsing of the strings definition \n%s\n", text);

    const std::string all(text);
    const int end = static_cast<int>(all.size());
    int pos = 0;
    while (pos < end) {
        // get_next_line skips blank lines itself, so an empty result means the end of the text and
        // not a gap between two entries.
        std::string line = get_next_line(all, end, pos);
        if (line.empty())
            break;
        // Empty fields are kept so that positions hold: "ru::a.xml" gives "ru", "" and "a.xml",
        // and the empty container then matches every container. Dropping empties would leave two
        // fields and the line would be skipped.
        std::vector<std::string> fields = splitString(line, ":", true);
        if (line[0] == '#' || fields.size() < 3) {
            print_log("string_table_parse_ini: less than 3 items in the line, skipping it");
            continue;
        }
        const std::string& lang = fields[0];
        const std::string& container = fields[1];
        const std::string& file = fields[2];
        const std::string condition = fields.size() > 3 ? fields[3] : std::string();

        print_log("string_table_parse_ini: get string file %s", file.c_str());
        std::string content;
        // The result is the record index, which is kept below to recognise this table when an
        // include names it.
        const int record = store_file_get_content(&session->cab, container.c_str(), file.c_str(), content, nullptr);
        if (record < 0) {
            error("string_table_parse_ini: can't read %s", file.c_str());
            return -1;
        }
        int slot = session->string_table_last + 1;
        if (slot >= SESSION_STRING_TABLES) {
            error("string_table_parse_ini: no free slot for %s, at most %d tables", file.c_str(),
                  SESSION_STRING_TABLES);
            return -1;
        }
        // The slot is taken before parsing. A table that fails to parse therefore still occupies
        // it, with its language and condition, and the loop goes on to the next line.
        session->string_table_last = slot;
        if (parse_table(session, file, content, &session->string_tables[slot]) && session->string_tables[slot].nodes)
            table_records()[session->string_tables[slot].nodes] = record;
        session->string_table_langs[slot] = strdup(lang.c_str());
        session->string_table_conds[slot] = strdup(condition.c_str());
    }
    return 0;
}

// Picks one slot, then walks its document. For slots "default", "ru", "default" with all
// conditions true, LANG "ru" takes slot 1 and LANG "fr" falls back to slot 2, the last default.
// Without LANG the wanted language is "default" itself, so the search stops at slot 0.
int string_table_bind(session_t* session)
{
    if (!session) {
        log_null_arg("string_table_bind: session is null");
        return -1;
    }
    print_log("string_table_bind: started");
    std::string lang = env_get_string(session, std::string("LANG"));
    if (lang.empty()) {
        print_log("string_table_bind: LANG is not defined. Use defualt");
        lang = "default";
    }

    int chosen = -1;
    int fallback = -1;
    if (session->string_tables && session->string_table_langs && session->string_table_conds) {
        for (int i = 0; i <= session->string_table_last && i < SESSION_STRING_TABLES; ++i) {
            const char* table_lang = session->string_table_langs[i] ? session->string_table_langs[i] : "";
            print_log("string_table_bind: check lang %s against %s", table_lang, lang.c_str());
            const char* condition = session->string_table_conds[i];
            // Any result other than 1 rules the table out, both as a match and as the fallback. A
            // null condition counts as fulfilled.
            if (condition && cond_is_true(condition, session, true) != 1)
                continue;
            // Noted without leaving the loop, since a table of the wanted language may still
            // follow.
            if (strcmp(table_lang, "default") == 0)
                fallback = i;
            if (lang == table_lang) {
                print_log("string_table_bind: desired lang is found");
                chosen = i;
                break;
            }
        }
    }
    if (chosen < 0)
        chosen = fallback;
    if (chosen < 0) {
        error("string_table_bind: default lang is missing");
        return -1;
    }

    print_log("string_table_bind: load properties from XML");
    document_t& doc = session->string_tables[chosen];
    const auto known = table_records().find(doc.nodes);
    // Opened around the whole loop so that all top-level elements share one read set. Otherwise
    // each string_xml2prop call below would start a walk of its own and could read the same
    // include again.
    include_walk walk(known != table_records().end() ? known->second : -1);
    // Results are ignored on purpose of the contract: a refused or unreadable include doesn't keep
    // the remaining elements from being set.
    for (int i = 0; i < doc.count && doc.nodes; ++i)
        string_xml2prop(session, &doc.nodes[i]);
    print_log("string_table_bind: finished");
    return 0;
}

// Works depth first in document order: the element itself, then its children, while an included
// document is walked at the place of its include. The result speaks for this element alone;
// failures in children or in included documents are logged but not returned.
int string_xml2prop(session_t* session, node_t* node)
{
    if (!node) {
        log_null_arg("string_xml2prop: NODE is NULL");
        return -1;
    }
    if (!session) {
        log_null_arg("string_xml2prop: session is NULL");
        return -1;
    }
    const char* name = node->name ? node->name : "";
    // Opens a walk when called from outside; inside a running walk or a recursive call it just
    // raises the counter.
    include_walk walk;

    if (strcmp(name, "include") == 0) {
        const char* component = xml_node_get_key(node, "component");
        const char* file = xml_node_get_key(node, "file");
        print_log("string_xml2prop: include directive %s:%s", component ? component : "", file ? file : "");
        if (component && file) {
            const auto unreadable = [&] {
                error("string_xml2prop: can't read %s::%s.", component, file);
                return -1;
            };
            // The record first: a table included again is refused or skipped without reading it.
            const int record = store_file_find(&session->cab, component, file);
            if (record < 0)
                return unreadable();
            // This test must come before the one on the read set. Records on the chain are in that
            // set too, so the other order would skip a cycle quietly instead of reporting it.
            // Example: table A includes B and B includes A; in B the record equals the walked
            // table, and the include is refused.
            if (record == g_walk.table ||
                std::find(g_walk.chain.begin(), g_walk.chain.end(), record) != g_walk.chain.end()) {
                error("string_xml2prop: include of %s::%s refused: it includes itself", component, file);
                return -1;
            }
            if (g_walk.read.count(record)) {
                print_log("string_xml2prop: include of %s::%s skipped: that table is read already", component, file);
            } else if (g_walk.chain.size() >= static_cast<size_t>(STRING_TABLE_MAX_INCLUDE_DEPTH)) {
                // The chain holds the includes open now. With a limit of 16, the include that
                // would be the 17th level is refused. Its record isn't marked as read, so a
                // shallower include of the same document can still bring it in.
                error("string_xml2prop: include of %s::%s refused: more than %d nested includes", component,
                      file, STRING_TABLE_MAX_INCLUDE_DEPTH);
                return -1;
            } else {
                // Marked before the content is read, so a document whose content can't be read
                // isn't tried again in this walk.
                g_walk.read.insert(record);
                std::string content;
                if (store_file_get_content(&session->cab, component, file, content, nullptr) < 0)
                    return unreadable();
                // Must live until the loop below ends, because nested includes are checked against
                // the chain there.
                include_guard guard(record);
                scoped_doc included;
                parse_table(session, file, content, &included.doc);
                for (int i = 0; i < included.doc.count && included.doc.nodes; ++i)
                    string_xml2prop(session, &included.doc.nodes[i]);
            }
        }
    } else if (strcmp(name, "string") == 0) {
        for (int i = 0; i < node->keys_count && node->keys; ++i) {
            const xml_key_t& key = node->keys[i];
            if (!key.name || strcmp(key.name, "name") != 0)
                continue;
            // Recorded apart from the property, so string_table_declares can tell a key with no
            // text from a key that no table has.
            if (key.value && key.value[0] != '\0')
                declared_keys().insert(key.value);
            if (node->text && key.value && key.value[0] != '\0')
                env_set_string(session, std::string(key.value), std::string(node->text));
            // Just the first "name" attribute counts.
            break;
        }
    }

    // Children are visited for elements of any name, which is how <string> elements are found
    // inside grouping elements. An include that failed has returned before this point.
    for (int i = 0; i < node->childs_count && node->childs; ++i)
        string_xml2prop(session, &node->childs[i]);
    return 0;
}

bool string_table_declares(const std::string& key)
{
    return declared_keys().count(key) != 0;
}

int read_external_string_table(session_t* session)
{
    if (!session) {
        log_null_arg("invalid argument: %s", "read_external_string_table: parameter is NULL in function");
        return -1;
    }
    try {
        print_log("read_external_string_table: started");
        std::string lang = env_get_string(session, std::string("LANG"));
        // These two values use the table that lies directly in the folder, without a language
        // subfolder.
        if (lang == "en_US.UTF-8" || lang == "default")
            lang.clear();

        std::string file = path(expand_operand(session, std::string("${PACKAGE_DIR}"), true));
        // The variable's value is added to the package folder and doesn't replace it; no slash is
        // put between them.
        if (env_exists(session, std::string("MAINTENANCE_STRING_TABLE_PATH")))
            file += expand_operand(session, std::string("${MAINTENANCE_STRING_TABLE_PATH}"), true);
        else
            file += "/kest/";
        // For LANG "ru" and no override the path ends in "/kest/ru/maintenance_string_table.xml".
        // With the language cleared it ends in "/kest//maintenance_string_table.xml", where POSIX
        // reads the double slash as one.
        file += lang + "/" + "maintenance_string_table.xml";

        // The table is optional, so its absence is success.
        if (!file_exists(file, false))
            return 0;

        std::string front_end = env_get_string(session, std::string("gui")) == "1" ? "gui" : "cli";
        std::string mode = env_get_string(session, std::string("KEST_MODE"));

        long long size = 0;
        char* raw = get_file(file, 0, &size);
        if (!raw) {
            print_log("read_external_string_table: cannot open string table");
            return -1;
        }
        std::string text(raw);
        free(raw);

        scoped_doc table;
        if (xml_parse(text.c_str(), &table.doc) != 0) {
            error("invalid argument: %s",
                  (std::string("cannot parse file") + file + "read_external_string_table").c_str());
            return -1;
        }
        // The whole table is one walk: each document its sections include is read once.
        include_walk walk;
        if (table.doc.count > 0 && table.doc.nodes) {
            node_t* root = &table.doc.nodes[0];
            // Two passes, so the "common" texts are set before those of the mode's section
            // wherever the sections stand in the document. A single pass would make the result
            // depend on their order.
            for (int i = 0; i < root->childs_count && root->childs; ++i) {
                node_t* section = &root->childs[i];
                if (section->name && strcmp(section->name, "common") == 0)
                    apply_section(session, section, front_end);
            }
            for (int i = 0; i < root->childs_count && root->childs; ++i) {
                node_t* section = &root->childs[i];
                if (section->name && mode == section->name)
                    apply_section(session, section, front_end);
            }
        }
        print_log("read_external_string_table: finished");
        return 0;
    } catch (const std::exception&) {
        error("unexpected exception");
        return -1;
    }
}
