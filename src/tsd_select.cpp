// tsd: the selection rules of the product model and the selection actions (see tsd.h).
//
// Selecting a leaf pulls in what it depends on, unselecting it drops what depends on it; mandatory
// components follow their product, conditional components switch on once their dependencies are
// selected, and invisible components nothing needs are switched off. A leaf already in the wanted
// state is refused (-1), so callers that want the rules to run again set the opposite state with
// Component::setSelected first.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "kest_mode.h"
#include "log.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"
#include "wizard.h"

using session_props::get;
using session_props::has;

namespace {

// Substring test; for whole entries of a semicolon list the caller puts semicolons around both
// texts, as selection_settings does with ";ALL;".
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Modes in which selecting also brings the product's mandatory components and the conditional
// pass: install, modify and repair.
bool selecting_mode(int mode)
{
    return mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY || mode == KEST_MODE_REPAIR;
}

// Gives an empty text for null so the result can go straight to a "%s". The pointer belongs to the
// component's name and must not be kept past a change of that name.
const char* name_of(const Component* c)
{
    return c ? c->m_name.c_str() : "";
}

// Records a component switched because of a dependency: DEP_INFO gets the ArchGroup (else the
// Name) of the product's direct component on the path to it, DEP_INFO_IDS the product's and that
// component's dyn ids. The property log stays quiet meanwhile.
void record_dependency_change(session_t* session, Component* switched)
{
    Component* direct = switched;
    // Climbs until the parent is a record without parent, that is, the product. For leaf under
    // group under product it stops at the group; for a leaf directly under the product it does not
    // move.
    while (direct->m_parent && direct->m_parent->m_parent)
        direct = direct->m_parent;
    Component* product = direct->m_parent ? direct->m_parent : direct;
    env_set_string(session, std::string("KEST_ENV_QUIET"), std::string("1"));
    env_cat_string(session, std::string("DEP_INFO"),
                   (direct->m_arch_group.empty() ? direct->m_name : direct->m_arch_group) + "\n", std::string());
    // A product with dyn id 2 and a direct component with dyn id 5 append "2:5;". If the switched
    // record is itself a product, both numbers are its own.
    env_cat_string(session, std::string("DEP_INFO_IDS"),
                   std::to_string(product->m_dyn_id) + ":" + std::to_string(direct->m_dyn_id) + ";", std::string());
    env_remove(session, std::string("KEST_ENV_QUIET"), true);
}

// Whether the alternative stands for `target`: the same dependency ids for the record and its
// parent, or for the target's parent and its grandparent (-1 without one).
bool names_target(const Component* alternative, const Component* target)
{
    const Component* parent = target->m_parent;
    const int parent_id = parent ? parent->m_dependency_id : -1;
    const int grandparent_id = parent && parent->m_parent ? parent->m_parent->m_dependency_id : -1;
    const int alternative_parent_id = alternative->m_parent ? alternative->m_parent->m_dependency_id : -1;
    // Ids are compared together with the parent's id, so equal ids under different parents do not
    // match. An alternative 7 under parent 3 stands for a target 7 under parent 3, and through the
    // second test for a target whose parent is 7 and whose grandparent is 3.
    if (alternative->m_dependency_id == target->m_dependency_id && alternative->m_parent &&
        alternative_parent_id == parent_id)
        return true;
    return parent && alternative->m_dependency_id == parent_id && alternative->m_parent &&
           alternative_parent_id == grandparent_id;
}

// Whether an alternative of the group is selected and not skipped.
bool group_has_selection(const std::vector<Component*>& group)
{
    for (Component* alternative : group)
        if (alternative && alternative->getSelected() && !alternative->isSkipped(false))
            return true;
    return false;
}

// One memo for the whole process, null unless a selection_scope is open. It sits in a function so
// that it is created on first use.
std::unique_ptr<selection_memo_t>& running_memo()
{
    static std::unique_ptr<selection_memo_t> memo;
    return memo;
}

int& scope_depth()
{
    static int depth = 0;
    return depth;
}

// The model's leaves, listed once per selection operation.
const std::vector<Component*>& scoped_leaves(TSD& tsd, std::vector<Component*>& fresh)
{
    selection_memo_t* memo = selection_memo();
    // The first model to use the memo becomes its owner. A different model under the same scope
    // must not see these leaves, so it gets its own list in `fresh`, which the caller has to keep
    // alive as long as the returned reference.
    if (memo && (!memo->owner || memo->owner == &tsd)) {
        memo->owner = &tsd;
        if (!memo->listed) {
            memo->leaves = tsd.components();
            memo->listed = true;
        }
        return memo->leaves;
    }
    fresh = tsd.components();
    return fresh;
}

// The conditional records in the order of TSD::getComponentsByDependencies(false), which is walked
// once per selection operation; a later use logs the cycle warnings of the walk again.
const std::vector<Component*>& scoped_conditional_ordering(TSD& tsd, std::vector<Component*>& fresh)
{
    selection_memo_t* memo = selection_memo();
    // A hit requires this model to own the memo already. The stored names stand in for the walk
    // that is not repeated, so the log reads the same on a hit as on a real walk.
    if (memo && memo->owner == &tsd && memo->ordered) {
        for (const std::string& name : memo->cycles)
            warn_ordering_cycle(name);
        return memo->conditional;
    }
    std::vector<std::string> cycles;
    std::vector<std::string>* previous = ordering_cycle_sink();
    // The walk's cycle reports are diverted into the local list while it runs. The previous sink
    // is put back straight afterwards, so an outer collector keeps working.
    ordering_cycle_sink() = &cycles;
    const std::vector<Component*> ordering = tsd.getComponentsByDependencies(false);
    ordering_cycle_sink() = previous;
    fresh.clear();
    for (Component* node : ordering)
        if (node->m_conditional)
            fresh.push_back(node);
    // The filtered list moves into the memo, which leaves `fresh` without it; the returned
    // reference then points into the memo and holds until the outermost scope ends.
    if (memo && (!memo->owner || memo->owner == &tsd)) {
        memo->owner = &tsd;
        memo->conditional = std::move(fresh);
        memo->cycles = std::move(cycles);
        memo->ordered = true;
        return memo->conditional;
    }
    return fresh;
}

// What the run says about how far a selection reaches.
struct SelectionSettings {
    bool turn_on_all = false;     // every alternative of an unmet group is selected, not only the first
    bool silent = false;          // a silent run: dependency changes are not noted for the dialog
    bool all_or_defaults = false; // COMPONENTS holds the ALL or the DEFAULTS marker
};

SelectionSettings selection_settings(session_t* session)
{
    SelectionSettings settings;
    // Taking all alternatives is the default: just the exact value "no" turns it off, and an
    // existing download_only turns it on again.
    settings.turn_on_all = get(session, "KEST_TURN_ON_ALL_OR_DEPS") != "no" || has(session, "download_only");
    settings.silent = has(session, "silent");
    const std::string list = ";" + get(session, "COMPONENTS") + ";";
    settings.all_or_defaults = contains(list, ";ALL;") || contains(list, ";DEFAULTS;");
    return settings;
}

// Whether the leaf may be switched to `select`; a refusal that should not happen is logged.
bool leaf_may_change(session_t* session, Component* component, int select)
{
    // The checks run from the mode down to the single leaf. Being in the wanted state already is
    // tested before the mandatory rule, so the mandatory message appears just for a selected leaf
    // that someone tries to switch off.
    if (is_uninstall_repair_mode(session)) {
        print_log("setComponentSelection: function is called in REPAIR or UNINSTALL mode. This should not happen. "
                  "Exiting...");
        return false;
    }
    if (component->isSkipped(false))
        return false;
    if (component->getSelected() == (select != 0))
        return false;
    if (component->m_mandatory == 1 && select == 0) {
        print_log("setComponentSelection: component '%s' is mandatory. Can not unselect it. This case should not "
                  "happen.",
                  component->m_name.c_str());
        return false;
    }
    return true;
}

// The records that depend on the component or on its parent.
std::vector<Component*> dependents_of(session_t* session, Component* component)
{
    std::vector<Component*> dependents;
    // The map leads from a record to those that depend on it. Without it in the session there are
    // no known dependents, and unselecting a leaf then drops nothing else.
    auto* reverse = static_cast<dependency_map_t*>(session_get_cdata(session, "KEST_DEPENDENCIES"));
    if (!reverse)
        return dependents;
    // A record may depend on both the component and its parent; the set keeps it from being
    // handled twice.
    std::set<Component*> all;
    auto own = reverse->find(component);
    if (own != reverse->end())
        all.insert(own->second.begin(), own->second.end());
    auto parents = reverse->find(component->m_parent);
    if (component->m_parent && parents != reverse->end())
        all.insert(parents->second.begin(), parents->second.end());
    dependents.assign(all.begin(), all.end());
    // By abbreviation, not by address: the same model unselects, logs and records its dependents in
    // the same order on every run.
    std::stable_sort(dependents.begin(), dependents.end(), [](const Component* a, const Component* b) {
        // Null entries sort before real ones and two nulls compare as equal, which keeps the
        // ordering strict as std::stable_sort requires.
        if (!a || !b)
            return a && !b;
        return a->m_abbr < b->m_abbr;
    });
    return dependents;
}

// Whether a group of the dependent names `target` and keeps no other alternative selected.
bool loses_dependency(Component* dependent, Component* target)
{
    // The groups must all be met, while one selected alternative meets a group. With the group {a,
    // b}, unselecting a costs the dependent nothing while b is selected, but breaks it when b is
    // off. The target must already be unselected at this point, or it would itself count as the
    // remaining selection.
    for (const std::vector<Component*>& group : dependent->m_dependencies) {
        bool holds_target = false;
        for (Component* alternative : group) {
            if (alternative && names_target(alternative, target)) {
                holds_target = true;
                print_log("setComponentSelection: found target %s (%d, %d)", alternative->m_abbr.c_str(),
                          alternative->getSelected() ? 1 : 0, alternative->isSkipped(false) ? 1 : 0);
            }
        }
        if (holds_target && !group_has_selection(group))
            return true;
    }
    return false;
}

// After a leaf was unselected: unselects the selected records that needed it.
void drop_dependents(TSD& tsd, Component* component, bool note)
{
    // The list is a copy made for this call, so the nested calls below may switch other records
    // while it is walked.
    for (Component* dependent : dependents_of(tsd.m_session, component)) {
        if (!dependent || dependent->isSkipped(false) || !dependent->getSelected() ||
            dependent->m_dependencies.empty())
            continue;
        if (!loses_dependency(dependent, component))
            continue;
        if (dependent->m_invisible == 0 && note)
            record_dependency_change(tsd.m_session, dependent);
        print_log("setComponentSelection: failed dependence for %s to %s", component->m_abbr.c_str(),
                  dependent->m_abbr.c_str());
        // The nested call runs the same steps for the dependent, so a chain c needs b needs a
        // falls together when a goes. It passes quiet as false, so the caller's quiet covers just
        // the first level. A dependent with m_mandatory 1 is refused there and stays selected.
        tsd.setComponentSelection(dependent, 0, false);
    }
}

// After a leaf was selected: selects an alternative of each of its unmet groups (every one with
// `turn_on_all`, unless COMPONENTS names ALL or DEFAULTS in a silent run). An alternative that
// cannot be resolved unselects the leaf again and is named in KEST_UNRESOLVED_DEP; then -1.
int pull_dependencies(TSD& tsd, Component* component, const SelectionSettings& settings, bool quiet)
{
    session_t* session = tsd.m_session;
    // Starts from the text already in the session, so failures of several leaves add up. A pair
    // such as "A -> B; " is added once.
    std::string unresolved = has(session, "KEST_UNRESOLVED_DEP") ? get(session, "KEST_UNRESOLVED_DEP") : "";
    bool failed = false;
    // A cascade never changes this record's groups; iterate them by index all the same.
    for (size_t g = 0; g < component->m_dependencies.size(); ++g) {
        const std::vector<Component*> group = component->m_dependencies[g];
        // A group with a selected alternative needs nothing. An empty group passes this test but
        // has no alternative to walk, so it neither selects anything nor fails.
        if (group_has_selection(group))
            continue;
        for (Component* alternative : group) {
            // No alternative was usable and selected when the group was entered, so the selected
            // test matters for later ones: the cascade of an earlier alternative may have switched
            // them on.
            if (!alternative || alternative->isSkipped(false) || alternative->getSelected())
                continue;
            // A negative dependency id marks an alternative that cannot be resolved to a record to
            // select. The walk goes on, so other alternatives of the group and the remaining
            // groups are still handled and further failures are named too.
            if (alternative->m_dependency_id < 0) {
                const std::string text = component->m_name + " -> " + alternative->m_name + "; ";
                if (!contains(unresolved, text))
                    unresolved += text;
                failed = true;
                continue;
            }
            if (alternative->m_invisible == 0 && !settings.silent && !quiet)
                record_dependency_change(session, alternative);
            Component* owner = alternative->m_parent;
            print_log("setComponentSelection: failed dependence for '%s' to '%s' (%d) of product '%s' (%d)",
                      component->m_abbr.c_str(), alternative->m_abbr.c_str(), alternative->m_number, name_of(owner),
                      owner ? owner->m_number : 0);
            tsd.setComponentSelection(alternative, 1, false);
            // For an unmet group {a, b, c} the default selects all three. With
            // KEST_TURN_ON_ALL_OR_DEPS "no", or in a silent run with ALL or DEFAULTS in
            // COMPONENTS, the walk stops after a. Skipped alternatives do not count as the first.
            if (!settings.turn_on_all || (settings.all_or_defaults && settings.silent))
                break;
        }
    }
    if (failed) {
        // Taking the leaf back also drops the selected records that depended on it. The
        // alternatives already selected for it stay selected.
        tsd.setComponentSelection(component, 0, false);
        env_set_string(session, std::string("KEST_UNRESOLVED_DEP"), unresolved);
        return -1;
    }
    return 0;
}

} // namespace

