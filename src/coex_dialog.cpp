// coex_dialog: the coexistence dialog's built-in actions and list texts (see coex.h).
#include <set>
#include <string>
#include <vector>

#include "coex.h"
#include "coex_internal.h"
#include "env.h"
#include "log.h"
#include "session.h"
#include "strutil.h"

using session_props::set;

namespace {

// These must equal the values read_action stores in coex_action_t::uninstall.
constexpr int kRequired = 3;
constexpr int kOptional = 4;
constexpr int kForbidden = 5;

// True for claimed items that are to be shown. Since coex_diag_init sets `m_show` to 2 on the
// further items of a product, this gives one entry per product.
bool listed(const ContentsItem* item)
{
    return item->m_state == 2 && item->m_show == 1;
}

// The summary comes from an installed package and ends up in the COEX_LIST_* properties, which
// dialogs expand again, hence the inert form. Grouping compares the unchanged summary instead.
std::string product_name(const ContentsItem* item)
{
    return env_inert_text(item->m_summary, "product name");
}

} // namespace

// The list form shows a fixed "[x]", the raw form only the indented name. Choice 0 marks the entry
// as one the user cannot toggle, because coex_diag_update refuses 0 as an answer.
void coex_add_req_string(std::string& list, std::string& raw, const std::string& name, const std::string& suffix,
                         int* choice)
{
    list += "    [x] " + name + "\n" + suffix;
    raw += "    " + name + "\n" + suffix;
    if (choice)
        *choice = 0;
}

// For a counter of 1, the name "Foo", no suffix and `selected` 1, the number is 2: the list gets
// "2:  [x] Foo", the raw list "    Foo" and the choices "2;".
void coex_add_opt_string(std::string& choices, int* counter, std::string& list, std::string& raw,
                         const std::string& name, const std::string& suffix, int* choice, int selected)
{
    // Incremented before use, so the caller's counter holds the last number given. Without a
    // counter the entry gets 0, which no answer can pick.
    const int number = counter ? ++*counter : 0;
    if (choice)
        *choice = number;
    list += inttostr(number) + ":  [" + (selected != 0 ? "x" : " ") + "] " + name + "\n" + suffix;
    raw += "    " + name + "\n" + suffix;
    choices += inttostr(number) + ";";
}

// Rebuilds everything from the items' marks, so it must run after each change of `m_show`,
// `m_uninstall` or `m_selected`. The numbers follow the order of the items and do not depend on
// the selection; toggling an entry therefore leaves all numbers as they were, as long as the items
// stay the same.
int coex_generate_strings(session_t* session)
{
    std::string frb, req, opt, opt_skip, frb_raw, req_raw, opt_raw, opt_raw_skip, choices;
    // Starting at 1 makes 2 the first number. Both optional lists draw on this one counter, so a
    // number is unique across them, but each list can have gaps: plain, skip, plain gives 2 and 4
    // in one list and 3 in the other.
    int counter = 1;
    print_log("coex_generate_strings: started");
    if (!session) {
        log_null_arg("coex_generate_strings: session is null");
        return -1;
    }
    set(session, "COEX_DIAG", "no");
    const bool show_dir = env_get_string(session, std::string("COEX_SHOW_INSTALLDIR")) == "yes";
    print_log("coex_generate_strings: go thru products");
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        if (!listed(item))
            return true;
        // Becomes a line of its own below the name, in the list and the raw list alike.
        const std::string suffix =
            show_dir ? "        (in " + env_inert_text(item->m_location, "location") + ")\n" : std::string();
        const std::string name = product_name(item);
        // An optional product with a skip list goes to a list of its own, because leaving it
        // installed has a consequence: coex_diag_finalize then adds that list to PRODUCTS_TO_SKIP.
        if (item->m_uninstall == kForbidden)
            coex_add_req_string(frb, frb_raw, name, suffix, &item->m_choice);
        else if (item->m_uninstall == kRequired)
            coex_add_req_string(req, req_raw, name, suffix, &item->m_choice);
        else if (item->m_uninstall == kOptional && !item->m_skiplist.empty())
            coex_add_opt_string(choices, &counter, opt_skip, opt_raw_skip, name, suffix, &item->m_choice,
                                item->m_selected);
        else if (item->m_uninstall == kOptional)
            coex_add_opt_string(choices, &counter, opt, opt_raw, name, suffix, &item->m_choice, item->m_selected);
        print_log("coex_generate_strings: the '%s' RPM product uninstall status: %d, bind: %d", item->m_summary.c_str(),
                  item->m_uninstall, item->m_choice);
        set(session, "COEX_DIAG", "yes");
        return true;
    });
    set(session, "COEX_LIST_FRB", frb);
    set(session, "COEX_LIST_REQ", req);
    set(session, "COEX_LIST_OPT", opt);
    set(session, "COEX_LIST_OPT_SKIP", opt_skip);
    set(session, "COEX_LIST_FRB_RAW", frb_raw);
    set(session, "COEX_LIST_REQ_RAW", req_raw);
    set(session, "COEX_LIST_OPT_RAW", opt_raw);
    set(session, "COEX_LIST_OPT_RAW_SKIP", opt_raw_skip);
    set(session, "COEX_CHOICES", choices);
    print_log("coex_generate_strings: finished");
    return 0;
}

