// tsd: installed states, numbering and dependency groups of a loaded model, the reverse dependency
// map, and the pruning operations plug-ins call (see tsd.h).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "contents.h"
#include "downloadmanager.h"
#include "env.h"
#include "kest.h"
#include "kest_mode.h"
#include "kest_users.h"
#include "log.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"
#include "wizard.h"

using session_props::set;

namespace {

const char kDependenciesSlot[] = "KEST_DEPENDENCIES";
const char kMissingPackageFiles[] = "KEST_MISSING_PACKAGE_FILES";

// Components that their missing package file alone leaves out of the run: each is named, with the
// file, in a warning line and in KEST_MISSING_PACKAGE_FILES ("<name>: <file>" lines, kept in the
// session's own map), which the main program shows at the end of the run. A mandatory one in an
// install is a mistake of the package: the suite cannot be installed without it.
void report_missing_package_files(session_t* session, const std::vector<Component*>& leaves, int mode)
{
    std::string listed = env_get_string_internal(&session->env, kMissingPackageFiles);
    for (Component* leaf : leaves) {
        const std::string file = tsd_missing_package_file(leaf);
        if (file.empty())
            continue;
        const std::string line = leaf->m_name + ": " + file;
        if (("\n" + listed + "\n").find("\n" + line + "\n") == std::string::npos) {
            warn("kest_configure_products_list: component %s (%s) is left out: its package file %s is missing",
                 leaf->m_name.c_str(), leaf->m_abbr.c_str(), file.c_str());
            listed += (listed.empty() ? "" : "\n") + line;
        }
        if (mode == KEST_MODE_INSTALL && leaf->m_mandatory != 0)
            wizard_package_error(session, "the component " + leaf->m_name + " is mandatory, but its package file " +
                                              file + " is missing");
    }
    if (!listed.empty())
        env_set_string_internal(&session->env, kMissingPackageFiles, listed, false);
}

// A data slot's content when the slot exists.
template <typename T>
T* slot_data(session_t* session, const char* id)
{
    return static_cast<T*>(session_get_cdata(session, id));
}

// Drops the entries of the model's baselines and of the plug-ins' slots that point at a record
// `gone` names.
template <typename Gone>
void forget_in_lists(TSD& tsd, session_t* session, Gone gone)
{
    auto& baselines = tsd.baselines();
    baselines.erase(std::remove_if(baselines.begin(), baselines.end(), gone), baselines.end());
    if (auto* installers = slot_data<std::vector<Component*>>(session, "KEST_YUM_INSTALLERS"))
        installers->erase(std::remove_if(installers->begin(), installers->end(), gone), installers->end());
    if (auto* baseline_installers =
            slot_data<std::map<Component*, Component*>>(session, "KEST_YUM_BASELINE_INSTALLERS")) {
        for (auto it = baseline_installers->begin(); it != baseline_installers->end();)
            it = (gone(it->first) || gone(it->second)) ? baseline_installers->erase(it) : std::next(it);
    }
    if (auto* providers = slot_data<std::map<std::string, Component*>>(session, "KEST_YUM_CAPABILITY_PROVIDERS")) {
        for (auto it = providers->begin(); it != providers->end();)
            it = gone(it->second) ? providers->erase(it) : std::next(it);
    }
}

// Drops every reference the model and the session keep to `node` (not to its subcomponents).
void forget_node(TSD& tsd, Component* node)
{
    session_t* session = tsd.m_session;
    if (auto* map = slot_data<dependency_map_t>(session, kDependenciesSlot)) {
        map->erase(node);
        for (auto& entry : *map)
            entry.second.erase(node);
    }
    forget_in_lists(tsd, session, [node](Component* c) { return c == node; });
    // Every node's groups, not only the leaves': a group record may hold dependencies too, and a
    // pointer left there would be followed by the next ordering.
    // A group may name the record more than once.
    for (Component* c : model_records(tsd))
        for (std::vector<Component*>& group : c->m_dependencies)
            group.erase(std::remove(group.begin(), group.end(), node), group.end());
}

} // namespace

void collect_subtree(Component* node, std::vector<Component*>& out)
{
    if (!node)
        return;
    out.push_back(node);
    for (Component* c : node->m_subcomponents)
        collect_subtree(c, out);
}

std::vector<Component*> model_records(TSD& tsd)
{
    std::vector<Component*> out;
    for (Component* product : tsd.products())
        collect_subtree(product, out);
    return out;
}

