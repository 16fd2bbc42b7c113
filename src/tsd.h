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
// Layer maps: the reader gives every record a layer index (an environment map from layer name to
// the decimal address of that layer's own property map); the index and the maps belong to the
// record and go with it.
//
// Shared components: "shared.db" in the "db" directory of the installer data directory
// (base_user_dir) holds one line per shared component, its clients as whole ";"-separated entries.
// The file is read afresh on every call and nothing is kept in memory. For a component with a
// package, the entries follow the installed suites' use records (kest_users.h): a client no
// installed suite gives the package goes when its records are read.
//
// Selection: the TSD selection operations are the rules; a leaf already in the wanted state is
// refused (-1). Change handlers run inside them and may veto a change; they must not change the
// shape of the tree (subcomponents, dependency groups) while a selection operation runs.
//
// Architecture twins: two direct components of one product with the same non-empty ArchGroup,
// one built for "QX32" and one for "MORVA64" (their platform texts). ARCH_32_SELECTED and
// ARCH_64_SELECTED ("1" = chosen) decide which twin is shown; the other is invisible and follows
// its twin through the selection rules.
//
// Lifetime: the session's model is replaced by "kest_init_products_list" and destroyed at the end
// of the run (tsd_release_model); a plug-in must not keep a record across either.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "net.h"
#include "xml.h"

struct session_t;
class ContentsProvider;
class ThirdPartyComponentDescription;

class Component {
public:
    explicit Component(session_t* session);
    // Destroys the subcomponents and leaves the parent's list; provider and description stay.
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // ---- tree -----------------------------------------------------------------------------------
    // Sets `c`'s parent to this record and appends it (no duplicate check).
    void addSubcomponent(Component* c);
    // Sorts the subcomponent list by the records' addresses.
    void sortSubcomponents();
    // The root above this record; null (logged) for a record without parent.
    Component* getProduct();
    // The first subcomponent, or null.
    Component* getTopSubcomponent();
    // The first direct subcomponent with that dyn id, or null.
    Component* getSubcomponentByDynId(int id);
    // No parent, kind 2, or the first entry of its parent's list.
    bool isTopComponent();
    // Direct subcomponents that are not skipped / also visible / also installed at the top level /
    // also selected (each logged with the record's display name).
    int countNotSkippedComponents();
    int countVisibleSubcomponents();
    int countVisibleInstalledSubcomponents();
    int countSelectedSubcomponents();

    // ---- accessors ------------------------------------------------------------------------------
    std::string type();
    ContentsProvider* provider();
    std::string getProxyURL();
    bool isThirdPartyComponent();
    ThirdPartyComponentDescription* getThirdPartyComponentDescription();
    // Stores a non-empty kind and binds the session's provider of that kind (null when none can be
    // made); an empty kind changes nothing.
    void setType(const std::string& kind);
    // Both mark the component externally hosted (also for an empty URL).
    void setProxyURL(const std::string& url);
    void setThirdPartyComponentDescription(ThirdPartyComponentDescription* d);
    // Number and bytes of the files of the component's description; 0 (logged) for a component
    // that is not externally hosted or has no description.
    int thirdPartyFilesToDownloadCount();
    long long thirdPartyFilesToDownloadSize();
    // Abbreviation, "__" and the version up to its first "." (the whole version without one).
    std::string alias();
    // The installation subdirectory: own, parent's or KEST_INSTALL_SUBDIR; with
    // KEST_ALLOW_YUM_SUBDIRS "true" the three joined and normalised.
    std::string subdir();
    int getComponentTmpValue();
    void setComponentTmpValue(int v);
    // Sets the traversal mark on this record and its whole subtree.
    void setAllComponentsTmpValue(int v);

    // ---- observable states ----------------------------------------------------------------------
    // Leaf only: veto, assignment and after-change handlers; logs the state held afterwards when
    // `log` (also after a veto).
    void setSelected(bool value, bool log);
    // Leaf only: logs, then veto, assignment and after-change handlers.
    void setInstalled(bool value);
    // Any record: stops on an unchanged value, then veto, assignment, handlers, skip-cache refresh.
    void setForceSkipped(bool value);
    // A leaf: its own value; otherwise true when a not-skipped subcomponent is selected.
    bool getSelected();
    // A leaf: its own value; mode -1: any not-skipped subcomponent installed; other modes: every
    // not-skipped subcomponent installed and at least one is.
    bool getInstalled(int mode);
    // As getInstalled, counting only top subcomponents for modes other than -1.
    bool isTopComponentInstalled(int mode);