// Scopes nest as the public methods call each other. Just the outermost one creates a memo, so an
// operation and its cascades share one leaf list and one conditional ordering.
selection_scope::selection_scope()
{
    if (scope_depth()++ == 0)
        running_memo() = std::make_unique<selection_memo_t>();
}

// The memo goes with the outermost scope, so a change of the model between two operations is seen
// by the next one. References into it must not outlive that scope.
selection_scope::~selection_scope()
{
    if (--scope_depth() == 0)
        running_memo().reset();
}

selection_memo_t* selection_memo()
{
    return running_memo().get();
}

bool selectionCompare(Component* a, Component* b)
{
    if (!a || !b)
        return true;
    return a->getSelected() >= b->getSelected();
}

// Branches on the shape of the record: a product goes to setProductToInstallUninstall, a group
// passes the state on to its members, and a leaf is switched and its dependencies followed. A
// group returns 0 whatever its members answer; a leaf returns -1 when it is refused or a
// dependency cannot be resolved.
int TSD::setComponentSelection(Component* component, int select, bool quiet)
{
    selection_scope scope;
    if (!component) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    // A product names itself.
    print_log("setComponentSelection: product %s, component: %s",
              component->m_parent ? name_of(component->m_parent) : name_of(component), component->m_abbr.c_str());
    const SelectionSettings settings = selection_settings(m_session);

    if (!component->m_subcomponents.empty()) {
        if (!component->m_parent)
            return setProductToInstallUninstall(component, select != 0, settings.turn_on_all);
        // The list may change under a cascade; walk a copy.
        const std::vector<Component*> subs = component->m_subcomponents;
        for (Component* sub : subs) {
            if (!sub)
                continue;
            // Selecting a group leaves out an invisible optional member unless the media
            // configuration selected it, it is a top component, or it is installed with
            // m_exclusive "0". Unselecting applies no such filter.
            if (select == 1 && sub->m_invisible != 0 && sub->m_mandatory == 0 && !sub->m_media_selected &&
                !sub->isTopComponent() && !(sub->m_exclusive == "0" && sub->getInstalled(0)))
                continue;
            setComponentSelection(sub, select, quiet);
        }
        return 0;
    }

    if (!leaf_may_change(m_session, component, select))
        return -1;
    print_log("setComponentSelection: change '%s' state from selected '%d' to '%d' ", component->m_abbr.c_str(),
              component->getSelected() ? 1 : 0, select);
    // The state must change before the cascade starts: the group tests read the live selection,
    // and records that depend on each other in a circle then find this leaf already switched and
    // stop.
    component->setSelected(select != 0, false);

    if (select == 0) {
        drop_dependents(*this, component, !settings.silent && !quiet);
        return 0;
    }
    if (component->m_dependencies.empty())
        return 0;
    return pull_dependencies(*this, component, settings, quiet);
}