void TSD::configure()
{
    const int mode = get_kest_mode(m_session);

    // What is installed is the engine's to find out, whatever the package ran before: each kind the
    // model names lists its installed packages (a database of the engine's own in full), as the
    // coexistence start does, and the rpm tool's listing matches each product code. A listing that
    // fails leaves the engine not knowing: nothing is then said to be missing of the suite.
    bool looked = true;
    std::vector<ContentsProvider*> listed;
    for (Component* record : model_records(*this)) {
        ContentsProvider* provider = record ? record->m_provider : nullptr;
        if (!provider || std::find(listed.begin(), listed.end(), provider) != listed.end())
            continue;
        listed.push_back(provider);
        if (provider->registerAllFiles() != 0) {
            error("kest_configure_products_list: the %s packages installed cannot be listed", provider->m_type.c_str());
            looked = false;
        }
    }
    for (Component* product : m_products)
        if (product)
            for (Component* c : product->m_subcomponents)
                if (c && c->m_provider && c->m_provider->registerFiles(c->m_rpm_product_code) != 0) {
                    error("kest_configure_products_list: the installed packages of %s cannot be listed",
                          c->m_rpm_product_code.c_str());
                    looked = false;
                }

    print_log("kest_configure_products_list: check for installed components");
    bool main_dir = false;
    bool some_installed = false;
    bool some_missing = false;
    const std::vector<Component*> leaves = components();
    for (Component* leaf : leaves) {
        ContentsItem* item = nullptr;
        if (leaf->m_provider)
            item = leaf->m_provider->findItem(leaf->m_rpm_product_code, leaf->m_nonrpm_product_code,
                                              leaf->m_version + "." + leaf->m_rpm_product_release);
        // An uninstall removes what the records say is installed, whatever version the medium
        // carries: another version of the package counts, by its package name.
        if (!item && leaf->m_provider && mode == KEST_MODE_UNINSTALL) {
            item = contents_find_by_package_name(leaf->m_provider, leaf->m_rpm_product_code, {});
            if (item)
                print_log("kest_configure_products_list: component %s: %s is installed, the medium carries %s",
                          leaf->m_abbr.c_str(), item->m_file.c_str(), leaf->m_nonrpm_product_code.c_str());
        }
        // Another version of the package that other installed suites use: an install or a modify
        // of this suite uses that installation of it, as it uses one at its own version (by the
        // package's name); not one this run's upgrade replaces. A repair leaves it to them: it
        // would install this suite's version over theirs.
        if (!item && leaf->m_provider && (mode == KEST_MODE_INSTALL || mode == KEST_MODE_MODIFY)) {
            ContentsItem* other = contents_find_by_package_name(leaf->m_provider, leaf->m_rpm_product_code, {});
            if (other && !kest_waits_for_upgrade(m_session, other) && !kest_other_users(m_session, leaf).empty()) {
                print_log("kest_configure_products_list: component %s: %s is installed for other suites, the medium "
                          "carries %s",
                          leaf->m_abbr.c_str(), other->m_file.c_str(), leaf->m_nonrpm_product_code.c_str());
                item = other;
            }
        }
        // A package other installed suites use, and this suite does not yet, is theirs: it says
        // nothing of where this suite is, nor that the suite is installed.
        const bool theirs = item && kest_package_of_others(m_session, leaf);
        if (item) {
            // An installed component without its own directory lives in the main install directory.
            // The media configuration's directories count, not the final ones written into the
            // leaves when the sequence passed this point before.
            if (leaf->mediaInstallDir().empty() && (!leaf->m_parent || leaf->m_parent->mediaInstallDir().empty()) &&
                !theirs) {
                if (!item->m_location.empty()) {
                    set(m_session, "KEST_SELF_PEER_DIR", env_inert_text(item->m_location, "location"));
                    set(m_session, "KEST_SELF_PEER_SUBDIR", leaf->m_parent ? leaf->m_parent->subdir() : std::string());
                }
                main_dir = true;
            }
            leaf->setInstalled(true);
            (theirs ? some_missing : some_installed) = true;
            // A modify offers a package only other suites use as a component to add, not as one of
            // this suite's.
            leaf->setSelected(mode == KEST_MODE_INSTALL ? leaf->m_selected.value : !(theirs && mode == KEST_MODE_MODIFY),
                              true);
            if (mode == KEST_MODE_MODIFY && leaf->clients() >= 2) {
                print_log("kest_configure_products_list: component %s is turned into mandatory", leaf->m_abbr.c_str());
                leaf->m_mandatory = 1;
            }
        } else {
            if (mode != KEST_MODE_INSTALL || leaf->isSkipped(false))
                leaf->setSelected(false, true);
            leaf->setInstalled(false);
            some_missing = true;
        }
        print_log("kest_configure_products_list: component %s is %s and %s", leaf->m_abbr.c_str(),
                  leaf->getInstalled(0) ? "installed" : "not installed",
                  leaf->getSelected() ? "selected" : "not selected");
    }

    report_missing_package_files(m_session, leaves, mode);

    if (is_online_installer_mode(m_session)) {
        print_log("kest_configure_products_list: getting 'rpm_size' properties");
        for (Component* leaf : leaves)
            leaf->m_download_size = get_component_rpm_size(m_session, leaf->m_nonrpm_product_code,
                                                           expand_operand(m_session, leaf->m_rpm_file_dir, true));
    }

    enum { NONE, PARTIAL, FULL } status = NONE;
    if (some_installed) {
        print_log("kest_configure_products_list: install_status=%s", some_missing ? "partial" : "full");
        status = some_missing ? PARTIAL : FULL;
    } else {
        print_log("kest_configure_products_list: install_status=none");
    }

    int product_number = 0;
    for (Component* product : m_products) {
        if (!product)
            continue;
        product->m_number = ++product_number;
        int component_number = 0;
        for (Component* c : product->m_subcomponents) {
            if (!c)
                continue;
            c->m_number = ++component_number;
            if (status == FULL && !c->getSelected())
                status = PARTIAL;
        }
    }

    if (status == FULL && mode == KEST_MODE_INSTALL)
        set(m_session, "KEST_PACKAGE_ALREADY_INSTALLED", "yes");
    // Nothing of the suite is installed: an uninstall, a modify and a repair have nothing to work on;
    // but an uninstall cut short once it removed the last package left the suite's settings file,
    // marker, use record or folder record, and the uninstall finishes it (its records go, and it
    // says the suite is removed).
    // Said only when every listing could be made: what the engine could not look at may be there.
    if (status == NONE && mode == KEST_MODE_UNINSTALL && kest_suite_records_left(m_session))
        print_log("kest_configure_products_list: nothing of the suite is installed, but its records are: an "
                  "uninstall cut short is finished");
    else if (status == NONE && mode != KEST_MODE_INSTALL && !looked)
        error("kest_configure_products_list: no component was found installed, but not every listing could be made: "
              "the suite is not taken for one of which nothing is installed");
    else if (status == NONE && mode != KEST_MODE_INSTALL)
        set(m_session, "KEST_NOTHING_TO_UNINSTALL", "yes");
    if (main_dir) {
        set(m_session, "LOCK_INSTALL_DIR", "yes");
        set(m_session, "KEST_PACKAGE_PARTIAL_INSTALL", "yes");
    }

    for (Component* product : m_products)
        if (product)
            for (Component* c : product->m_subcomponents)
                if (c && !c->m_depend.empty())
                    c->m_dependencies = parseDependencyString(c);

    for (Component* product : m_products)
        if (product)
            for (Component* c : product->m_subcomponents)
                if (c && c->m_invisible == 0)
                    c->m_size_with_dependencies = c->getSizeWithDependencies();
}