// Runs the rules, then gives items with the same summary one group id and lets only the first of
// them be listed. It can be repeated: items claimed earlier keep their marks and are grouped
// afresh.
int coex_diag_init(session_t* session)
{
    print_log("coex_diag_init: started");
    if (!session) {
        log_null_arg("coex_diag_init: session is null");
        return -1;
    }
    // The further items of a product that an earlier run grouped (claimed, not shown, in a group):
    // they are grouped again below, so that a repeated walk keeps a product's packages together.
    std::set<const ContentsItem*> grouped_before;
    // Must come before coex_init and before the ids are reset below. Group id and `m_show` 2
    // together tell a further item of a product from one that a rule hid with show="no", which has
    // no group and has to stay out. The set is only searched for addresses; its items are not
    // accessed through it.
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        if (item->m_state == 2 && item->m_show == 2 && item->m_group >= 0)
            grouped_before.insert(item);
        return true;
    });
    // Also 0 when the rules are disabled by KEST_COEX_DISABLE; the grouping and the texts below
    // are then still made from whatever is claimed.
    if (coex_init(session) == -1) {
        error("coex_diag_init: coexistence init failed");
        return -1;
    }
    // A product's position in this vector is its group id.
    std::vector<std::string> groups;
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        // Reset for every item, so an id from an earlier run cannot tie together items that no
        // longer share a group.
        item->m_group = -1;
        const bool kind = item->m_uninstall == kRequired || item->m_uninstall == kOptional ||
                          item->m_uninstall == kForbidden;
        // Without the `grouped_before` part, a second run would drop the further packages of a
        // product from its group, and toggling the product would no longer reach them.
        if (item->m_state == 2 && (item->m_show == 1 || grouped_before.count(item) != 0) && kind) {
            print_log("coex_diag_init: looking for %s in group list", item->m_summary.c_str());
            // Summaries are compared byte for byte. Items named "Foo", "Foo" and "Bar" get the
            // groups 0, 0, 1 and the `m_show` values 1, 2, 1.
            size_t j = 0;
            while (j < groups.size() && groups[j] != item->m_summary)
                ++j;
            if (j < groups.size()) {
                print_log("coex_diag_init: the '%d'th RPM product has this group id already", static_cast<int>(j));
                item->m_group = static_cast<int>(j);
                item->m_show = 2;
            } else {
                print_log("coex_diag_init: assigning group id %d for '%s' RPM product", static_cast<int>(groups.size()),
                          item->m_summary.c_str());
                item->m_group = static_cast<int>(groups.size());
                // Needed for an item that was a further one in an earlier run and now comes first;
                // it would stay hidden otherwise. The product's entry takes its kind, location and
                // skip list from this first item.
                item->m_show = 1;
                groups.push_back(item->m_summary);
            }
        }
        // Stands outside the grouping test, so a required item is selected even when it is hidden,
        // whatever `selected` its rule gave.
        if (item->m_uninstall == kRequired)
            item->m_selected = 1;
        return true;
    });
    for (size_t j = 0; j < groups.size(); ++j)
        print_log("coex_diag_init: group #%d is for product %s", static_cast<int>(j), groups[j].c_str());
    // Has to follow the grouping, because the lists contain just the items whose `m_show` is still
    // 1.
    const int result = coex_generate_strings(session);
    print_log("coex_diag_init: finished");
    return result;
}