// Adds to setComponentSelection what a whole product needs: after a successful selection it brings
// in the parent's mandatory components and then runs the conditional pass.
int TSD::selectUnselectComponent(Component* component, int select, bool quiet)
{
    selection_scope scope;
    // Null goes on to setComponentSelection, which logs it and returns -1; the log line below
    // would read through the pointer.
    if (!component)
        return setComponentSelection(component, select, quiet);
    print_log("selectUnselectComponent: product %s, component: %s",
              component->m_parent ? name_of(component->m_parent) : name_of(component), component->m_abbr.c_str());
    const int result = setComponentSelection(component, select, quiet);
    // A result of -1, which includes a leaf that was selected already, skips both follow-up steps.
    // Unselecting never runs them.
    if (result == 0 && select == 1 && selecting_mode(get_kest_mode(m_session))) {
        if (component->m_parent)
            component->m_parent->selectUnselectProductMandatoryComponents(1);
        // Comes after the mandatory components, because these may be the last dependency a
        // conditional component was waiting for. The pass calls back into this method for what it
        // switches on.
        setConditionalComponentsSelection();
    }
    return result;
}

// With `all`, the direct components are switched one after another. Without it, selecting stops
// after the first component that reaches the normal rules, while unselecting still goes through
// the list.
int TSD::setProductToInstallUninstall(Component* product, bool select, bool all)
{
    selection_scope scope;
    if (!product) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    print_log("setProductToInstallUninstall: product '%s', select is %d", product->m_name.c_str(), select ? 1 : 0);
    const int mode = get_kest_mode(m_session);
    if (!all) {
        if (select) {
            // One visible selected component is enough for the product to count as chosen, so a
            // request without `all` leaves the user's choice alone.
            for (Component* sub : product->m_subcomponents)
                if (sub && sub->m_invisible == 0 && sub->getSelected())
                    return 0;
        } else if (product->m_subcomponents.empty()) {
            unselectInvisibleNonMandatoryComponentsIfNecessary();
            return 0;
        }
    }

    // In an install, components already on the system are left untouched unless the run just
    // downloads or is set to remove during install.
    const bool keep_installed = !has(m_session, "download_only") && get(m_session, "KEST_REMOVE_DURING_INSTALL") != "yes";
    const std::vector<Component*> subs = product->m_subcomponents;
    for (Component* sub : subs) {
        if (!sub)
            continue;
        if (mode == KEST_MODE_INSTALL && sub->getInstalled(0)) {
            if (keep_installed)
                continue;
            // Mandatory components are set directly here and below, because setComponentSelection
            // refuses to unselect a leaf with m_mandatory 1. The direct way follows no
            // dependencies.
            if (sub->m_mandatory != 0) {
                sub->setSelected(select, true);
                continue;
            }
        } else if (sub->m_mandatory != 0 && !(mode == KEST_MODE_MODIFY && sub->clients() > 1)) {
            sub->setSelected(select, true);
            continue;
        }
        // Invisible optional components are not switched by this loop; the pass at the end drops
        // those that nothing needs.
        if (sub->m_invisible != 0)
            continue;
        // `all` is passed as quiet, so switching a whole product does not note its direct
        // dependency changes in DEP_INFO.
        setComponentSelection(sub, select ? 1 : 0, all);
        // In an install with a already installed and b and c optional and visible, a is passed
        // over, b is switched and the method returns here, leaving c as it was. The closing steps
        // are repeated because the ones after the loop are not reached.
        if (!all && select) {
            if (selecting_mode(mode))
                product->selectUnselectProductMandatoryComponents(1);
            unselectInvisibleNonMandatoryComponentsIfNecessary();
            return 0;
        }
    }
    if (select && selecting_mode(mode))
        product->selectUnselectProductMandatoryComponents(1);
    unselectInvisibleNonMandatoryComponentsIfNecessary();
    return 0;
}