    // Handlers run after a change of the state, in name order; a name already present is replaced.
    using handler_t = function_t<bool>::callable_t;
    void onSetSelected(handler_t handler, void* data, const std::string& name);
    void onSetInstalled(handler_t handler, void* data, const std::string& name);
    void onSetForceSkipped(handler_t handler, void* data, const std::string& name);

    // ---- rules ----------------------------------------------------------------------------------
    // Whether the component is left out of this run (cached while m_enable_caching is set).
    bool isSkipped(bool verbose);
    // Evaluates the skip tests; the reason is logged only when `verbose`.
    bool checkSkipped(bool verbose);
    // The platform test.
    bool checkComponent();
    // Whether a leaf may be selected now.
    bool canBeSelected();
    // Whether the current run installs / uninstalls the component.
    bool installCondition();
    bool uninstallCondition();
    // Over the leaves of this subtree: 1 full install, 2 full uninstall, 3 both, 0 neither.
    int checkFullInstallOrUninstall();
    bool isFullInstall();
    bool isFullUninstall();
    // A product has a direct subcomponent that is neither skipped nor invisible.
    bool isAtLeastOneProductComponentAvailable();
    // setSelected(select != 0, true) on every mandatory direct subcomponent.
    void selectUnselectProductMandatoryComponents(int select);
    // Appends this record and what it needs to `out` so that every record follows what it depends
    // on and its own subcomponents; the caller clears the traversal marks first. A cycle is warned.
    int processDependedComponents(std::vector<Component*>& out, bool leavesOnly, bool stopAtConditionalInvisible);
    // Progress verbosity: bit 1 terminal output, bit 2 graphical front end; 0 for a hidden record.
    int getVerboseMode();

    // ---- sizes and texts ------------------------------------------------------------------------
    // MB: the own size (0 when installed) plus the subcomponents and dependencies this run
    // installs, each counted once (the model's traversal marks are cleared first). Logged.
    long getSizeWithDependencies();
    // The recursive step; the caller clears the traversal marks.
    long getSizeWithDependenciesInternal();
    // Bytes: the same walk over download sizes, leaving out installed and skipped records.
    long long getDownloadSizeWithDependencies();
    long long getDownloadSizeWithDependenciesInternal();
    // "%4dMB", "%4.1fGB" from 1024 MB, "%4.1fTB" from 1048576 MB.
    static std::string getUserFriendlySizeString(int sizeMB);
    // Logs the subtree (and the dependencies, followed when `withDependencies`); a record already
    // marked is reported as a cycle.
    void dump(std::string prefix, bool withDependencies);

    // ---- shared-component client records (nothing for a record without a shared-client text) ----
    // Records the expanded shared-client text as a client; the number of clients of its record
    // afterwards (0 when not shared). -1, nothing written, when the engine refuses "shared.db"
    // (trust.h): its clients are unknown, never taken for none; -1 with an error line when the
    // client holds ";" (the separator of the clients) or the file cannot be written. For a component
    // with a package, the clients of its package that no installed suite gives it go as well, and
    // the client goes on the record of the package that holds it already, else, while the package
    // is in place at another version that other installed suites use, on the one record of the
    // Abbr that holds their clients (tsd_shared.cpp); the count is that record's.
    int addRef();
    // Removes the client; the number left (0 when not shared or not recorded): for a component with
    // a package, the clients left on any record of the package once those no installed suite gives
    // it went (kest_users.h). An emptied file (its folder flushed) and an emptied "db" directory are
    // removed. -1, nothing written, for a refused "shared.db", and -1 with an error line when the
    // file cannot be written (the package stays, as for another client, and the client is still
    // recorded) or the emptied file cannot be removed.
    int release();
    // The number of clients recorded; -1 when not shared, 0 without a record. For a component with a
    // package, the clients no installed suite gives the package go first (as addRef), and the
    // clients on any record of the package count, each once.
    int clients();