// Takes the number in HANDLE, flips the matching optional entry with its whole group and rebuilds
// the texts. A number that fits no entry changes nothing and is not an error.
int coex_diag_update(session_t* session)
{
    print_log("coex_diag_update: started");
    if (!session) {
        log_null_arg("coex_diag_update: session is null");
        return -1;
    }
    if (!env_exists(session, "HANDLE")) {
        error("coex_diag_update: answer is null");
        return -1;
    }
    const long long answer = strtoint(env_get_string(session, std::string("HANDLE")));
    // Choice numbers start at 2; an answer outside int names no entry.
    const int choice = answer >= 0 && answer <= 0x7fffffff ? static_cast<int>(answer) : 0;
    print_log("coex_diag_update: choice=%d", choice);
    ContentsItem* chosen = nullptr;
    // Required and forbidden entries carry choice 0, so the test for a nonzero choice keeps an
    // invalid answer from meeting them. The numbers compared here are those of the last
    // coex_generate_strings call.
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        if (listed(item) && item->m_uninstall == kOptional && choice != 0 && item->m_choice == choice)
            chosen = item;
        return chosen == nullptr;
    });
    if (chosen) {
        print_log("coex_diag_update: changing selection of %d and all products in group %d", choice, chosen->m_group);
        // 0 becomes 1, 1 becomes 0, and another odd value from the rules, such as 5, becomes 0.
        // The sum is made as a long long because `selected` may have been clamped to INT_MAX,
        // where adding 1 to an int would overflow.
        chosen->m_selected = static_cast<int>((static_cast<long long>(chosen->m_selected) + 1) % 2);
        const int selected = chosen->m_selected;
        // The group members receive the chosen item's new value instead of being flipped one by
        // one, so they agree afterwards even if their rules had selected them differently.
        if (chosen->m_group >= 0)
            coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
                if (item->m_group == chosen->m_group)
                    item->m_selected = selected;
                return true;
            });
    }
    // Brings the "[x]" and "[ ]" boxes in the lists up to date with the new selection.
    const int result = coex_generate_strings(session);
    print_log("coex_diag_update: finished");
    return result;
}

// Has to run when the selection is final. It only appends, so an entry deselected at that time
// stays in PRODUCTS_TO_SKIP, and a second call would add the same lists again.
int coex_diag_finalize(session_t* session)
{
    print_log("coex_diag_finalize: started");
    if (!session) {
        log_null_arg("coex_diag_finalize: session is null");
        return -1;
    }
    print_log("coex_diag_finalize: go thru products");
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        // Hidden further items are not looked at, so a product contributes just the skip list of
        // its listed item. "a" in the property and "b;c" on the item give "a;b;c".
        if (listed(item) && item->m_selected == 0 && item->m_uninstall == kOptional && !item->m_skiplist.empty())
            set(session, "PRODUCTS_TO_SKIP",
                env_get_string(session, std::string("PRODUCTS_TO_SKIP")) + ";" + item->m_skiplist);
        return true;
    });
    print_log("coex_diag_finalize: finished");
    return 0;
}