void TSD::setAllProductsToInstallUninstall()
{
    selection_scope scope;
    print_log("setAllProductsToInstallUninstall: started");
    const bool install = get_kest_mode(m_session) == KEST_MODE_INSTALL;
    for (Component* product : m_products) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents) {
            if (!c || c->isSkipped(false))
                continue;
            const bool installed = c->getInstalled(0);
            // An install selects what is missing and unselects what is present; the other modes do
            // the reverse and select what is installed. The state is set directly, so no
            // dependency or mandatory rule runs.
            c->setSelected(install ? !installed : installed, true);
        }
    }
    print_log("setAllProductsToInstallUninstall: finished");
}

int TSD::selectAllAvailableProducts()
{
    selection_scope scope;
    print_log("selectAllAvailableProducts: started");
    const bool install = get_kest_mode(m_session) == KEST_MODE_INSTALL;
    for (Component* product : m_products) {
        if (!product)
            continue;
        for (Component* c : product->m_subcomponents) {
            if (!c)
                continue;
            // In an install, skipped and installed components are unselected and the rest keep
            // their state. In the other modes, skipped and installed ones are selected and the
            // rest unselected.
            if (c->isSkipped(false) || c->getInstalled(0))
                c->setSelected(!install, true);
            else if (!install)
                c->setSelected(false, true);
        }
    }
    print_log("selectAllAvailableProducts: finished");
    return 0;
}

