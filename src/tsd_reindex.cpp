// tsd: dyn ids and the initial selection of a configured model, and the two reports on the
// selection (nothing to do, full uninstall) (see tsd.h).
#include <algorithm>
#include <string>
#include <vector>

#include "env.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_users.h"
#include "log.h"
#include "prerequisites.h"
#include "run_mode.h"
#include "session.h"
#include "tsd.h"
#include "tsd_internal.h"

using session_props::get;
using session_props::set;

namespace {

void remove(session_t* session, const char* name)
{
    env_remove(session, std::string(name), true);
}

// This is a plain substring test, so callers wrap both the list and the name in semicolons to
// match whole entries: ";ab;" is not found in ";abc;", while a bare "ab" would be.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Whether the previous installation left the leaf unselected: its abbreviation or its string id is
// a whole entry of the list. A leaf without either counts as listed.
bool listed_as_not_selected(const Component* leaf, const std::string& not_selected)
{
    if (leaf->m_abbr.empty() || leaf->m_string_id.empty())
        return true;
    return list_holds(not_selected, leaf->m_abbr) || list_holds(not_selected, leaf->m_string_id);
}

} // namespace

// Numbers the records, takes a copy of the leaf states, then gives each leaf its new value through
// selectUnselectComponent, so the dependency rules run along the way. The session flags come next,
// because they rest on what the loop counted, and fixDependencies runs last over the finished
// selection.
int TSD::reindexProductsList()
{
    selection_scope scope;
    print_log("reindexProductsList: start");
    const size_t product_count = m_products.size();
    const int mode = get_kest_mode(m_session);
    const bool silent = env_exists(m_session, std::string("silent"));
    for (Component* product : m_products) {
        if (!product)
            continue;
        // Ids start again from the positive number here, and the leaf loop below negates those of
        // skipped leaves: a skipped leaf numbered 3 ends with -3. A later run therefore does not
        // inherit an old sign.
        product->m_dyn_id = product->m_number;
        for (Component* c : product->m_subcomponents)
            if (c)
                c->m_dyn_id = c->m_number;
    }

    const std::string components = get(m_session, "COMPONENTS");
    // COMPONENTS "a;b" becomes ";a;b;", so the first and last entries match like the others. An
    // unset or empty value becomes ";;", which is why `named` below rejects a leaf whose own
    // wrapped text is ";;".
    const std::string list = ";" + components + ";";
    const std::string not_selected = get(m_session, "NOT_SELECTED_COMPONENTS");
    const bool has_all = contains(list, ";ALL;");
    const bool has_defaults = contains(list, ";DEFAULTS;");

    // The unselected leaves first, then the selected ones, each run in dependency order; the states
    // are taken before anything changes.
    std::vector<std::pair<Component*, bool>> order;
    for (Component* leaf : getComponentsByDependencies(true))
        order.emplace_back(leaf, leaf->getSelected());
    std::stable_partition(order.begin(), order.end(),
                          [](const std::pair<Component*, bool>& entry) { return !entry.second; });

    // These two start true and can only be cleared by a leaf that is not skipped, so a model whose
    // leaves are all skipped counts as fully installed and fully mandatory.
    bool all_installed = true;
    bool all_mandatory = true;
    bool some_installed = false;
    for (const auto& entry : order) {
        Component* leaf = entry.first;
        const bool listed_not_selected = listed_as_not_selected(leaf, not_selected);
        int value = 0;
        if (leaf->isSkipped(false)) {
            leaf->m_dyn_id = -leaf->m_number;
        } else {
            if (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)
                value = leaf->m_media_selected ? 1 : 0;
            if (leaf->m_mandatory == 0)
                all_mandatory = false;
            if (leaf->m_invisible == 0 && !leaf->getInstalled(0))
                all_installed = false;
        }

        const bool installed = leaf->getInstalled(0);
        // The COMPONENTS list and the installed state decide for every leaf in a modify. In an
        // install they decide just for top components and for installed leaves with m_exclusive
        // "0"; the others keep the media value.
        const bool rule =
            mode == KEST_MODE_MODIFY ||
            (mode == KEST_MODE_INSTALL && (leaf->isTopComponent() || (leaf->m_exclusive == "0" && installed)));
        if (rule) {
            const std::string abbr = ";" + leaf->m_abbr + ";";
            const std::string strid = ";" + leaf->m_string_id + ";";
            const bool named = (abbr != ";;" && contains(list, abbr)) || (strid != ";;" && contains(list, strid));
            if (has_all && silent) {
                value = 1;
            } else {
                if (named || !listed_not_selected)
                    value = 1;
                // Plain containment here: an empty Abbr or string id is found in a list that
                // holds an empty entry, and the leaf then keeps its media value.
                const bool absent = !contains(list, abbr) && !contains(list, strid);
                // With COMPONENTS "a" and a previous run that left b and c unselected, a gets 1 by
                // name and b gets 0 here. A leaf d that the previous run did not list as
                // unselected already got 1 above, although COMPONENTS does not name it.
                if (!has_all && absent && listed_not_selected && !has_defaults && !components.empty())
                    value = 0;
            }
            // The installed state outranks the list: an installed leaf gets 1, and in a modify or
            // a silent run a leaf that is not installed gets 0, even if it was named. The list
            // result stands for a missing leaf just in an install that is not silent.
            if (installed) {
                value = 1;
                some_installed = true;
            } else if (mode == KEST_MODE_MODIFY || silent) {
                value = 0;
            }
        }
        // The result is ignored on purpose of the loop's order: a leaf already in the wanted
        // state, or a skipped one, returns -1 and stays as it is. An earlier leaf's cascade may
        // have switched this one, and its own value is then applied here.
        selectUnselectComponent(leaf, value, false);
    }

    print_log("reindexProductsList: products to install/uninstall %d", static_cast<int>(product_count));
    set(m_session, "P_INDEX", "-1");
    set(m_session, "C_INDEX", "-1");
    if (product_count == 1) {
        Component* product = getProductByDynId(1);
        const int available = product ? product->countNotSkippedComponents() : 0;
        if (available > 0) {
            print_log("reindexProductsList: one product to install/uninstall with components");
            set(m_session, "P_INDEX", "1");
            set(m_session, "C_INDEX", "-1");
            // With a single available component there is nothing to choose, so the selection is
            // made here and the dialog values are set to finish and hide. With two or more, just
            // the product index is preset.
            if (available == 1) {
                setAllProductsToInstallUninstall();
                set(m_session, "TSD_TODO", "finish");
                set(m_session, "TSD_HIDE", "yes");
            }
        }
    }

    remove(m_session, "KEST_PACKAGE_ALREADY_INSTALLED");
    bool hide_check = true;
    if (all_installed) {
        set(m_session, "KEST_PACKAGE_ALREADY_INSTALLED", "yes");
        if (!some_installed) {
            if (mode == KEST_MODE_UNINSTALL)
                hide_check = false;
            else
                set(m_session, "KEST_NOTHING_TO_INSTALL", "yes");
        }
    }
    if (hide_check && mode == KEST_MODE_INSTALL && all_mandatory) {
        print_log("reindexProductsList: all products/components are mandatories");
        set(m_session, "TSD_HIDE", "yes");
    }

    // The lists and the install type written here show the selection as the loop left it, before
    // fixDependencies below.
    kest_fill_abbr_var(m_session);
    // Must come before fixDependencies: selection_settings reads download_only, and while it
    // exists all alternatives of an unmet group may be selected whatever KEST_TURN_ON_ALL_OR_DEPS
    // says.
    if (get(m_session, "INSTALL_TYPE") == "install")
        remove(m_session, "download_only");
    print_log("reindexProductsList: fix dependencies");
    fixDependencies();
    print_log("reindexProductsList: finish");
    return 0;
}