    property_t<bool> m_selected;
    property_t<bool> m_installed;
    ContentsProvider* m_provider;
    std::string m_type;
    std::string m_proxy_url;
    bool m_third_party;
    ThirdPartyComponentDescription* m_thirdPartyComponentDescription;
    int m_tmp_value;
    int m_number;
    int m_dyn_id;
    int m_dependency_id;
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
    int m_size;
    long long m_download_size;
    long long m_size_with_dependencies;
    int m_mandatory;
    int m_invisible;
    bool m_conditional;
    bool m_large_file;
    bool m_media_selected;
    int m_saved_selected;
    std::string m_shared;
    std::string m_exclusive;
    std::string m_install_status;
    int m_kind;
    bool m_core;
    property_t<bool> m_force_skipped;
    Component* m_parent;
    std::string m_install_dir;
    std::string m_install_subdir;
    env_t* m_layers;
    std::vector<Component*> m_subcomponents;
    std::vector<std::vector<Component*>> m_dependencies;
    session_t* m_session;
    bool m_skipped;
    // InstallDir and InstallSubdir as the media configuration (or a plug-in) gave them, kept aside
    // by the first kest_set_components_dirs before it writes the final directories into the fields
    // above; m_dirs_kept tells whether they are.
    std::string m_media_install_dir;
    std::string m_media_install_subdir;
    bool m_dirs_kept = false;

    // The InstallDir the media configuration gave: the kept one once kest_set_components_dirs ran.
    const std::string& mediaInstallDir() const { return m_dirs_kept ? m_media_install_dir : m_install_dir; }

    static bool m_enable_caching; // changed through skipped_cache_scope
};

// The "shared.db" key of a component with a Shared text (its Abbr when its Exclusive text is not
// empty, else Abbr.Version.RPMProductRelease) and its client (the Shared text expanded, commands
// run); both "" for a component without a Shared text.
std::string shared_component_key(const Component& component);
std::string shared_component_client(Component& component);
// Once the component's package is installed at the component's own version: the clients of the
// package on the records of its Abbr's other versions move to the component's record, and those no
// installed suite gives the package go (tsd_shared.cpp). 0; -1 with an error line for a refused
// "shared.db" (nothing changes) or one that cannot be written.
int shared_component_follow(Component& component);
// The number of clients Component::release would leave, nothing written: -1 for a refused
// "shared.db".
int shared_component_left(Component& component);

// The name wrapped to the terminal width left beside a size column of `sizeColumnWidth`, with the
// size text right-aligned on its first line.
std::string get_component_name_with_size(const std::string& name, const std::string& sizeText, int sizeColumnWidth);

// The leaves of the selection ordered selected first (true when a or b is null, else when a's
// selected state is at least b's). Not a strict weak ordering: std::sort must not be given it.
bool selectionCompare(Component* a, Component* b);

class TSD {
public:
    explicit TSD(session_t* session);
    // Releases the lists; the nodes stay.
    ~TSD();
    TSD(const TSD&) = default;
    TSD& operator=(const TSD&) = default;

    // ---- lists ----------------------------------------------------------------------------------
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

    // ---- ordering and look-ups ------------------------------------------------------------------
    // Every node (or only the leaves) so that each follows what it depends on and its own
    // subcomponents; a cycle is warned and each node still appears once.
    std::vector<Component*> getComponentsByDependencies(bool leavesOnly);
    std::vector<Component*> getComponentsByDependencies(std::vector<Component*> roots, bool leavesOnly,
                                                        bool stopAtConditionalInvisible);
    std::vector<Component*> getComponentsByDependencies(Component* root, bool leavesOnly);
    // The first product with that dyn id, or null (logged).
    Component* getProductByDynId(int id);
    // The first node in dependency order whose Name, Abbr or string id equals the text, or null.
    Component* getComponentByNameAndVersion(std::string text);
    // The dyn id paired with `id` in a map of "id,dyn;" pairs; -1 when absent or malformed.
    int getDynIdById(const char* map, const char* id);
    // For each baseline: a leaf with a parent gives all its parent's subcomponents, any other itself.
    std::vector<Component*> getBaselinesVersions();