// Works out for each direct component whether COMPONENTS asks for it, then selects it with the
// full rules. Missing package files and unknown names are gathered on the way and reported after
// the loops, so one message names them all.
int TSD::selectChosenProducts()
{
    selection_scope scope;
    print_log("selectChosenProducts: started");
    const int mode = get_kest_mode(m_session);
    const std::string components = get(m_session, "COMPONENTS");
    // Presence is kept apart from content: a missing COMPONENTS makes everything count as chosen
    // through `every`, yet nothing is selected without `listed`.
    const bool listed = has(m_session, "COMPONENTS");
    const std::string list = ";" + components + ";";
    const bool defaults = contains(list, ";DEFAULTS;") || components.empty();
    // The text must be exactly "ALL" here. In "ALL;x" the marker has no effect on this flag, and
    // the other conditions decide.
    const bool every = components.empty() || components == "ALL";
    const bool unselect_not_configured = get(m_session, "UNSELECT_NOT_CFG_PRODUCT") == "yes";
    const bool skip_large = get(m_session, "IGNORE_LARGE_FILES_DOWNLOAD") == "yes" && has(m_session, "download_only");

    std::vector<std::string> lacking; // components asked for whose package file is missing
    const std::vector<Component*> products = m_products;
    for (Component* product : products) {
        if (!product)
            continue;
        const std::vector<Component*> subs = product->m_subcomponents;
        for (Component* c : subs) {
            if (!c)
                continue;
            // With "a;DEFAULTS", a is chosen by name and the media-selected components by the
            // marker. Mandatory ones join without being named, unless UNSELECT_NOT_CFG_PRODUCT is
            // "yes".
            bool chosen = every || (c->m_media_selected && defaults) ||
                          (c->m_mandatory != 0 && !unselect_not_configured) ||
                          contains(list, ";" + c->m_abbr + ";") || contains(list, ";" + c->m_string_id + ";");
            // Outranks the reasons above, a name in COMPONENTS included. It stands before the file
            // check, so a large file left out on purpose is not reported as missing.
            if (skip_large && c->m_large_file)
                chosen = false;
            if (chosen && listed && (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)) {
                const std::string file = tsd_missing_package_file(c);
                if (!file.empty())
                    lacking.push_back(c->m_name + " (" + file + ")");
            }
            if (chosen) {
                if (listed && (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)) {
                    // Without this a component that is already selected would be refused, and its
                    // product's mandatory and conditional components would not be brought in.
                    c->setSelected(false, true);
                    selectUnselectComponent(c, 1, false);
                }
            } else if (unselect_not_configured && c->getSelected() && c->m_mandatory != 0 && c->m_invisible == 0 &&
                       product->getSelected() && mode == KEST_MODE_INSTALL) {
                // One visible, selected mandatory component that was not asked for takes its whole
                // selected product out of an install, not just itself.
                setProductToInstallUninstall(product, false, true);
            }
        }
    }
    // A silent run installs what it was asked for or nothing: a name no component has (a typo) is
    // never passed over.
    if (listed && has(m_session, "silent") && (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)) {
        std::set<std::string> known;
        for (Component* product : m_products)
            if (product)
                for (Component* c : product->m_subcomponents)
                    if (c)
                        known.insert({c->m_abbr, c->m_string_id});
        // Adds the leaves to the direct components, since a leaf may lie deeper in the tree and
        // its name is valid in COMPONENTS too.
        for (Component* leaf : TSD::components())
            known.insert({leaf->m_abbr, leaf->m_string_id});
        std::vector<std::string> unknown;
        for (const std::string& name : splitString(components, ";", false))
            if (name != "ALL" && name != "DEFAULTS" && !known.count(name))
                unknown.push_back(name);
        if (!unknown.empty())
            wizard_package_error(m_session, "COMPONENTS=" + components + " names components that no product has: " +
                                                join(unknown, ", "));
    }
    // The run asked for them (by name, ALL, DEFAULTS or as mandatory): it cannot end as a success.
    if (!lacking.empty())
        wizard_package_error(m_session, "COMPONENTS=" + components + " asks for components whose package file is " +
                                            "missing: " + join(lacking, ", "));
    print_log("selectChosenProducts: finished");
    return 0;
}