// Settles the selection first, then asks the leaves whether anything would be installed or
// removed. The answer goes into the IS_COMPONENT_LIST_EMPTY values; the return value is 0 either
// way.
int TSD::isComponentListEmpty()
{
    selection_scope scope;
    print_log("kest_is_component_list_empty: start");
    unselectInvisibleNonMandatoryComponentsIfNecessary();
    fixDependencies();
    // A value preset to "no" ends the check here, so the three flags stay as they are and no
    // prerequisite issue is added.
    if (get(m_session, "IS_COMPONENT_LIST_EMPTY") == "no")
        return 0;
    remove(m_session, "IS_COMPONENT_LIST_EMPTY_INSTALL");
    remove(m_session, "IS_COMPONENT_LIST_EMPTY_UNINSTALL");
    remove(m_session, "IS_COMPONENT_LIST_EMPTY");
    bool no_install = true;
    bool no_uninstall = true;
    const bool modify = get_kest_mode(m_session) == KEST_MODE_MODIFY && !env_exists(m_session, "KEST_ROLLBACK");
    kest_settle_dropped_reinstalls(m_session);
    for (Component* leaf : components()) {
        // Both conditions are asked of every leaf: plug-ins may watch either.
        bool installs = leaf->installCondition();
        bool uninstalls = leaf->uninstallCondition();
        // A modify takes a package only other suites use when it is chosen (the install loop makes
        // the suite a user of it), and has nothing to remove of it otherwise.
        if (modify && leaf->getInstalled(0) && kest_package_of_others(m_session, leaf)) {
            installs = leaf->getSelected();
            uninstalls = false;
        }
        // Both flags can only turn false, one leaf with work being enough, so a model without
        // leaves reports both lists as empty.
        no_install = no_install && !installs;
        no_uninstall = no_uninstall && !uninstalls;
    }
    if (no_install)
        set(m_session, "IS_COMPONENT_LIST_EMPTY_INSTALL", "yes");
    if (no_uninstall)
        set(m_session, "IS_COMPONENT_LIST_EMPTY_UNINSTALL", "yes");
    // The issue needs both sides empty: a modify that removes one package and installs none sets
    // just the INSTALL flag and raises nothing.
    if (no_install && no_uninstall) {
        set(m_session, "IS_COMPONENT_LIST_EMPTY", "yes");
        prerequisites_append_issue(m_session, get(m_session, "prerequisite_critical_significance"),
                                   "tool_selection_empty_component_list_error",
                                   "tool_selection_empty_component_list_error_desc");
    }
    print_log("kest_is_component_list_empty: finish");
    return 0;
}

// The first product that is not fully removed settles the answer as "no". Null products are passed
// over, and a model without products gives "yes".
int TSD::isFullUninstall()
{
    print_log("isFullUninstall: start");
    bool full = true;
    for (Component* product : m_products) {
        if (product && !product->isFullUninstall()) {
            full = false;
            break;
        }
    }
    set(m_session, "FULL_UNINSTALL", full ? "yes" : "no");
    print_log("isFullUninstall: finish");
    return 0;
}

int kest_reindex_products_list(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).reindexProductsList();
}

int kest_is_component_list_empty(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).isComponentListEmpty();
}

// The answer is left in FULL_UNINSTALL; the return value tells only whether there was a session.
int kest_detect_full_uninstall(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    session_model(session).isFullUninstall();
    return 0;
}