Component* tsd_dependency_target(const std::vector<Component*>& products, const std::string& token,
                                 std::string& problem)
{
    const std::vector<std::string> ids = splitString(token, ".");
    if (ids.size() != 2) {
        problem = "incorrect dependency token '" + token + "'";
        return nullptr;
    }
    const int product_id = static_cast<int>(std::atol(ids[0].c_str()));
    const int component_id = static_cast<int>(std::atol(ids[1].c_str()));
    Component* product = nullptr;
    for (Component* p : products)
        if (p && p->m_dependency_id == product_id)
            product = p;
    if (!product) {
        problem = "can not find product with id " + std::to_string(product_id) + ".";
        return nullptr;
    }
    Component* target = nullptr;
    for (Component* c : product->m_subcomponents)
        if (c && c->m_dependency_id == component_id)
            target = c;
    if (!target)
        problem = "can not find component with id " + std::to_string(component_id) + " for product with id " +
                  std::to_string(product_id) + ".";
    return target;
}

std::vector<std::vector<Component*>> TSD::parseDependencyString(Component* component)
{
    const std::string text = component ? component->m_depend : std::string();
    print_log("parseDependencyString: started with string '%s'", text.c_str());

    auto* reverse = slot_data<dependency_map_t>(m_session, kDependenciesSlot);
    if (!reverse) {
        reverse = new dependency_map_t();
        if (session_add_cdata(m_session, reverse, kDependenciesSlot) != 0) {
            delete reverse;
            reverse = nullptr;
        }
    }

    std::vector<std::vector<Component*>> groups;
    for (const std::string& group_text : splitString(text, ";")) {
        std::vector<Component*> group;
        for (const std::string& token : splitString(group_text, "|")) {
            std::string problem;
            Component* target = tsd_dependency_target(m_products, token, problem);
            if (!target) {
                if (splitString(token, ".").size() != 2)
                    error("parseDependencyString: %s from dependency string '%s'", problem.c_str(), text.c_str());
                else
                    print_log("parseDependencyString: %s", problem.c_str());
                continue;
            }
            group.push_back(target);
            if (reverse && component)
                (*reverse)[target].insert(component);
        }
        if (!group.empty())
            groups.push_back(std::move(group));
    }
    return groups;
}