// Selects each visible selected leaf anew so that its dependencies are pulled in again. A leaf
// with a dependency that cannot be resolved ends up unselected.
int TSD::fixDependencies()
{
    selection_scope scope;
    if (is_uninstall_repair_mode(m_session))
        return 0;
    print_log("fixDependencies: started");
    for (Component* leaf : components()) {
        // The state is read when the loop reaches the leaf, so one that an earlier leaf's cascade
        // switched on is handled as well, and one that was dropped is passed over.
        if (leaf->isSkipped(false) || leaf->m_invisible != 0 || !leaf->getSelected())
            continue;
        print_log("fixDependencies: enabling component: %s", leaf->m_abbr.c_str());
        leaf->setSelected(false, false);
        selectUnselectComponent(leaf, 1, false);
    }
    print_log("fixDependencies: finished");
    return 0;
}

void TSD::unselectInvisibleNonMandatoryComponentsIfNecessary()
{
    selection_scope scope;
    if (is_uninstall_repair_mode(m_session))
        return;
    print_log("unselectInvisibleNonMandatoryComponentsIfNecessary: started");
    const bool install = get_kest_mode(m_session) == KEST_MODE_INSTALL;
    {
        // Each direct component's skipped state is worked out once; the passes below reuse it.
        skipped_cache_scope fresh(false);
        for (Component* product : m_products)
            if (product)
                for (Component* c : product->m_subcomponents)
                    if (c)
                        c->isSkipped(false);
    }
    skipped_cache_scope cached(true);

    // Repeats until a pass changes nothing, because dropping one component can free another. If b
    // needs a and nothing needs b, a pass that meets a first keeps it and drops b; the next pass
    // drops a.
    bool switched = true;
    while (switched) {
        switched = false;
        const std::vector<Component*> products = m_products;
        for (Component* product : products) {
            if (!product)
                continue;
            const std::vector<Component*> direct = product->m_subcomponents;
            for (Component* c : direct) {
                if (!c)
                    continue;
                if (c->m_subcomponents.empty()) {
                    // The call stands left of the "||" so that it runs even when `switched` is
                    // already true; the other way round the rest of the pass would be cut short.
                    switched = unselectInvisibleNonMandatoryComponent(c) || switched;
                    continue;
                }
                // The first member speaks for the group: while it is visible and selected, the
                // invisible members are left alone.
                Component* first = c->m_subcomponents.front();
                if (first && first->m_invisible == 0 && first->getSelected())
                    continue;
                const std::vector<Component*> subs = c->m_subcomponents;
                // In an install, members already on the system are not touched; in the other modes
                // they are tested too.
                for (Component* sub : subs)
                    if (sub && (!sub->getInstalled(0) || !install))
                        switched = unselectInvisibleNonMandatoryComponent(sub) || switched;
            }
        }
    }
    print_log("unselectInvisibleNonMandatoryComponentsIfNecessary: finished");
}