// Counts the listed entries by kind, but takes the lists themselves from the COEX_LIST_*
// properties. coex_generate_strings must therefore have run after the last change, as it does in
// coex_diag_init and coex_diag_update.
int coex_diag_show(session_t* session)
{
    print_log("coex_diag_show: started");
    if (!session) {
        log_null_arg("coex_diag_show: session is null");
        return -1;
    }
    // `skip` counts a part of `optional`, not a fourth kind.
    int forbidden = 0, required = 0, optional = 0, skip = 0;
    coex_for_each_item(session, [&](ContentsProvider*, ContentsItem* item) {
        if (!listed(item))
            return true;
        if (item->m_uninstall == kForbidden)
            ++forbidden;
        else if (item->m_uninstall == kRequired)
            ++required;
        else if (item->m_uninstall == kOptional) {
            ++optional;
            if (!item->m_skiplist.empty())
                ++skip;
        }
        return true;
    });
    print_log("coex_diag_show: count of forbidden products is %d", forbidden);
    print_log("coex_diag_show: count of required products is %d", required);
    print_log("coex_diag_show: count of optional products is %d", optional);

    const char* subtitle;
    if (forbidden > 0 && required > 0 && optional > 0) {
        print_log("coex_diag_show: there are forbidden, required and optional products");
        subtitle = "coexistence_text_req_opt";
    } else if (forbidden > 0 && required > 0) {
        print_log("coex_diag_show: there are forbidden and required products");
        subtitle = "coexistence_text_frb_req";
    } else if (forbidden > 0 && optional > 0) {
        print_log("coex_diag_show: there are forbidden and optional products");
        subtitle = "coexistence_text_frb_opt";
    } else if (forbidden > 0) {
        print_log("coex_diag_show: there are only forbidden products");
        subtitle = "coexistence_text_frb";
    } else if (required > 0 && optional > 0) {
        print_log("coex_diag_show: there are required and optional products");
        subtitle = "coexistence_text_req_opt";
    } else if (required > 0) {
        print_log("coex_diag_show: there are only required products");
        subtitle = "coexistence_text_req";
    } else {
        // Also reached when nothing is listed at all.
        print_log("coex_diag_show: there are only optional products");
        subtitle = "coexistence_text_opt";
    }
    set(session, "COEX_DIALOG_SUBTITLE", env_get_string(session, std::string(subtitle)));

    const bool silent = env_exists(session, "silent");
    // Logs the line and expands the text property named by `key`, framed by line breaks. The
    // conditional expressions below evaluate one branch only, so one line is logged for each kind.
    auto header = [&](const char* key, const char* line) {
        print_log("%s", line);
        return expand_operand(session, "\n${" + std::string(key) + "}\n", true);
    };
    // A count of 0 also gets the singular header; it is not used then, because the sections below
    // are added only for counts above 0.
    const std::string frb_header =
        forbidden < 2 ? header("coexistence_forbidden_one", "coex_diag_show: there is one or no forbidden product")
                      : header("coexistence_forbidden_many", "coex_diag_show: there are many forbidden products");
    const std::string req_header =
        required < 2
            ? header("coexistence_required_one", "coex_diag_show: there is one or no product required for uninstallation")
            : header("coexistence_required_many", "coex_diag_show: there are many products required for uninstallation");
    const std::string skip_header =
        skip < 2 ? header("coexistence_optional_skip_one",
                          "coex_diag_show: there is one or no product which uninstallation is optional_skip")
                 : header("coexistence_optional_skip_many",
                          "coex_diag_show: there are many products whose uninstallation is optional_skip");
    // Optional products without a skip list: with 3 optional ones, 1 of them with a skip list, 2
    // remain and the plural header is chosen.
    const int plain = optional - skip;
    const std::string opt_header =
        plain < 2 ? header(silent ? "coexistence_optional_one_silent" : "coexistence_optional_one",
                           "coex_diag_show: there is one or no product which uninstallation is optional")
                  : header(silent ? "coexistence_optional_many_silent" : "coexistence_optional_many",
                           "coex_diag_show: there are many products whose uninstallation is optional");

    auto list = [&](const char* name) { return env_get_string(session, std::string(name)); };
    std::string text;
    // The sections follow in a fixed order: forbidden, required, optional with skip list,
    // optional. A COEX_TEXT_* property is set only along with its section, so for a count of 0 it
    // keeps any earlier value.
    if (forbidden > 0) {
        text += frb_header + list("COEX_LIST_FRB_RAW");
        set(session, "COEX_TEXT_FORBIDDEN", frb_header);
    }
    if (required > 0) {
        text += req_header + list("COEX_LIST_REQ_RAW");
        set(session, "COEX_TEXT_REQUIRED", req_header);
    }
    if (skip > 0) {
        text += skip_header + list("COEX_LIST_OPT_SKIP");
        set(session, "COEX_TEXT_OPTIONAL_SKIP", skip_header);
    }
    // A silent run takes the raw list, without numbers and boxes. Otherwise the numbered list is
    // shown, whose numbers coex_diag_update accepts in HANDLE.
    if (plain > 0) {
        text += opt_header + list(silent ? "COEX_LIST_OPT_RAW" : "COEX_LIST_OPT");
        set(session, "COEX_TEXT_OPTIONAL", opt_header);
    }
    set(session, "COEX_DIALOG_TEXT", text);
    print_log("coex_diag_show: finished");
    return 0;
}
