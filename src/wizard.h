// wizard: the records the wizard engine shares, its position and the navigation stack.
//
// Owns: the loaded sequence documents (`seq_item_t`) with their steps, layers and stacks, and the
// session's list of them (`seq_list_t`). Memory rules:
//  - `seq_item_t::document`, `step_t::document` and `layer_t::document` are released by the
//    sequence driver at the end of the wizard run, never by these records' destructors.
//  - `step_t` and `layer_t` text pointers (`id`, `action`, `condition`, `name`) point into the
//    sequence document's attributes and live as long as that document.
//  - A `layer_t` copy shares the store handle (a `cab_t` copy: the store stays open until the
//    process ends), the document and the `id`/`condition` pointers of its source and copies
//    `properties` and `executedir`; destroying a layer releases only those two.
//  - `seq_item_t::file` is the item's own copy of its file name (malloc'd); copies of an item copy
//    it, and destroying an item frees it.
//  - Items are appended to `seq_list_t::items` and never removed while the session lives;
//    appending may move every item, so never hold a pointer to an item or its members across a load.
//
// The navigation stack of each sequence item holds copies of positions, newest first (index 0).
// `seq_stack_push`, `seq_stack_pop` and `seq_stack_dump` act on the stack of the session's
// current sequence; without a current sequence they do nothing.
//
// `plugin_t` describes one native or shell plug-in call; its texts belong to the caller.
//
// Mistakes of the package: a fault that the run cannot go on with (a step document or string
// table that is missing or does not parse, an action, transition target or built-in action that
// does not exist, a plug-in a step names that the package does not bring as it says, a licence
// file that cannot be read, a component asked for whose package file is missing, a silent run that
// comes back to an action without any change) is reported once with
// `wizard_package_error`, in words that name the file, line or name at fault. The first one is kept
// in the session's own property KEST_PACKAGE_ERROR; the wizard ends after the action during which
// it was reported (before the first step when building the sequence reported it), KEST_EXIT_CODE
// is the error code, and the main program gives the text as the reason of the run's end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "env.h"   // env_t: the layer's local property map
#include "store.h" // cab_t: the layer's own package store
#include "xml.h"   // document_t

struct session_t;

// Transition codes returned by a step document or a layer pass to the sequence driver.
enum {
    WIZARD_TRANSITION_FINISH = 2, // `_finish_`: the position's step was set to the number of steps
    WIZARD_TRANSITION_BACK = 4,   // a back transition
    WIZARD_TRANSITION_IN = 5,     // `_in_`: the anchor was set to the transition's sub
    WIZARD_TRANSITION_OUT = 6,    // end of a step's own document, `_out_`, or a finished layer pass
    WIZARD_TRANSITION_JUMP = 7,   // file:step[:action[:n]]: current sequence and position were set
};

// The wizard's position.
struct engine_state_t {
    engine_state_t();
    ~engine_state_t();
    engine_state_t(const engine_state_t&) = default;
    engine_state_t& operator=(const engine_state_t&) = default;

    int step;           // index of the current step in the current sequence's step list
    int layer;          // index of the layer at which the layer pass starts or resumes
    std::string anchor; // empty while a step's own document runs; the name layer behaviours match
    std::string entry;  // the action at which a step document starts; in a stack entry, the action left
    int priority;       // -1 nothing special, -2 layer pass over, n >= 0 resume after next ordinal n
    bool visited;       // the entry action was a dialog saved in the visited list
};

// One step (one `module` element of a sequence document).
struct step_t {
    document_t* document = nullptr; // the step document; null when its file cannot be read
    char* id = nullptr;             // `id` attribute
    char* action = nullptr;         // `action` attribute: the action the step document starts at
    char* condition = nullptr;      // `condition` attribute
    char* name = nullptr;           // `name` attribute: the step title
};

// One wizard layer.
struct layer_t {
    layer_t();
    layer_t(const layer_t& other);
    layer_t& operator=(const layer_t& other);
    ~layer_t();

    cab_t store;            // the layer's own package store
    document_t* document;   // the layer document
    env_t properties;       // the layer's local properties
    char* id;               // `id` attribute, or "" when absent; the folder name in TEMP_FOLDER
    char* condition;        // `condition` attribute, or null
    std::string executedir; // `executedir` attribute, or empty
};

// One loaded sequence document.
struct seq_item_t {
    seq_item_t();
    ~seq_item_t();
    seq_item_t(const seq_item_t& other);
    seq_item_t& operator=(const seq_item_t& other);
    seq_item_t(seq_item_t&& other) noexcept;
    seq_item_t& operator=(seq_item_t&& other) noexcept;

    // Replaces the file name with a copy of `name`.
    void set_file(const std::string& name);

    document_t* document;               // the parsed sequence document
    char* file;                         // the file name it was loaded under (own copy); the lookup key
    std::vector<step_t> steps;          // one per `module` element, in document order
    std::vector<layer_t> layers;        // one per readable `layer` element, in document order
    std::vector<engine_state_t> stack;  // the navigation stack, newest entry first
};

// The session's sequence list, in load order.
struct seq_list_t {
    seq_list_t();
    ~seq_list_t();

    std::vector<seq_item_t> items;
};

// One plug-in call. Every text belongs to the caller.
struct plugin_t {
    char* file = nullptr;      // native: library file name (".so" may be left off); shell: the script
    char* component = nullptr; // the store container to look the file up in
    char* func = nullptr;      // native: exported function; shell: function text[:time-out]
    char* vars = nullptr;      // copied from a shell action's `vars` attribute; not read by the runners
};

// A text for a `plugin_t` field, which the runners only read; it must outlive the call.
inline char* plugin_text(const char* text) { return const_cast<char*>(text); }
inline char* plugin_text(const std::string& text) { return const_cast<char*>(text.c_str()); }

// Pushes a copy of the position onto the current sequence's stack, first cutting the stack back to
// below an entry equal in step, layer, anchor, entry and priority (while a layer is current the
// search stops at the first entry with a different anchor).
void seq_stack_push(session_t* session, engine_state_t* state);
// Removes the newest entry; an empty stack is left alone.
void seq_stack_pop(session_t* session);
// Writes the stack to the log, oldest entry first.
void seq_stack_dump(session_t* session);

// Reports a mistake of the package (see the top of this file): the error line
// "wizard_package_error: <text>" in the log, KEST_PACKAGE_ERROR := text unless an earlier mistake
// is kept there, KEST_EXIT_CODE := KEST_EXIT_CODE_ERROR ("2" when unset).
void wizard_package_error(session_t* session, const std::string& text);
// The mistake kept for the run, or "".
std::string wizard_package_error_text(session_t* session);
// Ends the run for a fault that is not the package's but that the run cannot go on with (a record
// the engine refuses), as a mistake of the package ends it, without its log line (the caller
// logs its own): the text is kept as the run's reason unless one is kept already, KEST_EXIT_CODE
// := the error code, and the wizard ends after the running action.
void wizard_end_run(session_t* session, const std::string& text);

// The step or layer document that runs, as the lines about it name it ("steps.xml", "demo.xml" for
// the layer demo); "" outside one. The document run names it for its own life with the scope.
const std::string& wizard_running_document();
class wizard_document_scope {
public:
    explicit wizard_document_scope(std::string name);
    ~wizard_document_scope();
    wizard_document_scope(const wizard_document_scope&) = delete;
    wizard_document_scope& operator=(const wizard_document_scope&) = delete;

private:
    std::string m_outer;
};

// The folder the current layer's files were unpacked to: TEMP_FOLDER, made absolute, + "/" + the
// layer's id. "" without a current layer.
std::string layer_folder(session_t* session);