// A switch counts only when the state really changed: a change handler that vetoes it would
// otherwise make the caller's pass run for ever.
bool TSD::unselectInvisibleNonMandatoryComponent(Component* component)
{
    selection_scope scope;
    if (!component)
        return false;
    const bool both_arch = get(m_session, "ARCH_32_SELECTED") == "1" && get(m_session, "ARCH_64_SELECTED") == "1";
    if (!component->m_parent) {
        print_log("unselectInvisibleNonMandatoryComponent: component %s has no parent", component->m_abbr.c_str());
        return false;
    }
    // Two rules follow. An invisible component without arch group goes when nothing needs it; one
    // with an arch group takes the state of its visible siblings in that group.
    if (component->m_arch_group.empty()) {
        if (component->m_invisible == 0)
            return false;
        if (component->m_mandatory != 0 || component->isSkipped(false) || !component->getSelected())
            return false;
        Component* product = component->getProduct();
        // A mandatory, skipped or unselected component never gets this far. Without a product
        // there is no id to search by, so the component is kept.
        if (!product || isComponentRequiredForAnotherComponent(component, product->m_dependency_id))
            return false;
        print_log("unselectInvisibleNonMandatoryComponent: change %s selection to %d", component->m_abbr.c_str(), 0);
        component->setSelected(true, false);
        return selectUnselectComponent(component, 0, false) == 0 && !component->getSelected();
    }
    if (component->m_invisible == 0)
        return false;
    // Without both architectures selected, the invisible member of an arch group is simply
    // switched off. Returning false keeps this from asking the caller for another pass, which
    // would otherwise repeat without end.
    if (!both_arch) {
        component->setSelected(false, true);
        return false;
    }
    bool result = false;
    const std::vector<Component*> siblings = component->m_parent->m_subcomponents;
    for (Component* sibling : siblings) {
        if (!sibling || sibling == component || sibling->m_invisible != 0 ||
            sibling->m_arch_group != component->m_arch_group)
            continue;
        const bool state = sibling->getSelected();
        // Just a visible sibling in the opposite state matters: if it is selected and this
        // component is not, this one is selected, and the reverse.
        if (state == component->getSelected() || sibling->isSkipped(false) || component->isSkipped(false))
            continue;
        print_log("unselectInvisibleNonMandatoryComponent: change %s selection to %d by arch group",
                  component->m_abbr.c_str(), state ? 1 : 0);
        component->setSelected(!state, false);
        if (selectUnselectComponent(component, state ? 1 : 0, false) == 0 && component->getSelected() == state)
            result = true;
    }
    return result;
}

