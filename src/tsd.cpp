// tsd: component records, the product list and the third-party descriptions.
#include "tsd.h"

#include <algorithm>

#include "log.h"
#include "session.h"

bool Component::m_enable_caching = false;

Component::Component(session_t* session) : m_session(session)
{
    m_selected.value = false;
    m_installed.value = false;
    m_force_skipped.value = false;
}

Component::~Component()
{
    print_log("Component::~Component: removing <%s>", (m_abbr.empty() ? m_name : m_abbr).c_str());
    // Each subcomponent leaves this list while it is destroyed.
    while (!m_subcomponents.empty()) {
        Component* child = m_subcomponents.front();
        if (child && child->m_parent == this) {
            delete child;
        } else {
            m_subcomponents.erase(m_subcomponents.begin());
            delete child;
        }
    }
    if (m_parent) {
        auto& siblings = m_parent->m_subcomponents;
        auto it = std::find(siblings.begin(), siblings.end(), this);
        if (it != siblings.end())
            siblings.erase(it);
    }
}

void Component::addSubcomponent(Component* c)
{
    if (!c)
        return;
    c->m_parent = this;
    m_subcomponents.push_back(c);
}

bool Component::getSelected()
{
    if (m_subcomponents.empty())
        return m_selected.value;
    for (Component* c : m_subcomponents)
        if (c && !c->isSkipped(false) && c->getSelected())
            return true;
    return false;
}

bool Component::getInstalled(int mode)
{
    if (m_subcomponents.empty())
        return m_installed.value;
    if (mode == -1) {
        for (Component* c : m_subcomponents)
            if (c && !c->isSkipped(false) && c->getInstalled(-1))
                return true;
        return false;
    }
    bool any = false;
    for (Component* c : m_subcomponents) {
        if (!c || c->isSkipped(false))
            continue;
        if (!c->getInstalled(0))
            return false;
        any = true;
    }
    return any;
}

bool Component::isSkipped(bool verbose)
{
    if (m_enable_caching)
        return m_skipped;
    m_skipped = checkSkipped(verbose);
    return m_skipped;
}

bool Component::checkSkipped(bool verbose)
{
    if (m_force_skipped.value) {
        if (verbose)
            print_log("is_skipped: component %s forced to be skipped", m_abbr.c_str());
        return true;
    }
    return false;
}

void Component::setSelected(bool value, bool log)
{
    if (!m_subcomponents.empty())
        return;
    m_selected.change(value);
    if (log)
        print_log("Component::setSelected: component with name '%s' is %s.", m_name.c_str(),
                  m_selected.value ? "selected" : "not selected");
}

void Component::setInstalled(bool value)
{
    if (!m_subcomponents.empty())
        return;
    print_log("Component::setInstalled: old value=%d, new value=%d for component %s", m_installed.value ? 1 : 0,
              value ? 1 : 0, m_abbr.c_str());
    m_installed.change(value);
}

void Component::setForceSkipped(bool value)
{
    print_log("setForceSkipped: component %s m_force_skipped changing from %d to %d", m_abbr.c_str(),
              m_force_skipped.value ? 1 : 0, value ? 1 : 0);
    if (value == m_force_skipped.value)
        return;
    m_force_skipped.change(value);
    bool caching = m_enable_caching;
    m_enable_caching = false;
    isSkipped(false);
    m_enable_caching = caching;
}

void Component::onSetSelected(handler_t handler, void* data, const std::string& name)
{
    m_selected.subscribers[name] = function_t<bool>(std::move(handler), data);
}

void Component::onSetInstalled(handler_t handler, void* data, const std::string& name)
{
    m_installed.subscribers[name] = function_t<bool>(std::move(handler), data);
}

void Component::onSetForceSkipped(handler_t handler, void* data, const std::string& name)
{
    m_force_skipped.subscribers[name] = function_t<bool>(std::move(handler), data);
}

TSD::TSD(session_t* session) : m_session(session) {}

TSD::~TSD() = default;

std::vector<Component*>& TSD::products()
{
    return m_products;
}

std::vector<Component*>& TSD::baselines()
{
    return m_baselines;
}

void TSD::addProduct(Component* product)
{
    if (!product) {
        error("addProduct: product is NULL");
        return;
    }
    m_products.push_back(product);
}

void TSD::clearProducts()
{
    m_products.clear();
}

ThirdPartyComponentDescription* ThirdPartyConfig::getThirdPartyComponentDescription(const std::string& abbr)
{
    print_log("ThirdPartyConfig::getThirdPartyComponentDescription: started for abbr '%s'", abbr.c_str());
    auto it = m_descriptions.find(abbr);
    return it == m_descriptions.end() ? nullptr : &it->second;
}

std::string Component::alias() const
{
    size_t dot = m_version.find('.');
    return m_abbr + "__" + (dot == std::string::npos ? m_version : m_version.substr(0, dot));
}

void listComponents(Component* node, std::vector<Component*>& out)
{
    if (!node)
        return;
    if (node->m_subcomponents.empty()) {
        out.push_back(node);
        return;
    }
    for (Component* child : node->m_subcomponents)
        listComponents(child, out);
}

std::vector<Component*> TSD::components()
{
    std::vector<Component*> out;
    if (!m_session)
        return out;
    for (Component* product : m_products)
        listComponents(product, out);
    return out;
}

std::vector<Component*> TSD::components(std::vector<Component*>& nodes)
{
    std::vector<Component*> out;
    for (Component* node : nodes)
        listComponents(node, out);
    return out;
}

std::vector<Component*> TSD::components(Component& node)
{
    std::vector<Component*> out;
    listComponents(&node, out);
    return out;
}

Component* uninstaller_comp(session_t* session)
{
    if (!session) {
        print_log("uninstaller_comp: empty session");
        return nullptr;
    }
    std::vector<Component*>& products = session->tsd.products();
    if (products.empty() || !products.back()) {
        print_log("uninstaller_comp: empty product list");
        return nullptr;
    }
    Component* last = products.back();
    if (last->m_subcomponents.empty()) {
        print_log("uninstaller_comp: empty component list");
        return nullptr;
    }
    return last->m_subcomponents.back();
}

int kest_fill_abbr_var(session_t* session)
{
    if (!session) {
        error("%s:%d: parameter is null", "src/tsd", __LINE__);
        return -1;
    }
    print_log("kest_fill_abbr_var: start");
    bool uninstall = env_get_string(session, std::string("KEST_MODE")) == "uninstall";
    bool full = true;
    std::string abbrs, rpms, strids, not_strids;
    for (Component* leaf : session->tsd.components()) {
        if (!leaf || leaf->isSkipped(false))
            continue;
        if (leaf->getSelected()) {
            const std::string& abbr = (leaf->m_kind > 1 || !leaf->m_parent) ? leaf->m_abbr : leaf->m_parent->m_abbr;
            abbrs += ";" + abbr;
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