    // ---- loading --------------------------------------------------------------------------------
    // Reads "mediaconfig.xml" into the product list and the suite properties. 0, or -1 (logged)
    // when the file cannot be read or parsed, or when two products, or two components of one
    // product, share an id: a mistake of the package (wizard_package_error) that names the id.
    int init();
    // The element's "locale" attribute equals the current language (LANG, "default" counting as
    // empty) / is empty or absent.
    bool is_node_for_current_locale(node_t* node);
    bool is_node_for_default_locale(node_t* node);
    // Installed states from the providers, numbers (products and their direct components from 1),
    // the configuration properties, the dependency groups of the direct components and their sizes
    // with dependencies.
    void configure();
    // The groups of the component's dependency text ("1.2;1.3|2.1": AND of ";", OR of "|",
    // product id "." component id); unresolvable alternatives are logged and dropped, empty groups
    // disappear. Records each found alternative in the reverse dependency map.
    std::vector<std::vector<Component*>> parseDependencyString(Component* component);
    // Erases every leaf that neither a root nor a mandatory media component reaches (plug-ins).
    int removeUnusedComponents(Component* root);
    int removeUnusedComponents(std::vector<Component*> roots);
    // Destroys the record and its subtree after dropping every reference the model and the session
    // slots keep to them; a parent left without subcomponents goes the same way.
    int eraseComponent(Component* component);
    // Gives the leaves the dependency ordering misses the condition "false" (mandatory ones stay).
    int filterUnusedComponents();
    void dumpComponentsDependencies(Component* component, bool withDependencies);

    // ---- selection ------------------------------------------------------------------------------
    // The core rule: 0 when the change was made (or passed on to subcomponents or the product), -1
    // for a null record or a leaf that is skipped, already in the state, mandatory to be unselected,
    // in uninstall or repair mode, or whose selection met an unresolvable dependency (it ends
    // unselected, KEST_UNRESOLVED_DEP names it). `quiet` keeps its own direct changes out of
    // DEP_INFO and DEP_INFO_IDS.
    int setComponentSelection(Component* component, int select, bool quiet);
    // setComponentSelection, and after a selection the parent's mandatory components and the
    // conditional pass (install, modify and repair mode).
    int selectUnselectComponent(Component* component, int select, bool quiet);
    // Selects or unselects a product's components (`all`: every visible one; otherwise selecting
    // takes the first, and nothing happens when a visible one is selected already).
    int setProductToInstallUninstall(Component* product, bool select, bool all);
    // Every direct component that is not skipped: selected exactly when the run would change it.
    void setAllProductsToInstallUninstall();
    int selectAllAvailableProducts();
    // The components COMPONENTS names (or its ALL and DEFAULTS markers) with their dependencies.
    int selectChosenProducts();
    // Runs the selection rules again for every visible selected leaf.
    int fixDependencies();
    // Unselects invisible, non-mandatory components nothing selected needs, and makes invisible
    // architecture twins follow their visible twin, until a pass changes nothing.
    void unselectInvisibleNonMandatoryComponentsIfNecessary();
    bool unselectInvisibleNonMandatoryComponent(Component* component);
    bool isComponentRequiredForAnotherComponent(Component* component, int productId);
    // Selects each conditional record whose dependency groups are all met.
    void setConditionalComponentsSelection();
    // Dyn ids (products and direct components their numbers, skipped leaves the negated number)
    // and the initial selection: the unselected leaves, then the selected ones, each in dependency
    // order, take their media Selected value, COMPONENTS and NOT_SELECTED_COMPONENTS (whole
    // entries) and their installed state into account. Publishes P_INDEX, C_INDEX, TSD_TODO,
    // TSD_HIDE, KEST_PACKAGE_ALREADY_INSTALLED, KEST_NOTHING_TO_INSTALL and the lists of
    // kest_fill_abbr_var, then runs fixDependencies. 0.
    int reindexProductsList();
    // Settles the selection, then (unless IS_COMPONENT_LIST_EMPTY is "no") sets
    // IS_COMPONENT_LIST_EMPTY_INSTALL / _UNINSTALL / IS_COMPONENT_LIST_EMPTY to "yes" when no leaf
    // is installed / removed / either; the last also appends a critical issue. 0.
    int isComponentListEmpty();
    // FULL_UNINSTALL := "yes" when every product is removed whole (also without products). 0.
    int isFullUninstall();

