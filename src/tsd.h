// tsd: the product model (`TSD`), its tree of `Component` records and the descriptions of
// externally hosted components (`ThirdPartyConfig`).
//
// Ownership: the model owns every node reachable from its product list, but destroying the model
// or clearing its list releases only the lists; nodes are destroyed with `delete`, and a destroyed
// component destroys its subcomponents and leaves its parent's list. A `ThirdPartyConfig` owns its
// descriptions by value; components keep pointers to them for the session's lifetime.
//
// The three component states (selected, installed, force-skipped) are observable properties:
// before-change handlers may veto a change, after-change handlers run after it.
//
// This build holds the parts the session, the property environment and the main program rely on:
// the records, the product list, the state getters and setters, the leaf lists, the alias, the
// uninstaller component and the component-list action `kest_fill_abbr_var`. The skip state
// evaluates only the force-skipped flag.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "env.h"
#include "net.h"

struct session_t;
class ContentsProvider;
class ThirdPartyComponentDescription;

class Component {
public:
    explicit Component(session_t* session);
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // Sets `c`'s parent to this record and appends it (no duplicate check).
    void addSubcomponent(Component* c);

    // Abbreviation, "__" and the version up to its first "." (the whole version without one).
    std::string alias() const;

    // A leaf: its own value; otherwise true when a not-skipped subcomponent is selected.
    bool getSelected();
    // A leaf: its own value; mode -1: any not-skipped subcomponent installed; other modes: every
    // not-skipped subcomponent installed and at least one is.
    bool getInstalled(int mode);
    // Whether the component is skipped in this run (cached while m_enable_caching is set).
    bool isSkipped(bool verbose);
    bool checkSkipped(bool verbose);

    // Leaf only: veto, assignment and subscribers; logs the state held afterwards when `log`.
    void setSelected(bool value, bool log);
    // Leaf only: logs, then veto, assignment and subscribers.
    void setInstalled(bool value);
    // Any record: stops on an unchanged value, then veto, assignment, subscribers, cache refresh.
    void setForceSkipped(bool value);

    using handler_t = function_t<bool>::callable_t;
    void onSetSelected(handler_t handler, void* data, const std::string& name);
    void onSetInstalled(handler_t handler, void* data, const std::string& name);
    void onSetForceSkipped(handler_t handler, void* data, const std::string& name);

    property_t<bool> m_selected;
    property_t<bool> m_installed;
    ContentsProvider* m_provider = nullptr;
    std::string m_type;
    std::string m_proxy_url;
    bool m_third_party = false;
    ThirdPartyComponentDescription* m_thirdPartyComponentDescription = nullptr;
    int m_tmp_value = 0;
    int m_number = 0;
    int m_dyn_id = 0;
    int m_dependency_id = 0;
    std::string m_depend;
    std::string m_condition;
    std::string m_platform;
    std::string m_guid;
    std::string m_name;
    std::string m_description;
    std::string m_arch_group;
    std::string m_plain_name;
    std::string m_rpm_product_code;
    std::string m_rpm_product_release;
    std::string m_nonrpm_product_code;
    std::string m_version;
    std::string m_abbr;
    std::string m_rpm_file_dir;
    std::string m_string_id;
    int m_size = 0;
    long long m_download_size = 0;
    long long m_size_with_dependencies = 0;
    int m_mandatory = 0;
    int m_invisible = 0;
    bool m_conditional = false;
    bool m_large_file = false;
    bool m_media_selected = false;
    int m_saved_selected = -1;
    std::string m_shared;
    std::string m_exclusive;
    std::string m_install_status;
    int m_kind = 0;
    bool m_core = false;
    property_t<bool> m_force_skipped;
    Component* m_parent = nullptr;
    std::string m_install_dir;
    std::string m_install_subdir;
    env_t* m_layers = nullptr;
    std::vector<Component*> m_subcomponents;
    std::vector<std::vector<Component*>> m_dependencies;
    session_t* m_session;
    bool m_skipped = false;

    static bool m_enable_caching;
};

class TSD {
public:
    explicit TSD(session_t* session);
    ~TSD();
    TSD(const TSD&) = default;
    TSD& operator=(const TSD&) = default;

    // The products in media-configuration order (by reference; plug-ins may change it).
    std::vector<Component*>& products();
    std::vector<Component*>& baselines();
    // Appends a product; a null product is logged and ignored.
    void addProduct(Component* product);
    // Empties the product list (the nodes stay).
    void clearProducts();

    // The leaves of all products, products in order; empty for a model without a session.
    std::vector<Component*> components();
    // The leaves under each node, in the given order.
    std::vector<Component*> components(std::vector<Component*>& nodes);
    // The leaves under one node.
    std::vector<Component*> components(Component& node);

    int m_install_cursor = 0;
    session_t* m_session;
    std::vector<Component*> m_products;
    std::vector<Component*> m_spare;
    std::vector<Component*> m_baselines;
};

// One externally hosted component: abbreviation, free-form properties and its files.
class ThirdPartyComponentDescription {
public:
    std::string m_abbr;
    std::map<std::string, std::string> m_properties;
    std::vector<DownloadManager::FileToDownload> m_files;
};

// The descriptions of externally hosted components, keyed by abbreviation.
class ThirdPartyConfig {
public:
    // The entry for the abbreviation, or null.
    ThirdPartyComponentDescription* getThirdPartyComponentDescription(const std::string& abbr);

    std::map<std::string, ThirdPartyComponentDescription> m_descriptions;
};

// Appends the leaves under `node` to `out`, depth first; a leaf appends itself, null nothing.
void listComponents(Component* node, std::vector<Component*>& out);

// The package's uninstaller component: the last component of the last product, or null.
Component* uninstaller_comp(session_t* session);

// Publishes the selection as PRODUCTS_ABBR_TO_INSTALL, PRODUCTS_RPMS_TO_INSTALL,
// PRODUCTS_STRID_TO_INSTALL, PRODUCTS_STRID_NOT_TO_INSTALL (";"-led lists, leaf order) and
// TSD_INSTALL_TYPE. 0; -1 for a null session.
int kest_fill_abbr_var(session_t* session);
