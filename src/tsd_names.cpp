// tsd: the selection as lists of abbreviations, package paths and string ids, the display names
// with their state marks, and the component listing (see tsd.h).
#include <cstdio>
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

namespace {

// The record whose abbreviation and plain name stand for `c` in the lists: the record itself when
// the media configuration made it (kind above 1), else its parent; null for a record of a lower
// kind without parent.
Component* naming_owner(Component* c)
{
    return c->m_kind > 1 ? c : c->m_parent;
}

// The Version text, with the second piece of the release ("3.4" gives "-4"; a single piece is
// taken itself) when KEST_TSD_YUM_SHOW_RELEASE_VERSION is exactly "yes" and the release has one.
std::string version_with_release(session_t* session, const Component* c)
{
    std::string version = c->m_version;
    const std::vector<std::string> pieces = splitString(c->m_rpm_product_release, ".");
    if (!pieces.empty() && env_get_string(session, std::string("KEST_TSD_YUM_SHOW_RELEASE_VERSION")) == "yes")
        version += "-" + (pieces.size() >= 2 ? pieces[1] : pieces[0]);
    return version;
}

} // namespace

int kest_fill_abbr_var(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    print_log("kest_fill_abbr_var: start");
    const bool uninstall = get_kest_mode(session) == KEST_MODE_UNINSTALL;
    bool full = true;
    std::string abbrs, rpms, strids, not_strids;
    for (Component* leaf : session_model(session).components()) {
        if (!leaf || leaf->isSkipped(false))
            continue;
        if (leaf->getSelected()) {
            const Component* owner = naming_owner(leaf);
            abbrs += ";" + (owner ? owner->m_abbr : leaf->m_abbr);
            rpms += ";" + expand_operand(session, leaf->m_rpm_file_dir, true) + "/" + leaf->m_nonrpm_product_code;
            strids += ";" + leaf->m_string_id;
        } else {
            not_strids += ";" + leaf->m_string_id;
            if (leaf->m_invisible == 0 && (!uninstall || leaf->getInstalled(0)))
                full = false;
        }
    }
    env_set_string(session, std::string("PRODUCTS_ABBR_TO_INSTALL"), abbrs);
    env_set_string(session, std::string("PRODUCTS_RPMS_TO_INSTALL"), rpms);
    env_set_string(session, std::string("PRODUCTS_STRID_TO_INSTALL"), strids);
    env_set_string(session, std::string("PRODUCTS_STRID_NOT_TO_INSTALL"), not_strids);
    env_set_string(session, std::string("TSD_INSTALL_TYPE"),
                   expand_operand(session,
                                  std::string(full ? "${tool_selection_full_install_type}"
                                                   : "${tool_selection_custom_install_type}"),
                                  true));
    print_log("kest_fill_abbr_var: finish");
    return 0;
}

void set_product_name(Component* product, bool downloadOnly)
{
    if (!product)
        return;
    if (product->m_plain_name.empty())
        product->m_plain_name = product->m_name;
    product->m_name = product->m_plain_name;
    if (downloadOnly)
        return;
    if (product->getSelected()) {
        if (product->isTopComponentInstalled(0))
            product->m_name += " (currently installed)";
    } else if (product->getInstalled(-1)) {
        product->m_name += " (will be removed)";
    }
}

void set_component_name(session_t* session, Component* component)
{
    if (!component)
        return;
    std::string version, more;
    Component* top = nullptr;
    for (Component* sub : component->m_subcomponents) {
        if (!sub)
            continue;
        if (sub->isTopComponent())
            top = sub;
        if (sub->isSkipped(false) || !sub->getSelected())
            continue;
        if (!version.empty()) {
            more = " and more";
            continue;
        }
        version = version_with_release(session, sub);
        if (sub->m_exclusive == "+" || sub->m_exclusive == "*")
            version = "<b>+" + version + "</b>";
    }
    Component* base = top ? top : component;
    if (base->m_plain_name.empty())
        base->m_plain_name = base->m_name;
    component->m_name = base->m_plain_name;
    if (!version.empty())
        component->m_name += " (" + version + more + ")";
}

int update_component_and_product_names(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/tsd");
        return -1;
    }
    const bool download_only = env_exists(session, std::string("download_only"));
    // A plug-in's change handler may reshape the tree: walk copies.
    const std::vector<Component*> products = session_model(session).products();
    for (Component* product : products) {
        if (!product)
            continue;
        set_product_name(product, download_only);
        const std::vector<Component*> direct = product->m_subcomponents;
        for (Component* c : direct)
            set_component_name(session, c);
    }
    return 0;
}

int kest_list_components(session_t* session)
{
    if (!session) {
        LOG_NULL_PARAM("src/kest");
        return -1;
    }
    for (Component* leaf : session_model(session).components()) {
        const Component* owner = naming_owner(leaf);
        // A record of a lower kind that hangs under nothing has no abbreviation to list.
        if (!owner || owner->m_abbr.empty() || leaf->m_invisible != 0 || leaf->isSkipped(false))
            continue;
        const std::string version = version_with_release(session, leaf);
        if (!owner->m_plain_name.empty())
            std::printf("%s - %s, version: %s\n", owner->m_abbr.c_str(), owner->m_plain_name.c_str(), version.c_str());
        else
            std::printf("%s, version: %s\n", owner->m_abbr.c_str(), version.c_str());
    }
    std::fflush(stdout);
    return 0;
}