    // ---- sizes, architecture, externally hosted components --------------------------------------
    // Megabytes of the leaves the run installs (not skipped), times TOTAL_REQUIRED_DISK_SPACE_MULT
    // when that is above 0, truncated.
    long long getTotalInstallSize();
    // Megabytes on disk after the run: the leaves it installs (not skipped) and the installed
    // leaves it does not remove. No factor.
    long long getTotalInstalledSize();
    // Bytes the run downloads: the download sizes of the leaves it installs, plus the files of the
    // externally hosted ones.
    long long getTotalDownloadSize();
    // Appends one entry per target directory of the leaves the run installs (not skipped) to the
    // three ";"-terminated lists: the product's InstallDir (else KEST_INSTALL_DIR), the leaf's
    // subdir() and KEST_INNER_INSTALL_SUBDIR joined as they stand; the summed MB; the prefix with
    // one more "_" per entry. Entries in byte order of the directory.
    void prepareInstallSizeRequest(std::string& sizes, std::string& directories, std::string& messages,
                                   std::string prefix);
    // Shows one twin of each architecture group by ARCH_32_SELECTED / ARCH_64_SELECTED (the
    // 32-bit one only when the 64-bit builds are not chosen), hands the selection over to the
    // twin that became visible when the choice grew from one architecture to the other, and
    // records the choice in ARCH_32_SELECTED_OLD / ARCH_64_SELECTED_OLD. Nothing changes when
    // neither is chosen. 0.
    int architectureConfiguration();
    // First values of ARCH_32_SELECTED / ARCH_64_SELECTED when neither has one (by mode, the
    // installed twins and the machine), SYS_ARCH_STRING, ARCH_SELECTION_DISABLED "1" where the
    // choice is not offered; then, in install and modify runs, architectureConfiguration. 0.
    int initArchitectureConfiguration();
    // Fetches each direct component's proxy file once (a local path is copied, a remote URL is
    // fetched through the web channel while VXR_IS_NOT_REACHABLE is "no") into TEMP_FOLDER,
    // reads it into the session's ThirdPartyConfig and attaches the description with the
    // component's abbreviation: Name, Description, RPMProductRelease, RPMProductCode and the size
    // are taken from it, THIRD_PARTY_URL_<ABBR>_filename_<i> and THIRD_PARTY_URL_<ABBR>_version
    // published. Nothing is fetched in uninstall mode. A URL whose last segment is empty, "." or
    // ".." is not fetched. Failures are logged; the component is then left without description.
    void initThirdPartyComponents();

    int m_install_cursor = 0;             // where the install loop resumes in the ordered leaves
    session_t* m_session;
    std::vector<Component*> m_products;
    std::vector<Component*> m_spare;      // carried for plug-ins; the engine neither fills nor reads it
    std::vector<Component*> m_baselines;
};

// One externally hosted component, as its proxy file describes it: abbreviation, free-form
// properties (element name -> text; "name", "description", "version" and "size" are the ones the
// engine reads) and its files to download in document order. A plain value, copied deeply.
class ThirdPartyComponentDescription {
public:
    ThirdPartyComponentDescription() = default;
    // Built from a "component" element of a proxy file; a null element (logged) gives an empty
    // description. Unknown attributes and children of "files" are warned about and skipped.
    explicit ThirdPartyComponentDescription(node_t* element);

    std::string getAbbr() const;
    // The property's value, "" when absent.
    std::string getProperty(std::string key) const;
    const std::vector<DownloadManager::FileToDownload>& getFilesToDownload() const;
    // "Dowload" as plug-ins call it: the name stays as it is.
    int getFilesToDowloadCount() const;
    // Sum of the files' sizes in bytes (capped at the largest long long).
    long long getFilesToDownloadSize() const;
    void dumpToLog() const;

    std::string m_abbr;
    std::map<std::string, std::string> m_properties;
    std::vector<DownloadManager::FileToDownload> m_files;
};

// The descriptions of externally hosted components, keyed by abbreviation (one per session). It
// only grows; a later description with the same abbreviation replaces the earlier one in place,
// so the pointers components keep stay valid.
//
// Proxy files come from the network (a local one is a cached download) and are data: a file whose
// "name", "description" or "version" of a component, or a file entry's URL or name, holds "$(",
// "`" or "${", or ends with "$", is refused whole as unparsable (those texts reach expansions that
// run commands). A file entry whose name is empty, "." or "..", or holds "/" or "\", is dropped
// with an error line. Sizes that are no number, negative or out of range read as 0.
class ThirdPartyConfig {
public:
    // Reads a proxy file and adds or replaces the descriptions of its "component" elements (the
    // children of every top-level element). 1 when read and parsed (also without any component),
    // 0 when it cannot be read, parsed or is refused (nothing added).
    int parseConfigFile(const std::string& path);
    // The entry for the abbreviation, or null.
    ThirdPartyComponentDescription* getThirdPartyComponentDescription(const std::string& abbr);
    void dumpToLog() const;