// Looks for a selected leaf whose groups name the component or its parent inside the given
// product. An alternative counts even when another one of its group is selected: for a group {a,
// b} with b selected, a is still reported as required.
bool TSD::isComponentRequiredForAnotherComponent(Component* component, int productId)
{
    selection_scope scope;
    if (!component)
        return false;
    const int own_id = component->m_dependency_id;
    // A dependency may name the parent instead of the component, so both ids are accepted. Without
    // a parent the own id is used twice.
    const int parent_id = component->m_parent ? component->m_parent->m_dependency_id : own_id;
    std::vector<Component*> fresh;
    // The leaf list may come from the memo, but the selected states are read from the records
    // themselves, so switches made earlier in the operation are seen.
    for (Component* leaf : scoped_leaves(*this, fresh)) {
        if (!leaf->getSelected() || leaf->isSkipped(false))
            continue;
        for (const std::vector<Component*>& group : leaf->m_dependencies) {
            for (Component* alternative : group) {
                // Unresolved alternatives carry -1 and must be left out, or they would match a
                // component whose own id is -1.
                if (!alternative || alternative->m_dependency_id == -1)
                    continue;
                Component* product = alternative->getProduct();
                if (!product)
                    continue;
                if ((alternative->m_dependency_id == own_id || alternative->m_dependency_id == parent_id) &&
                    product->m_dependency_id == productId) {
                    print_log("isComponentRequiredForAnotherComponent: component %s is required for %s",
                              component->m_abbr.c_str(), leaf->m_abbr.c_str());
                    return true;
                }
            }
        }
    }
    return false;
}

void TSD::setConditionalComponentsSelection()
{
    selection_scope scope;
    if (is_uninstall_repair_mode(m_session))
        return;
    print_log("setConditionalComponentsSelection: started");
    std::vector<Component*> fresh;
    // The loop holds a reference into the memo while selectUnselectComponent below enters this
    // method again. That is sound because the scope above keeps the memo alive and a nested use
    // reads the stored ordering without rebuilding it.
    for (Component* node : scoped_conditional_ordering(*this, fresh)) {
        if (!node->m_conditional || node->getSelected() || node->isSkipped(false) || node->m_dependencies.empty())
            continue;
        print_log("setConditionalComponentsSelection: analyze conditional component: %s", node->m_name.c_str());
        // Two flags are needed: `unmet` stops at the first group that fails, and `met` shows that
        // at least one group was tested. A component whose groups are all empty is therefore not
        // switched on.
        bool met = false;
        bool unmet = false;
        for (const std::vector<Component*>& group : node->m_dependencies) {
            if (group.empty())
                continue;
            bool group_met = false;
            for (Component* alternative : group)
                if (alternative && alternative->m_dependency_id != -1 && alternative->getSelected() &&
                    !alternative->isSkipped(false)) {
                    // One usable selected alternative meets the group. With groups {a, b} and {c},
                    // selecting b and c switches the component on; b alone does not.
                    group_met = true;
                    break;
                }
            if (!group_met) {
                print_log("setConditionalComponentsSelection: stop analyze on component: %s, required for "
                          "conditional component: %s",
                          name_of(group.back()), node->m_name.c_str());
                unmet = true;
                break;
            }
            met = true;
        }
        if (!unmet && met)
            selectUnselectComponent(node, 1, false);
    }
    print_log("setConditionalComponentsSelection: finished");
}

int kest_select_all_available_products(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).selectAllAvailableProducts();
}

int kest_select_chosen_products(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    return session_model(session).selectChosenProducts();
}

// Works as a toggle: a KEST_TSD_ON other than "no" selects all and stores "no", so the next call
// unselects all and stores "yes".
int kest_select_unselect_all(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    TSD& tsd = session_model(session);
    // Opened around the loop so that the products share one memo instead of each building its own.
    selection_scope scope;
    const bool select = get(session, "KEST_TSD_ON") != "no";
    const std::vector<Component*> products = tsd.products();
    // Products without visible subcomponents are passed over, as the user has nothing to switch in
    // them.
    for (Component* product : products)
        if (product && product->countVisibleSubcomponents() > 0)
            tsd.setProductToInstallUninstall(product, select, true);
    env_set_string(session, std::string("KEST_TSD_ON"), std::string(select ? "no" : "yes"));
    env_set_string(session, std::string("P_INDEX"), std::string("-1"));
    return 0;
}
