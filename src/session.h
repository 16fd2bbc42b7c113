// session: the one record that holds a run's whole state, and its named data slots.
//
// Members, in order: the property environment, the current wizard layer (null outside layers),
// the main package store, the loaded sequences and the current one, the coexistence document, the
// prerequisite definitions, the string tables, the built-in action table, 1,024 named data slots,
// the content providers, the product model, the product's download list, the descriptions of
// externally hosted components, and the process's log state.
//
// Ownership: the session owns its environment map, its sequence list, the prerequisite record, the
// provider vector (not the providers: the main program deletes them and unloads their libraries),
// the product model's lists, the download list, the third-party descriptions and the id copies of
// its data slots. It does not own the current layer, the data stored in its slots, the string-table
// and action-table arrays (their start-up functions allocate them and they live until the process
// ends) or the coexistence document's content. A new session has every pointer null, every index
// -1, every slot free and empty containers.
//
// Data slots: an id is compared byte-wise; an add takes the first slot that is free or already holds
// that id; the table never grows. The slot operations take no lock (single engine thread).
#pragma once

#include <string>
#include <vector>

#include "contents.h"
#include "env.h"
#include "log.h"
#include "net.h"
#include "prerequisites.h"
#include "store.h"
#include "tsd.h"
#include "wizard.h"
#include "xml.h"

// Short forms of the property calls made wherever a session is at hand: a property's value ("" when
// undefined), storing one, whether one is defined, and a text fully expanded (commands included).
namespace session_props {
inline std::string get(session_t* session, const std::string& name) { return env_get_string(session, name); }
inline void set(session_t* session, const std::string& name, const std::string& value)
{
    env_set_string(session, name, value);
}
inline bool has(session_t* session, const std::string& name) { return env_exists(session, name); }
inline std::string expand(session_t* session, const std::string& text) { return expand_operand(session, text, true); }
} // namespace session_props

constexpr int SESSION_CDATA_SLOTS = 1024;
constexpr int SESSION_STRING_TABLES = 1024;

// One named data slot.
struct cdata_t {
    void* data = nullptr; // not owned
    char* id = nullptr;   // the slot's own copy (malloc'd), null while free
    int used = 0;         // 1 occupied, 0 free
};

// One entry of the built-in action table (filled by the action table's start-up).
struct action_t;

struct session_t {
    session_t();
    ~session_t();
    session_t(const session_t&) = delete;
    session_t& operator=(const session_t&) = delete;

    env_t env;                      // the session's own properties
    layer_t* layer = nullptr;       // the current wizard layer, not owned; null outside layers
    cab_t cab;                      // the main package store
    seq_list_t sequences;           // the loaded sequence documents, in load order
    int current_sequence = -1;      // index into sequences.items of the current one; -1 for none
    document_t coex{nullptr, 0};    // the coexistence document

    prerequisites_t prerequisites;

    // String tables: arrays of SESSION_STRING_TABLES entries allocated by string_table_init.
    document_t* string_tables = nullptr;    // parsed table documents
    char** string_table_langs = nullptr;    // language field of each table
    char** string_table_conds = nullptr;    // condition field of each table
    int string_table_last = -1;             // last table index in use; -1 for none

    // Built-in action table: the array allocated by actions_init and its last index in use.
    action_t* actions = nullptr;
    int actions_last = -1;

    cdata_t cdata[SESSION_CDATA_SLOTS];

    std::vector<ContentsProvider*> providers;   // one per package kind in use; not owned
    TSD tsd;                                    // the product model
    std::vector<DownloadManager::FileToDownload> download_list;
    ThirdPartyConfig third_party;               // keyed by component abbreviation
    logging_state_t* log_state = nullptr;       // set when logging starts
};

// The current sequence item, or null when none is current.
seq_item_t* session_current_sequence(session_t* session);

// Empties every slot (for a fresh session). 0; -1 for a null session.
int session_init_cdata(session_t* session);
// The slot operations take the id as plug-ins declare it (`char*`); none of them writes to it.
// Stores data under id. 0; -1 for a null argument or a full table (nothing changes then).
int session_add_cdata(session_t* session, void* data, char* id);
// The data stored under id, or null (with a warning when absent).
void* session_get_cdata(session_t* session, char* id);
// Frees every slot holding id (the data is not touched). 0; -1 when none matched or on null.
int session_delete_cdata(session_t* session, char* id);

// The same for constant ids.
inline int session_add_cdata(session_t* session, void* data, const char* id)
{
    return session_add_cdata(session, data, const_cast<char*>(id));
}
inline void* session_get_cdata(session_t* session, const char* id)
{
    return session_get_cdata(session, const_cast<char*>(id));
}
inline int session_delete_cdata(session_t* session, const char* id)
{
    return session_delete_cdata(session, const_cast<char*>(id));
}