    static const std::string THIRD_PARTY_CONFIG_ELEMENT_COMPONENT;   // "component"
    static const std::string THIRD_PARTY_CONFIG_ATTRIBUTE_ABBR;      // "abbr"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_FILES;       // "files"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_FILE;        // "file"
    static const std::string THIRD_PARTY_CONFIG_ATTRIBUTE_NAME;      // "name"
    static const std::string THIRD_PARTY_CONFIG_ATTRIBUTE_MD5;       // "md5"
    static const std::string THIRD_PARTY_CONFIG_ATTRIBUTE_SIZE;      // "size"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_NAME;        // "name"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_VERSION;     // "version"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_DESCRIPTION; // "description"
    static const std::string THIRD_PARTY_CONFIG_ELEMENT_SIZE;        // "size"

    std::map<std::string, ThirdPartyComponentDescription> m_descriptions;
};

// Appends the leaves under `node` to `out`, depth first; a leaf appends itself, null nothing.
void listComponents(Component* node, std::vector<Component*>& out);

// The package's uninstaller component: the last component of the last product, or null.
Component* uninstaller_comp(session_t* session);

// The reverse dependency map held in the session data slot "KEST_DEPENDENCIES": for each component
// that a dependency text names, the components whose texts name it. Made by the first
// TSD::parseDependencyString; it only grows, except through TSD::eraseComponent.
using dependency_map_t = std::map<Component*, std::set<Component*>>;
// Deletes the reverse dependency map and frees its slot. For the end of the run, and for whoever
// deletes the model's nodes (the map points at them).
void tsd_release_dependencies(session_t* session);
// Destroys every node of the session's model after dropping what points at them (the reverse
// dependency map, the baselines, the plug-ins' installer and capability slots); the product list
// is left empty and the install cursor at its start. For the end of the run and for whoever
// replaces the model.
void tsd_release_model(session_t* session);

// The session's model, bound to the session when it is still the unbound model of start-up.
TSD& session_model(session_t* session);

// Built-in actions over the session's model. Each returns 0, or -1 (logged) for a null session.
int kest_select_all_available_products(session_t* session);
int kest_select_chosen_products(session_t* session);
// Selects every product with a visible component, or unselects them, alternately (KEST_TSD_ON
// keeps the turn: "no" means the next call unselects); P_INDEX becomes "-1".
int kest_select_unselect_all(session_t* session);

// Publishes the selection as PRODUCTS_ABBR_TO_INSTALL, PRODUCTS_RPMS_TO_INSTALL,
// PRODUCTS_STRID_TO_INSTALL, PRODUCTS_STRID_NOT_TO_INSTALL (";"-led lists, leaf order) and
// TSD_INSTALL_TYPE. 0; -1 for a null session.
int kest_fill_abbr_var(session_t* session);

// Rebuilds the display names: products get their plain name and " (currently installed)" or
// " (will be removed)" (no marks with download_only), direct components the plain name of their
// top subcomponent (else their own) and " (" + the first selected version + " and more" + ")".
// The plain names are kept from the first run, so marks never pile up. Action
// "kest_update_component_and_product_names". 0; -1 for a null session.
int update_component_and_product_names(session_t* session);
void set_product_name(Component* product, bool downloadOnly);
void set_component_name(session_t* session, Component* component);

// Action "kest_list_components": one line per visible, not skipped leaf with an abbreviation on
// standard output, "<abbr> - <plain name>, version: <version>\n" (without the name part before the
// names were updated). 0; -1 for a null session.
int kest_list_components(session_t* session);
// Logs the dependency tree of the record whose address KEST_DUMP_COMPONENT holds in decimal (only
// a record of the session's model is followed), or of the whole model when it is empty;
// KEST_DUMP_RECURSIVELY not empty follows dependencies recursively. For plug-ins. 0.
int kest_dump_components(session_t* session);

// Actions "kest_reindex_products_list", "kest_is_component_list_empty" and
// "kest_detect_full_uninstall" over the session's model. 0; -1 for a null session.
int kest_reindex_products_list(session_t* session);
int kest_is_component_list_empty(session_t* session);
int kest_detect_full_uninstall(session_t* session);

// Actions "kest_architecture_configuration" and "kest_init_architecture_configuration" over the
// session's model: TSD::architectureConfiguration / TSD::initArchitectureConfiguration. 0; -1 for
// a null session.
int kest_architecture_configuration(session_t* session);
int kest_init_architecture_configuration(session_t* session);
