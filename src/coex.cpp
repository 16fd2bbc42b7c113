// coex: reading the coexistence rules and matching them against the providers' items (see coex.h).
#include "coex.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cond.h"
#include "contents.h"
#include "env.h"
#include "log.h"
#include "pathutil.h"
#include "process.h"
#include "session.h"
#include "store.h"
#include "strutil.h"
#include "xml.h"

namespace {

// A decimal attribute as an int; values beyond int are clamped.
int to_int(const char* text)
{
    // A null attribute text is read as "". The value stays a long long until both range checks are
    // done, so the cast below cannot change it.
    long long value = strtoint(text ? text : "");
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Calls `take(name, value)` for each attribute of the element in document order. Rule attribute
// names are compared exactly, so the case-blind xml_node_get_key does not serve here.
template <typename Take>
void for_each_attribute(const node_t* node, Take take)
{
    // A null `keys` ends the loop at once, and entries without a name or value are skipped. When a
    // name occurs twice, `take` runs for both, so the later value wins in read_filter and
    // read_action.
    for (int i = 0; node->keys && i < node->keys_count; ++i)
        if (node->keys[i].name && node->keys[i].value)
            take(node->keys[i].name, node->keys[i].value);
}

// Recurses through coex_proceed_node with the same filter state. The children's results are
// dropped, so a failing child does not keep its later siblings from being walked.
void walk_children(session_t* session, node_t* node, filter_t* filter)
{
    for (int i = 0; node->childs && i < node->childs_count; ++i)
        coex_proceed_node(session, &node->childs[i], filter);
}

// Overwrites the shared state in place. The pattern and version condition survive a filter element
// that does not name them, so a nested filter can narrow its parent's. The change also outlasts
// the element: with pattern "a" outside and "b" in a nested filter, an action placed after the
// nested one works with "b".
void read_filter(session_t* session, const node_t* node, filter_t* filter)
{
    // Unlike the pattern, `invert` and the match mode go back to their defaults at every filter
    // element, so a nested filter must repeat them to keep them.
    filter->invert = 0;
    filter->match_mode = CONTENTS_MATCH_REGEX;
    for_each_attribute(node, [&](const char* name, const char* value) {
        if (std::strcmp(name, "rpm_name") == 0)
            filter->pattern = expand_operand(session, value, true);
        else if (std::strcmp(name, "version_condition") == 0) {
            // An empty condition keeps the one an enclosing filter set.
            if (*value != '\0')
                filter->version_condition = value;
        }
        else if (std::strcmp(name, "invert") == 0)
            filter->invert = std::strcmp(value, "yes") == 0 ? 1 : 0;
        else if (std::strcmp(name, "exact") == 0)
            filter->match_mode = std::strcmp(value, "yes") == 0 ? CONTENTS_MATCH_EXACT : CONTENTS_MATCH_REGEX;
    });
}

// Unknown attributes are ignored, and an unknown word for `show` or `uninstall` leaves the default
// of coex_action_t: show="maybe" stays 1, an absent `uninstall` stays 4. Texts are kept
// unexpanded.
void read_action(const node_t* node, coex_action_t* action)
{
    for_each_attribute(node, [&](const char* name, const char* value) {
        const std::string v = value;
        if (std::strcmp(name, "show") == 0) {
            if (v == "no")
                action->show = 2;
            else if (v == "yes")
                action->show = 1;
        } else if (std::strcmp(name, "uninstall") == 0) {
            // The numbers 3, 4 and 5 are the ones coex_dialog.cpp tests as kRequired, kOptional
            // and kForbidden; both places must change together.
            if (v == "required")
                action->uninstall = 3;
            else if (v == "optional")
                action->uninstall = 4;
            else if (v == "forbidden")
                action->uninstall = 5;
        } else if (std::strcmp(name, "selected") == 0) {
            action->selected = to_int(value);
        } else if (std::strcmp(name, "run") == 0) {
            action->run = v;
        } else if (std::strcmp(name, "options") == 0) {
            action->options = v;
        } else if (std::strcmp(name, "property") == 0) {
            action->property = v;
        } else if (std::strcmp(name, "prop_value") == 0) {
            action->prop_value = v;
        } else if (std::strcmp(name, "condition") == 0) {
            action->condition = v;
        } else if (std::strcmp(name, "installdir") == 0) {
            action->installdir = v;
        } else if (std::strcmp(name, "side_by_side") == 0) {
            action->side_by_side = to_int(value);
        } else if (std::strcmp(name, "lock_installdir") == 0) {
            action->lock_installdir = to_int(value);
        } else if (std::strcmp(name, "skiplist") == 0) {
            action->skiplist = v;
        } else if (std::strcmp(name, "subdir_depth") == 0) {
            action->subdir_depth = v;
        }
    });
}

// Whether the version condition holds for the item: an empty one holds, and so does one that
// cannot be evaluated.
bool version_condition_holds(session_t* session, const filter_t* filter, const ContentsItem* item)
{
    // Set before the condition is looked at, because the condition may refer to COEX_VERSION. The
    // property keeps the last tested item's version afterwards, also when the filter has no
    // condition.
    env_set_string(session, std::string("COEX_VERSION"), env_inert_text(item->m_version, "COEX_VERSION"));
    if (filter->version_condition.empty())
        return true;
    // Any nonzero result counts as true, not just 1, which is how a condition that cannot be
    // evaluated still holds.
    return cond_is_true(env_replace_tags(filter->version_condition), session, true) != 0;
}

// Whether two texts name the same directory: equal after `path`, a final "/" not counting (path
// keeps one).
bool same_directory(const std::string& a, const std::string& b)
{
    // "/opt/a/" and "/opt/a" both end as "/opt/a". The size test keeps the root "/" from becoming
    // an empty text.
    auto normal = [](const std::string& text) {
        std::string p = path(text);
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p;
    };
    return normal(a) == normal(b);
}

} // namespace

filter_t::~filter_t() = default;
coex_action_t::~coex_action_t() = default;

int coex_read_config(session_t* session)
{
    if (!session) {
        log_null_arg("coex_read_config: session is null");
        return -1;
    }
    std::string content;
    if (store_file_get_content(&session->cab, "_internal_", "coex.xml", content) < 0) {
        error("coex_read_config: can't extract _internal_::coex.xml");
        return -1;
    }
    // The earlier document is released only after the new content was read, so a failed read
    // leaves the old rules usable.
    if (session->coex.nodes)
        xml_free_doc(&session->coex);
    // Until a parse stores a real count, -1 makes coex_init refuse the document through its `count
    // < 1` test.
    session->coex.count = -1;
    return xml_parse(content.c_str(), &session->coex);
}

int coex_init(session_t* session)
{
    if (!session) {
        log_null_arg("coex_init: session is null");
        return -1;
    }
    // Tested before the document, so a disabled run succeeds even when no rules were loaded.
    if (env_exists(session, "KEST_COEX_DISABLE"))
        return 0;
    // Also guards the access to nodes[0] below.
    if (!session->coex.nodes || session->coex.count < 1) {
        print_log("coex_init: coex xml is empty");
        return -1;
    }
    print_log("coex_init: initializing providers");
    // A provider may register more providers while it lists; the index walk sees them too.
    for (size_t i = 0; i < session->providers.size(); ++i)
        if (session->providers[i])
            session->providers[i]->registerAllFiles();
    print_log("coex_init: coex xml contains %d nodes", session->coex.count);
    // Rules are taken from the first top-level element only; its children are the rule trees.
    node_t* root = &session->coex.nodes[0];
    for (int i = 0; root->childs && i < root->childs_count; ++i) {
        // Built anew for each tree, so no pattern or condition carries over from one tree to the
        // next.
        filter_t filter;
        // A filter tree reports 0 even when an action inside it failed, because walk_children
        // drops the results.
        if (coex_proceed_node(session, &root->childs[i], &filter) == -1)
            break;
    }
    return 0;
}

int coex_proceed_node(session_t* session, node_t* node, filter_t* filter)
{
    if (!node) {
        log_null_arg("coex_proceed_node: NODE is NULL");
        return -1;
    }
    const char* name = node->name ? node->name : "";
    print_log("coex_proceed_node: started for node %s", name);
    if (std::strcmp(name, "filter") == 0) {
        if (!filter) {
            log_null_arg("coex_proceed_node: filter is null");
            return -1;
        }
        // The state must be complete before the children are walked, since the actions among them
        // apply it at once.
        read_filter(session, node, filter);
        walk_children(session, node, filter);
    } else if (std::strcmp(name, "action") == 0) {
        coex_action_t action;
        read_action(node, &action);
        // A null filter is not caught here; coex_apply_filter logs it and returns -1.
        return coex_apply_filter(session, filter, &action);
    }
    // Reached after a filter and for any element of another name, whose children are not walked.
    print_log("coex_proceed_node: finished");
    return 0;
}

int coex_apply_filter(session_t* session, filter_t* filter, coex_action_t* action)
{
    if (!session || !filter || !action) {
        log_null_arg("coex_apply_filter: parameter is null");
        return -1;
    }
    print_log("coex_apply_filter: started with pattern %s", filter->pattern.c_str());
    bool any_match = false;
    for (size_t p = 0; p < session->providers.size(); ++p) {
        ContentsProvider* provider = session->providers[p];
        if (!provider)
            continue;
        // Runs before the item loop, so whatever it registers is already in the list the loop
        // reads.
        provider->registerFiles(filter->pattern);
        // By index: the provider's list may grow or be replaced by its own calls.
        for (size_t i = 0; i < provider->contents()->size(); ++i) {
            ContentsItem* item = (*provider->contents())[i];
            // Claimed items are skipped before matching and so do not count in `any_match`. The
            // first action in document order that claims an item therefore decides its marks.
            if (!item || item->m_state == 2)
                continue;
            // `any_match` takes the pattern result alone. For an inverted filter one matching
            // unclaimed item is enough to suppress the action, whatever its version.
            const bool match = provider->coexMatch(static_cast<int>(i), filter->pattern, filter->match_mode);
            any_match = any_match || match;
            // The version condition decides only for a match that can claim the item; it is not
            // evaluated (nor COEX_VERSION set) for the others, whose outcome it cannot change.
            const bool claim = match && filter->invert == 0 && version_condition_holds(session, filter, item);
            // Also called with `claim` false; the item is then still unclaimed and coex_run_action
            // returns before setting any property. With several claimed items the properties are
            // set once for each, and the last value stays.
            coex_run_action(session, item, action, claim);
        }
    }
    // No item goes with this call, so no marks are set, only the action's properties.
    if (!any_match && filter->invert == 1)
        coex_run_action(session, nullptr, action, true);
    print_log("coex_apply_filter: finished");
    return 0;
}

// Works in two stages: a matched item first gets its marks and is claimed, then the properties are
// set. The second stage runs for a claimed item or for none at all.
void coex_run_action(session_t* session, ContentsItem* item, coex_action_t* action, bool matched)
{
    if (!session || !action)
        return;
    if (matched && item) {
        print_log("coex_run_action: entry %s matches all filter elements, show: %d, un: %d", item->m_name.c_str(),
                  action->show, action->uninstall);
        item->m_show = action->show;
        item->m_uninstall = action->uninstall;
        item->m_run = action->run;
        item->m_condition = action->condition;
        item->m_options = action->options;
        item->m_skiplist = action->skiplist;
        item->m_selected = action->selected;
        // This claim makes coex_apply_filter skip the item from now on and lets the call pass the
        // state test below.
        item->m_state = 2;
        // Needs the marks copied above. In a silent run an optional removal with selected="1" goes
        // from 4 to 3 and is then listed and handled as required.
        if (env_exists(session, "silent") && item->m_uninstall == 4 && item->m_selected == 1)
            item->m_uninstall = 3;
    }
    // A null item passes, which is the case of the inverted filter.
    if (item && item->m_state != 2)
        return;

    if (!action->property.empty())
        env_set_string(session, action->property, std::string("1"));

    if (!action->installdir.empty()) {
        std::string value = action->prop_value;
        // An explicit prop_value is used as written and wins over the location. Only the location,
        // a text from the machine, goes through env_inert_text.
        if (value.empty())
            value = item ? env_inert_text(item->m_location, "location") : std::string("1");
        if (action->installdir != "KEST_INSTALL_DIR") {
            env_set_string(session, action->installdir, value);
        } else {
            const std::string mode = env_get_string(session, std::string("KEST_MODE"));
            if (mode == "uninstall" || mode == "modify") {
                env_set_string(session, std::string("KEST_INSTALL_DIR"), value);
            } else {
                // Compared before the property is overwritten, as the old directory is gone
                // afterwards. A difference in the final "/" alone prints no message.
                const bool differ = !same_directory(env_get_string(session, std::string("KEST_INSTALL_DIR")), value);
                env_set_string(session, std::string("KEST_INSTALL_DIR"), value);
                if (differ && env_exists(session, "silent"))
                    print_string(expand_operand(session, std::string("${silent_product_install_to_another_dir}"), true) +
                                 "\n");
            }
        }
    }

    // Once an action has set LOCK_INSTALL_DIR to "yes", later items leave the peer directory
    // alone; without the lock the last side-by-side item wins. The lock does not cover the
    // `installdir` property handled above.
    if (item && action->side_by_side != 0 && env_get_string(session, std::string("LOCK_INSTALL_DIR")) != "yes") {
        env_set_string(session, std::string("SXS_PEER_DIR"), env_inert_text(item->m_location, "location"));
        if (!action->subdir_depth.empty())
            env_set_string(session, std::string("SXS_PEER_SUBDIR"), expand_operand(session, action->subdir_depth, true));
        if (action->lock_installdir != 0)
            env_set_string(session, std::string("LOCK_INSTALL_DIR"), std::string("yes"));
    }

    // Skip lists of forbidden products are added right at the claim, while those of optional ones
    // wait for coex_diag_finalize. The separator is always put in: an empty property and the list
    // "a" give ";a".
    if (!action->skiplist.empty() && action->uninstall == 5)
        env_set_string(session, std::string("PRODUCTS_TO_SKIP"),
                       env_get_string(session, std::string("PRODUCTS_TO_SKIP")) + ";" + action->skiplist);
}