int TSD::removeUnusedComponents(Component* root)
{
    if (!root) {
        log_null_arg(LogLevel::ordinary, "TSD::removeUnusedComponents: component is NULL!");
        return -1;
    }
    return removeUnusedComponents(std::vector<Component*>{root});
}

int TSD::removeUnusedComponents(std::vector<Component*> roots)
{
    print_log("TSD::removeUnusedComponents: started");
    std::vector<Component*> leaves = components();
    for (Component* leaf : leaves)
        if (leaf && leaf->m_mandatory != 0 && leaf->m_kind == 2)
            roots.push_back(leaf);
    const std::vector<Component*> ordered = getComponentsByDependencies(roots, false, true);
    const std::unordered_set<Component*> used(ordered.begin(), ordered.end());
    // A leaf listed twice (added twice to its parent) is erased once.
    std::unordered_set<Component*> erased;
    for (Component* leaf : leaves)
        if (leaf && !used.count(leaf) && erased.insert(leaf).second)
            eraseComponent(leaf);
    return 0;
}

int TSD::eraseComponent(Component* component)
{
    if (!component)
        return 0;
    // A record destroys its whole subtree: nothing may keep pointing at any of it.
    std::vector<Component*> subtree;
    collect_subtree(component, subtree);
    for (Component* node : subtree)
        forget_node(*this, node);

    Component* parent = component->m_parent;
    if (!parent) {
        // A product added twice leaves no entry behind either.
        m_products.erase(std::remove(m_products.begin(), m_products.end(), component), m_products.end());
        delete component;
        return 0;
    }
    delete component;
    if (parent->m_subcomponents.empty())
        eraseComponent(parent);
    return 0;
}

int TSD::filterUnusedComponents()
{
    print_log("TSD::filterUnusedComponents: started");
    const std::vector<Component*> ordered = getComponentsByDependencies(true);
    const std::unordered_set<Component*> used(ordered.begin(), ordered.end());
    for (Component* leaf : components()) {
        if (!leaf || leaf->m_mandatory != 0 || used.count(leaf))
            continue;
        print_log("TSD::filterUnusedComponents: filtering out component %s", leaf->m_name.c_str());
        leaf->m_condition = "false";
    }
    return 0;
}

void tsd_release_dependencies(session_t* session)
{
    if (!session)
        return;
    for (cdata_t& slot : session->cdata) {
        if (slot.used && slot.id && std::string(slot.id) == kDependenciesSlot) {
            delete static_cast<dependency_map_t*>(slot.data);
            session_delete_cdata(session, kDependenciesSlot);
            return;
        }
    }
}

void tsd_release_model(session_t* session)
{
    if (!session)
        return;
    TSD& tsd = session->tsd;
    std::vector<Component*> roots;
    std::unordered_set<Component*> seen;
    for (Component* product : tsd.products())
        if (product && !product->m_parent && seen.insert(product).second)
            roots.push_back(product);
    std::vector<Component*> nodes;
    for (Component* root : roots)
        collect_subtree(root, nodes);
    const std::unordered_set<Component*> doomed(nodes.begin(), nodes.end());
    print_log("tsd_release_model: releasing %d products, %d records", static_cast<int>(roots.size()),
              static_cast<int>(doomed.size()));
    tsd_release_dependencies(session);
    forget_in_lists(tsd, session, [&doomed](Component* c) { return doomed.count(c) != 0; });
    tsd.clearProducts();
    tsd.m_install_cursor = 0;
    for (Component* root : roots)
        delete root;
}
