// coex: the coexistence rules of a package ("coex.xml" of the store's "_internal_" container), the
// coexistence dialog's texts and the removal of the installed products the rules and the user chose.
//
// Rules: the root element's children are rule trees. A `filter` element sets the pattern
// (`rpm_name`, expanded when walked), the version condition, `invert` and `exact` of one filter
// state shared by the whole tree (nesting does not scope); an `action` element applies its marks
// and properties to every unclaimed provider item the current state matches, or once without an
// item when an inverted filter matches nothing. A matched item is claimed (state 2) and keeps the
// action's marks for the rest of the run; it is never matched again.
//
// Dialog: "coex_diag_init" walks the rules and groups the listed items by product name (one entry
// per product), "coex_diag_show" makes the subtitle, headers and dialog text, "coex_diag_update"
// toggles an optional product by its number, "coex_diag_finalize" adds the skip lists of the
// optional products left installed to PRODUCTS_TO_SKIP. "coex_diag_act" removes the selected
// products (their own uninstall program, else their provider) and stops at the first failure.
//
// Texts from the machine (an installed package's summary, location and version) become property
// values only through env_inert_text, because dialogs and conditions expand those again with
// commands run. The items themselves keep them as they are: their back-end acts on them.
//
// Ownership: the session owns the rules document (freed at exit by the main program); the marks
// live in the providers' items; the records below live on the caller's stack.
#pragma once

#include <string>

#include "contents.h"

struct session_t;
struct node_t;

// The filter state shared by the rules of one top-level element.
struct filter_t {
    std::string pattern;            // what the items are matched against (expanded rpm_name)
    std::string version_condition;  // condition a candidate must also satisfy, as written
    int invert = 0;                 // 1: the action applies once, without an item, when nothing matches
    int match_mode = CONTENTS_MATCH_REGEX;  // or CONTENTS_MATCH_EXACT (contents.h)
    ~filter_t();
};

// One action element; text fields as written (no expansion when read).
struct coex_action_t {
    int show = 1;          // 1 listed in the dialog, 2 not
    int uninstall = 4;     // 3 required, 4 optional, 5 forbidden
    int selected = 0;      // 1 pre-selects an optional removal
    std::string run;       // the product's own uninstall program
    std::string options;   // its arguments
    std::string property;  // property set to "1"
    std::string prop_value;
    std::string condition;  // removal condition
    std::string installdir; // property set to prop_value, else the item's location, else "1"
    int side_by_side = 0;
    int lock_installdir = 0;
    std::string skiplist;
    std::string subdir_depth;
    ~coex_action_t();
};

// Parses "_internal_/coex.xml" of the session's store into session->coex (any earlier document
// is released first). 0 when read and parsed; -1 for a null session, a missing or unreadable file
// or a parse failure.
int coex_read_config(session_t* session);

// Walks the rules over the items of every provider of the session (after registerAllFiles on
// each). 0 after the walk or when KEST_COEX_DISABLE exists; -1 for a null session or a document
// without top-level elements.
int coex_init(session_t* session);
// Walks one element with the shared filter state: 0, the result of coex_apply_filter for an
// `action`, -1 for a null node.
int coex_proceed_node(session_t* session, node_t* node, filter_t* filter);
// Applies the action to every item the filter matches. 0; -1 for a null argument.
int coex_apply_filter(session_t* session, filter_t* filter, coex_action_t* action);
// Claims a matched item and sets the action's properties; with a null item, once for an
// inverted filter that matched nothing.
void coex_run_action(session_t* session, ContentsItem* item, coex_action_t* action, bool matched);

// Built-in actions of the coexistence dialog and the removal. 0 on success, -1 on failure; the
// removal removes nothing and ends the run when a record of the engine is refused
// (kest_records_usable, kest.h).
int coex_diag_init(session_t* session);
int coex_diag_show(session_t* session);
int coex_diag_update(session_t* session);
int coex_diag_finalize(session_t* session);
int coex_diag_act(session_t* session);

// Rebuilds COEX_DIAG, the eight COEX_LIST_* texts and COEX_CHOICES from the listed items. 0; -1
// for a null session.
int coex_generate_strings(session_t* session);
// Appends a required or forbidden entry (list, raw list) and sets the choice number to 0.
void coex_add_req_string(std::string& list, std::string& raw, const std::string& name, const std::string& suffix,
                         int* choice);
// Numbers an optional entry (counter + 1), appends it to the list and raw list and the number and
// ";" to the choices.
void coex_add_opt_string(std::string& choices, int* counter, std::string& list, std::string& raw,
                         const std::string& name, const std::string& suffix, int* choice, int selected);
