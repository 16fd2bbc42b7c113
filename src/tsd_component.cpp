// tsd: the component record, its observable states and its rules (see tsd.h).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "cond.h"
#include "contents.h"
#include "fsinfo.h"
#include "kest_mode.h"
#include "log.h"
#include "pathutil.h"
#include "run_mode.h"
#include "session.h"
#include "strutil.h"
#include "tsd.h"
#include "tsd_internal.h"

// Keeps a tree of records in which leaves store whether they are selected and installed, while
// records with subcomponents work both answers out from their children. Many questions pass
// through the skip test, which weighs platform, filters, condition, run mode and package file; the
// install and uninstall conditions build on selection, installed state and run mode. A parent owns
// its children and deletes them, and env_t layers sit in a side table keyed by record address.
// This flag is shared by all records: while it is on, skip answers come from the last evaluation,
// so records must be evaluated before it is raised.
bool Component::m_enable_caching = false;

namespace {

// What one record owns in the side table. The maps are held through unique_ptr so that their
// addresses stay the same when the vector grows, since callers are handed raw pointers to them.
struct owned_layers_t {
    std::unique_ptr<env_t> index;
    std::vector<std::unique_ptr<env_t>> maps;
};

// Never destroyed, so that records destroyed late in the process still find it.
std::map<const Component*, owned_layers_t>& layer_owners()
{
    static auto* owners = new std::map<const Component*, owned_layers_t>();
    return *owners;
}

std::string upper(std::string text)
{
    // std::toupper is undefined for negative values, so a char above 127 has to pass through
    // unsigned char first.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// How the log names a selection state.
const char* selected_word(bool selected)
{
    return selected ? "selected" : "not selected";
}

} // namespace

// Looks for a whole entry of a semicolon-separated list. Each hit must be bounded by a separator
// or an end of the list. For "ab" in "abc;ab" the hit at 0 fails because 'c' follows it, and the
// search goes on to the hit at 4, which has ';' before it and the end of the list after it.
bool list_holds(const std::string& list, const std::string& entry)
{
    if (entry.empty() || entry.find(';') != std::string::npos)
        return false;  // no entry is empty or holds the separator
    for (size_t pos = list.find(entry); pos != std::string::npos; pos = list.find(entry, pos + 1)) {
        const size_t end = pos + entry.size();
        if ((pos == 0 || list[pos - 1] == ';') && (end == list.size() || list[end] == ';'))
            return true;
    }
    return false;
}

// Creates the index on the first call and returns the same one until the layers are released.
// m_layers is set on each call but only borrows the pointer; the side table owns the object.
env_t* component_layer_index(Component* component)
{
    owned_layers_t& owned = layer_owners()[component];
    if (!owned.index)
        owned.index = std::make_unique<env_t>();
    component->m_layers = owned.index.get();
    return owned.index.get();
}

// Adds a fresh layer on each call. The pointer stays valid until component_release_layers runs for
// this record, and the caller must not delete it.
env_t* component_new_layer(Component* component)
{
    owned_layers_t& owned = layer_owners()[component];
    owned.maps.push_back(std::make_unique<env_t>());
    return owned.maps.back().get();
}

void component_release_layers(Component* component)
{
    auto it = layer_owners().find(component);
    if (it == layer_owners().end())
        return;
    // m_layers is cleared only when it points at the index about to be freed; an index that came
    // from elsewhere is left in place.
    if (component->m_layers == it->second.index.get())
        component->m_layers = nullptr;
    layer_owners().erase(it);
}

// Returns a reference to the pointer itself, so a caller can install a vector to collect the names
// and put the former value back afterwards. While it is null, cycles are only logged.
std::vector<std::string>*& ordering_cycle_sink()
{
    static std::vector<std::string>* sink = nullptr;
    return sink;
}

void warn_ordering_cycle(const std::string& name)
{
    // The line keeps its old "ProcessDependedComponents::Cycle" prefix: log readers match it as it is.
    warn("ProcessDependedComponents::Cycle dependencies near %s", name.c_str());
    if (ordering_cycle_sink())
        ordering_cycle_sink()->push_back(name);
}

// Asks the file system at most once per path while a memo is in force. Absence is remembered as
// well as presence, so a file that appears or vanishes meanwhile goes unnoticed until the memo is
// gone.
bool package_file_exists(const std::string& path)
{
    selection_memo_t* memo = selection_memo();
    if (!memo)
        return file_exists(path) != 0;
    auto known = memo->files.find(path);
    if (known != memo->files.end())
        return known->second;
    const bool exists = file_exists(path) != 0;
    memo->files.emplace(path, exists);
    return exists;
}

// ---- record and tree ------------------------------------------------------------------------------

Component::Component(session_t* session)
    : m_provider(nullptr),
      m_third_party(false),
      m_thirdPartyComponentDescription(nullptr),
      m_tmp_value(0),
      m_number(0),
      m_dyn_id(0),
      m_dependency_id(0),
      m_size(0),
      m_download_size(0),
      m_size_with_dependencies(0),
      m_mandatory(0),
      m_invisible(0),
      m_conditional(false),
      m_large_file(false),
      m_media_selected(false),
      m_saved_selected(-1),
      m_kind(0),
      m_core(false),
      m_parent(nullptr),
      m_layers(nullptr),
      m_session(session),
      m_skipped(false)
{
    m_selected.change(false);
    m_installed.change(false);
    m_force_skipped.change(false);
}

// Deletes the whole subtree, then takes the record out of its parent's list. The parent must
// therefore still be alive; when the parent is itself being destroyed, its list still exists
// because members go only after the destructor body.
Component::~Component()
{
    print_log("Component::~Component: removing <%s>", (m_abbr.empty() ? m_name : m_abbr).c_str());
    // Each subcomponent leaves this list while it is destroyed; one that was moved to another
    // parent is taken off here first so that it is still destroyed once.
    while (!m_subcomponents.empty()) {
        Component* child = m_subcomponents.front();
        // Such an entry would not remove itself from this list when deleted, and the loop would
        // never end. A null entry is dropped here too, and deleting null does nothing.
        if (!child || child->m_parent != this)
            m_subcomponents.erase(m_subcomponents.begin());
        delete child;
    }
    if (m_parent) {
        // A record added twice to its parent leaves no entry behind either.
        auto& siblings = m_parent->m_subcomponents;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    // The layers are keyed by address and do not go away with the record. Left behind, they would
    // pass to the next record allocated at the same address.
    component_release_layers(this);
}

// Hands the record over to this one, whose destructor will delete it. A former parent's list is
// not touched, and adding the same record twice gives two entries.
void Component::addSubcomponent(Component* c)
{
    if (!c)
        return;
    c->m_parent = this;
    m_subcomponents.push_back(c);
}

void Component::sortSubcomponents()
{
    // std::less gives a total order even for pointers to unrelated objects, which plain < does not
    // promise. The order is by address, so it can differ between runs, and it decides which child
    // getTopSubcomponent and isTopComponent take as the first.
    std::sort(m_subcomponents.begin(), m_subcomponents.end(), std::less<Component*>());
}

// Climbs to the root of the tree, however deep the record sits. A root has no product and gets
// null, not itself, so callers have to check the result.
Component* Component::getProduct()
{
    if (!m_parent) {
        print_log("getProduct: product for component %d doesn't exist", m_number);
        return nullptr;
    }
    Component* root = m_parent;
    while (root->m_parent)
        root = root->m_parent;
    return root;
}

Component* Component::getTopSubcomponent()
{
    return m_subcomponents.empty() ? nullptr : m_subcomponents.front();
}

Component* Component::getSubcomponentByDynId(int id)
{
    for (Component* c : m_subcomponents)
        if (c && c->m_dyn_id == id)
            return c;
    return nullptr;
}

// Depends on list order: apart from roots and records of kind 2, only the first child of its
// parent counts, so sorting or erasing siblings can change the answer.
bool Component::isTopComponent()
{
    return !m_parent || m_kind == 2 ||
           (!m_parent->m_subcomponents.empty() && m_parent->m_subcomponents.front() == this);
}

int Component::countNotSkippedComponents()
{
    int count = 0;
    for (Component* c : m_subcomponents)
        if (c && !c->isSkipped(false))
            ++count;
    print_log("countNotSkippedComponents: product '%s', count = %d", m_name.c_str(), count);
    return count;
}

int Component::countVisibleSubcomponents()
{
    print_log("countVisibleSubcomponents: started for product '%s'", m_name.c_str());
    int count = 0;
    for (Component* c : m_subcomponents)
        if (c && !c->isSkipped(false) && c->m_invisible == 0)
            ++count;
    print_log("countVisibleSubcomponents: count = %d", count);
    return count;
}

int Component::countVisibleInstalledSubcomponents()
{
    print_log("countVisibleInstalledSubcomponents: started for product '%s'", m_name.c_str());
    int count = 0;
    for (Component* c : m_subcomponents)
        if (c && c->m_invisible == 0 && c->isTopComponentInstalled(0) && !c->isSkipped(false))
            ++count;
    print_log("countVisibleInstalledSubcomponents: count = %d", count);
    return count;
}

int Component::countSelectedSubcomponents()
{
    int count = 0;
    for (Component* c : m_subcomponents)
        if (c && !c->isSkipped(false) && c->getSelected() && c->m_invisible == 0)
            ++count;
    print_log("countSelectedSubcomponents: name = %s, count = %d", m_name.c_str(), count);
    return count;
}

// ---- accessors ------------------------------------------------------------------------------------

std::string Component::type()
{
    return m_type;
}

ContentsProvider* Component::provider()
{
    return m_provider;
}

std::string Component::getProxyURL()
{
    return m_proxy_url;
}

bool Component::isThirdPartyComponent()
{
    return m_third_party;
}

ThirdPartyComponentDescription* Component::getThirdPartyComponentDescription()
{
    return m_thirdPartyComponentDescription;
}

namespace {

// The description whose files an externally hosted component downloads; null, and logged by the
// asking method `fn`, for a component that is not externally hosted or has no description.
const ThirdPartyComponentDescription* files_description(Component* c, const char* fn)
{
    if (!c->isThirdPartyComponent()) {
        print_log("Component::%s: component '%s' is not third party", fn, c->m_name.c_str());
        return nullptr;
    }
    const ThirdPartyComponentDescription* description = c->getThirdPartyComponentDescription();
    if (!description)
        warn("Component::%s: m_thirdPartyComponentDescription is NULL, looks like we have no Internet access", fn);
    return description;
}

} // namespace

int Component::thirdPartyFilesToDownloadCount()
{
    const ThirdPartyComponentDescription* description = files_description(this, "thirdPartyFilesToDownloadCount");
    // Zero stands both for nothing to download and for a component with no usable description; the
    // log tells the two apart.
    return description ? description->getFilesToDowloadCount() : 0;
}

long long Component::thirdPartyFilesToDownloadSize()
{
    const ThirdPartyComponentDescription* description = files_description(this, "thirdPartyFilesToDownloadSize");
    return description ? description->getFilesToDownloadSize() : 0;
}

// An empty kind leaves both the type and the provider as they were.
void Component::setType(const std::string& kind)
{
    if (kind.empty())
        return;
    m_type = kind;
    m_provider = ContentsProvider::create(m_session, kind);
    if (m_provider && m_session) {
        auto& list = m_session->providers;
        // The session's list holds a provider once, even if several records are given the same
        // one.
        if (std::find(list.begin(), list.end(), m_provider) == list.end())
            list.push_back(m_provider);
    }
}

void Component::setProxyURL(const std::string& url)
{
    m_proxy_url = url;
    m_third_party = true;
}

// A null description still marks the record as third party. Outside uninstall mode, the skip test
// then leaves out such a record if it has an abbreviation.
void Component::setThirdPartyComponentDescription(ThirdPartyComponentDescription* d)
{
    m_thirdPartyComponentDescription = d;
    m_third_party = true;
}

// Joins the abbreviation and the major version: "ab" with version "12.3.4" gives "ab__12". A
// version without a dot is used whole.
std::string Component::alias()
{
    size_t dot = m_version.find('.');
    return m_abbr + "__" + (dot == std::string::npos ? m_version : m_version.substr(0, dot));
}

// Takes megabytes and picks the unit by powers of 1024, padding the number to at least four
// characters: 512 gives " 512MB" and 1536 gives " 1.5GB".
std::string Component::getUserFriendlySizeString(int sizeMB)
{
    char text[64];
    if (sizeMB >= 1048576)
        snprintf(text, sizeof text, "%4.1fTB", sizeMB / 1048576.0);
    else if (sizeMB >= 1024)
        snprintf(text, sizeof text, "%4.1fGB", sizeMB / 1024.0);
    else
        snprintf(text, sizeof text, "%4dMB", sizeMB);
    return text;
}

// Without KEST_ALLOW_YUM_SUBDIRS the nearest setting wins: the record's own, then its parent's,
// then the base. With it set to "true" the three are joined. For base "b", parent "p" and own "o"
// the result is "o" in the first case and path("b/p/o") in the second. Grandparents are not
// consulted.
std::string Component::subdir()
{
    const std::string base = env_get_string(m_session, std::string("KEST_INSTALL_SUBDIR"));
    if (env_get_string(m_session, std::string("KEST_ALLOW_YUM_SUBDIRS")) != "true") {
        if (!m_install_subdir.empty())
            return m_install_subdir;
        if (m_parent && !m_parent->m_install_subdir.empty())
            return m_parent->m_install_subdir;
        return base;
    }
    std::string result = base;
    if (m_parent && !m_parent->m_install_subdir.empty())
        result += "/" + m_parent->m_install_subdir;
    if (!m_install_subdir.empty())
        result += "/" + m_install_subdir;
    return path(result);
}

int Component::getComponentTmpValue()
{
    return m_tmp_value;
}

void Component::setComponentTmpValue(int v)
{
    m_tmp_value = v;
}

// Sets the mark on the record and its whole subtree. processDependedComponents uses the same field
// for its visit marks, so a value left at 1 or 2 changes what a later walk does.
void Component::setAllComponentsTmpValue(int v)
{
    m_tmp_value = v;
    for (Component* c : m_subcomponents)
        if (c)
            c->setAllComponentsTmpValue(v);
}

// ---- observable states ----------------------------------------------------------------------------

void Component::setSelected(bool value, bool log)
{
    // A record with subcomponents has no selection of its own: getSelected derives it from the
    // children, so a value stored here would not be read.
    if (!m_subcomponents.empty())
        return;
    m_selected.change(value);
    if (log)
        print_log("Component::setSelected: component with name '%s' is %s.", m_name.c_str(),
                  selected_word(m_selected.value));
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
    // An unchanged value stops here, so m_force_skipped.change is not called and the skip state is
    // not worked out again.
    if (value == m_force_skipped.value)
        return;
    m_force_skipped.change(value);
    // With caching on, isSkipped would return the answer from before the change. The scope forces
    // a new evaluation, which also refreshes m_skipped, and restores the former setting on return.
    // Parents are not evaluated again.
    skipped_cache_scope fresh(false);
    isSkipped(false);
}

// A group is selected as soon as one child that is not skipped is selected. If all its children
// are skipped it counts as not selected, whatever they store.
bool Component::getSelected()
{
    if (m_subcomponents.empty())
        return m_selected.value;
    for (Component* c : m_subcomponents)
        if (c && !c->isSkipped(false) && c->getSelected())
            return true;
    return false;
}

namespace {

// The installed state of a record with subcomponents, asking each child through `ask`: mode -1 any
// not-skipped child; other modes every not-skipped child (only top ones with `top_only`) and at
// least one.
bool derived_installed(const std::vector<Component*>& children, int mode, bool (Component::*ask)(int), bool top_only)
{
    // With one child installed, one not installed and a third skipped, mode -1 gives true and mode
    // 0 gives false; the skipped child has no say in either. top_only plays no part in this
    // branch.
    if (mode == -1) {
        for (Component* c : children)
            if (c && !c->isSkipped(false) && (c->*ask)(-1))
                return true;
        return false;
    }
    bool any = false;
    for (Component* c : children) {
        if (!c || (top_only && !c->isTopComponent()) || c->isSkipped(false))
            continue;
        if (!(c->*ask)(0))
            return false;
        any = true;
    }
    // Stays false when no child was counted, so a group whose children are all skipped is not
    // reported as installed.
    return any;
}

} // namespace

bool Component::getInstalled(int mode)
{
    if (m_subcomponents.empty())
        return m_installed.value;
    return derived_installed(m_subcomponents, mode, &Component::getInstalled, false);
}

bool Component::isTopComponentInstalled(int mode)
{
    if (m_subcomponents.empty())
        return m_installed.value;
    return derived_installed(m_subcomponents, mode, &Component::isTopComponentInstalled, true);
}

// Subscribers are keyed by name: registering again under the same name replaces the earlier
// handler and its data. The two methods below work the same way.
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

// ---- rules ----------------------------------------------------------------------------------------

skipped_cache_scope::skipped_cache_scope(bool cached) : m_previous(Component::m_enable_caching)
{
    // From here until the scope ends, the setting holds for all records, not just one. With
    // caching on, a record that was never evaluated answers with the constructor's false.
    Component::m_enable_caching = cached;
}

// Restores the setting found on entry rather than a fixed value, so scopes can nest as long as
// they end in reverse order.
skipped_cache_scope::~skipped_cache_scope()
{
    Component::m_enable_caching = m_previous;
}

// With caching on, verbose has no effect, because no test runs that could log a reason.
bool Component::isSkipped(bool verbose)
{
    if (m_enable_caching)
        return m_skipped;
    m_skipped = checkSkipped(verbose);
    return m_skipped;
}

namespace {

// Why a component is left out because of its package file: the file is missing outside uninstall
// mode (in online mode: and the download list does not name it) and the component is not
// installed. The path of the file it lacks; "" when nothing is wrong with it. The lines say
// "is_skipped", as log readers know them.
std::string lacking_package_file(Component* c, session_t* session, int mode, bool verbose)
{
    if (mode == KEST_MODE_UNINSTALL)
        return std::string();
    const char* abbr = c->m_abbr.c_str();
    const std::string package_dir = expand_operand(session, c->m_rpm_file_dir, true);
    const std::string package = path(package_dir + "/" + c->m_nonrpm_product_code);
    // An installed component needs no package file, so its absence matters only for one that is
    // not installed.
    if (package_file_exists(package) || c->getInstalled(0))
        return std::string();
    if (is_online_installer_mode(session)) {
        if (DownloadManager::getFileToDownloadByFilename(session, c->m_nonrpm_product_code,
                                                         env_get_string(session, std::string("PACKAGE_DIR")),
                                                         package_dir))
            return std::string();
        if (verbose)
            print_log("is_skipped: component '%s' is skipped because RPM %s is not found in the product.xml", abbr,
                      package.c_str());
    } else if (verbose) {
        print_log("is_skipped: component %s is skipped because RPM %s is not available", abbr, package.c_str());
    }
    return package;
}

// The skip tests of Component::checkSkipped; with `with_package` false the package file is not
// looked at.
bool check_skipped(Component* c, session_t* session, bool verbose, bool with_package)
{
    const char* abbr = c->m_abbr.c_str();
    // The tests down to the filters return at the first hit. The later ones only set a flag and
    // carry on, so a verbose run logs each of those reasons.
    if (!c->checkComponent()) {
        if (verbose)
            print_log("is_skipped: component %s failed platform check", abbr);
        return true;
    }
    if (c->m_force_skipped.value) {
        if (verbose)
            print_log("is_skipped: component %s forced to be skipped", abbr);
        return true;
    }

    // Names read on every evaluation are made once.
    static const std::string kExclusiveFilter("KEST_COMPONENT_FILTER_EXCLUSIVE");
    static const std::string kInclusiveFilter("KEST_COMPONENT_FILTER_INCLUSIVE");
    static const std::string kSkipList("PRODUCTS_TO_SKIP");
    const std::string exclusive = upper(env_get_string(session, kExclusiveFilter));
    const std::string inclusive = upper(env_get_string(session, kInclusiveFilter));
    if (!exclusive.empty() || !inclusive.empty()) {
        // Builds the path of names from the root down, each followed by a bar: product "Suite"
        // with component "Core" gives "SUITE|CORE|". Filters match any part of it in any letter
        // case, so excluding "suite" also leaves out everything below that product.
        std::string chain;
        for (Component* node = c; node; node = node->m_parent)
            chain = node->m_name + "|" + chain;
        chain = upper(chain);
        if (!exclusive.empty() && chain.find(exclusive) != std::string::npos)
            return true;
        // A parent's path does not hold its children's names: with the inclusive filter "core",
        // the record with path "SUITE|CORE|" stays while its product, with path "SUITE|", is
        // skipped.
        if (!inclusive.empty() && chain.find(inclusive) == std::string::npos)
            return true;
    }

    // Records without an abbreviation are judged by platform, force flag and filters alone;
    // condition, mode, skip list and package file are not looked at for them.
    if (c->m_abbr.empty())
        return false;

    bool skipped = false;
    // Only a result of 0 leaves the component out; any other value of cond_is_true keeps it in, as
    // does an empty condition.
    if (!c->m_condition.empty() && cond_is_true(c->m_condition, session, true) == 0) {
        skipped = true;
        if (verbose)
            print_log("is_skipped: component %s is skipped because the check of condition '%s' returned false", abbr,
                      c->m_condition.c_str());
    }
    const int mode = get_kest_mode(session);
    if (!c->getInstalled(0) && (mode == KEST_MODE_UNINSTALL || mode == KEST_MODE_REPAIR)) {
        skipped = true;
        if (verbose)
            print_log("is_skipped: component %s is skipped because it's not installed and we're in UNINSTALL/REPAIR mode",
                      abbr);
    }
    // Whole entries only: the abbreviation "ab" is not in the list "abc".
    if (list_holds(env_get_string(session, kSkipList), c->m_abbr) &&
        !env_exists(session, std::string("download_only"))) {
        skipped = true;
        if (verbose)
            print_log("is_skipped: component %s is skipped because is in the skiplist", abbr);
    }
    // Removing a component needs neither its package file nor a download description, so an
    // uninstall passes over both tests.
    if (mode != KEST_MODE_UNINSTALL) {
        if (with_package && !lacking_package_file(c, session, mode, verbose).empty())
            skipped = true;
        if (c->isThirdPartyComponent() && !c->m_thirdPartyComponentDescription) {
            skipped = true;
            if (verbose)
                print_log("is_skipped: component '%s' is skipped because it is not available for download using proxyURL",
                          abbr);
        }
    }
    return skipped;
}

} // namespace

bool Component::checkSkipped(bool verbose)
{
    return check_skipped(this, m_session, verbose, true);
}

// Names the file only when its absence is the sole reason for leaving the component out: the other
// tests run first, without the package test. It calls the tests directly, so the record's own
// m_skipped is neither read nor changed.
std::string tsd_missing_package_file(Component* component)
{
    if (!component || component->m_abbr.empty() || check_skipped(component, component->m_session, false, false))
        return std::string();
    return lacking_package_file(component, component->m_session, get_kest_mode(component->m_session), false);
}

std::string host_platform_label(session_t* session)
{
    return env_get_string(session, std::string("MY_ARCH")) == "32e" ? "MORVA64" : "QX32";
}

// Shared installs, uninstalls and download-only runs accept any platform. Otherwise m_platform
// must contain the host's label; since that label is never empty, an empty m_platform fails.
bool Component::checkComponent()
{
    if (env_exists(m_session, std::string("SHARED_INSTALL")) || get_kest_mode(m_session) == KEST_MODE_UNINSTALL)
        return true;
    const std::string host = host_platform_label(m_session);
    if (env_exists(m_session, std::string("download_only")))
        return true;
    // On a MORVA64 host, membership of an arch group is enough, whatever m_platform says.
    if (!m_arch_group.empty() && host == "MORVA64")
        return true;
    return m_platform.find(host) != std::string::npos;
}

bool Component::canBeSelected()
{
    const char* name = m_name.c_str();
    // The question is whether the component can become selected, so one that already is gets
    // false.
    if (getSelected()) {
        print_log("Component::canBeSelected: component with name '%s' is already selected", name);
        return false;
    }
    if (!m_subcomponents.empty()) {
        print_log("Component::canBeSelected: component with name '%s' has subcomponents. Not applicable", name);
        return false;
    }
    if (isSkipped(false)) {
        print_log("Component::canBeSelected: component with name '%s' is skipped, cannot be selected", name);
        return false;
    }
    if (!m_conditional)
        return true;
    print_log("Component::canBeSelected: analyze conditional component: %s", name);
    bool any_group = false;
    // Each group needs one alternative that is selected and not skipped, and all groups must be
    // met: with groups {A, B} and {C}, A and C together suffice, while A and B do not.
    for (const std::vector<Component*>& group : m_dependencies) {
        // Erasing components can empty a group, since TSD::eraseComponent removes them from the
        // groups; such a group demands nothing.
        if (group.empty())
            continue;
        any_group = true;
        bool satisfied = false;
        for (Component* alternative : group) {
            if (alternative && alternative->m_dependency_id != -1 && !alternative->isSkipped(false) &&
                alternative->getSelected()) {
                satisfied = true;
                break;
            }
        }
        if (!satisfied) {
            const Component* last = group.back();
            print_log("Component::canBeSelected: stop analyze on component: %s, required for conditional component: %s",
                      last ? last->m_name.c_str() : "", name);
            print_log("Component::canBeSelected: conditional component with name '%s', condition is not resolved, "
                      "component cannot be selected",
                      name);
            return false;
        }
    }
    // A conditional component without a single non-empty group has nothing that could fulfil its
    // condition and stays unselectable.
    if (any_group)
        return true;
    print_log("Component::canBeSelected: conditional component with name '%s', condition is not resolved, "
              "component cannot be selected",
              name);
    return false;
}

bool Component::installCondition()
{
    if (isSkipped(false))
        return false;
    const bool selected = getSelected();
    const bool installed = getInstalled(0);
    switch (get_kest_mode(m_session)) {
    case KEST_MODE_INSTALL:
        // A download-only run also takes components that are already installed, because it is
        // after the packages and not the installed state.
        return selected && (!installed || env_exists(m_session, std::string("download_only")));
    case KEST_MODE_REPAIR:
        return selected && installed;
    case KEST_MODE_MODIFY:
        // A rollback of a modify takes the opposite set: deselected components recorded as
        // installed, instead of selected ones that are not. The recorded state counts here, not
        // the disk.
        if (env_exists(m_session, std::string("KEST_ROLLBACK")))
            return !selected && installed;
        return selected && !installed;
    default:
        return false;
    }
}

// Unlike installCondition, this does not ask whether the record itself is skipped. FULL_UNINSTALL
// set to "yes" stands in for the selection, except in an install that is not a rollback.
bool Component::uninstallCondition()
{
    const bool selected = getSelected();
    const bool installed = getInstalled(0);
    const bool full = env_get_string(m_session, std::string("FULL_UNINSTALL")) == "yes";
    const bool rollback = env_exists(m_session, std::string("KEST_ROLLBACK"));
    bool result = false;
    switch (get_kest_mode(m_session)) {
    case KEST_MODE_INSTALL:
        // Rolling back an install removes what was selected and is not recorded as installed.
        // Without a rollback, an install removes deselected components only if
        // KEST_REMOVE_DURING_INSTALL exists.
        if (rollback)
            result = (selected || full) && !installed;
        else
            result = env_exists(m_session, std::string("KEST_REMOVE_DURING_INSTALL")) && !selected && installed;
        break;
    case KEST_MODE_UNINSTALL:
        result = (selected || full) && installed;
        break;
    // Selection has the opposite sense to an uninstall: there a selected component is to be
    // removed, while in a modify it is to be kept and the deselected ones go.
    case KEST_MODE_MODIFY:
        if (rollback)
            result = (selected || full) && !installed;
        else
            result = (!selected || full) && installed;
        break;
    default:
        result = false;
        break;
    }
    print_log("Component::uninstallCondition: %s (%x), selected: %d, installed: %d, result: %d", m_name.c_str(),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), selected ? 1 : 0, installed ? 1 : 0,
              result ? 1 : 0);
    return result;
}

// Returns a bit mask, 1 for a full install and 2 for a full uninstall. Both start from what the
// mode allows, and leaves can only clear them. In a modify with no skipped leaves, all selected
// and installed gives 1, all deselected gives 2, and one kept beside one deselected gives 0.
int Component::checkFullInstallOrUninstall()
{
    const int mode = get_kest_mode(m_session);
    const bool rollback = env_exists(m_session, std::string("KEST_ROLLBACK"));
    bool full_install = mode != KEST_MODE_UNINSTALL;
    bool full_uninstall =
        mode == KEST_MODE_UNINSTALL || mode == KEST_MODE_MODIFY || (mode == KEST_MODE_INSTALL && rollback);
    // The lines below say "isFullInstallUninstall", as log readers know them.
    print_log("isFullInstallUninstall: start for product %s", m_name.c_str());

    std::vector<Component*> leaves;
    listComponents(this, leaves);
    for (Component* leaf : leaves) {
        const bool selected = leaf->getSelected();
        const bool installed = leaf->getInstalled(0);
        const char* abbr = leaf->m_abbr.c_str();
        if (!leaf->isSkipped(false)) {
            if (mode == KEST_MODE_MODIFY && selected && installed) {
                full_uninstall = false;
                print_log("isFullInstallUninstall: not full uninstall because of component %s", abbr);
            }
            if (!selected && mode != KEST_MODE_UNINSTALL) {
                full_install = false;
                print_log("isFullInstallUninstall: not full install because of component %s", abbr);
            }
            if (mode == KEST_MODE_INSTALL && installed && rollback) {
                full_uninstall = false;
                print_log("isFullInstallUninstall: not full uninstall because of component %s", abbr);
            }
        }
        // Stands outside the skip test on purpose of the result: an installed leaf that stays
        // behind makes the uninstall partial even if it is skipped.
        if (mode == KEST_MODE_UNINSTALL && !selected && installed) {
            full_uninstall = false;
            print_log("isFullInstallUninstall: not full uninstall because of component %s", abbr);
        }
    }
    print_log("isFullInstallUninstall: finished with full uninstall=%d and full install=%d", full_uninstall ? 2 : 0,
              full_install ? 1 : 0);
    return (full_install ? 1 : 0) + (full_uninstall ? 2 : 0);
}

bool Component::isFullInstall()
{
    return (checkFullInstallOrUninstall() & 1) != 0;
}

bool Component::isFullUninstall()
{
    return (checkFullInstallOrUninstall() & 2) != 0;
}

bool Component::isAtLeastOneProductComponentAvailable()
{
    print_log("is_at_least_one_product_component_available: start for product '%s'", m_name.c_str());
    for (Component* c : m_subcomponents) {
        if (c && !c->isSkipped(false) && c->m_invisible == 0) {
            print_log("is_at_least_one_product_component_available: there is component '%s' for product '%s'",
                      c->m_abbr.c_str(), m_name.c_str());
            return true;
        }
    }
    print_log("is_at_least_one_product_component_available: there are no components available for product '%s'",
              m_name.c_str());
    return false;
}

// Reaches direct children only, and setSelected ignores those that have subcomponents. Skipped
// children are changed like the others.
void Component::selectUnselectProductMandatoryComponents(int select)
{
    print_log("selectUnselectProductMandatoryComponents: started for product %s", m_name.c_str());
    for (Component* c : m_subcomponents)
        if (c && c->m_mandatory != 0)
            c->setSelected(select != 0, true);
}

// Walks depth first and appends a record after its subcomponents and dependencies, so if A needs B
// and B needs C, the order is C, B, A. Marks must be cleared before the first root but kept
// between roots, so that each record is listed once.
int Component::processDependedComponents(std::vector<Component*>& out, bool leavesOnly, bool stopAtConditionalInvisible)
{
    // Mark 1 means the record is still being walked further up the call chain, so coming back to
    // it closes a cycle. The walk turns back here instead of recursing without end.
    if (m_tmp_value == 1) {
        warn_ordering_cycle(m_name);
        return 1;
    }
    // Mark 2 means the record has been dealt with through another path.
    if (m_tmp_value == 2)
        return 0;
    m_tmp_value = 1;
    int result = 0;
    // With the stop flag, the walk does not go below a conditional invisible record, but the
    // record itself can still be appended.
    if (!(m_conditional && m_invisible != 0 && stopAtConditionalInvisible)) {
        for (auto it = m_subcomponents.rbegin(); it != m_subcomponents.rend(); ++it)
            if (*it)
                result = (*it)->processDependedComponents(out, leavesOnly, stopAtConditionalInvisible);
        for (const std::vector<Component*>& group : m_dependencies)
            for (Component* alternative : group)
                if (alternative)
                    result = alternative->processDependedComponents(out, leavesOnly, stopAtConditionalInvisible);
    }
    if (!leavesOnly || m_subcomponents.empty())
        out.push_back(this);
    m_tmp_value = 2;
    return result;
}

// Returns a bit mask: 1 when not silent or when VERBOSE_INSTALL exists, 2 in GUI mode. A silent
// GUI run gives 2 and an ordinary GUI run gives 3. An invisible component outside any arch group
// gives 0 unless SHOW_INVISIBLE_COMPONENT_PROGRESS is "yes".
int Component::getVerboseMode()
{
    if (m_invisible != 0 && m_arch_group.empty() &&
        env_get_string(m_session, std::string("SHOW_INVISIBLE_COMPONENT_PROGRESS")) != "yes")
        return 0;
    int bits = 0;
    if (!env_exists(m_session, std::string("silent")) || env_exists(m_session, std::string("VERBOSE_INSTALL")))
        bits |= 1;
    if (is_gui_mode(m_session))
        bits |= 2;
    return bits;
}
