// tsd: what the model's own source files share and nobody else calls.
//
// Layer maps: the property maps a record's layer index points at (by the decimal text of their
// addresses), and the index itself, belong to the record. They are held here, beside the record,
// and freed when the record is destroyed; a plug-in that puts its own map into m_layers keeps it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "env.h"

class Component;
class TSD;
struct session_t;

// One selection operation, from the outermost selection rule entered to its return (scopes nest;
// only the outermost one counts). The rules ask the same questions many times over within one
// operation; meanwhile the answers that depend only on the tree's shape and on the file system are
// kept: the conditional records in the dependency ordering of the conditional pass (the cycle
// warnings the ordering met are logged again on every later use, so the log reads as if it were
// walked each time), the model's leaves, and whether each package file exists. Change handlers
// that run inside must not reshape the tree, change which records are conditional, nor add or
// remove package files.
class selection_scope {
public:
    selection_scope();
    ~selection_scope();
    selection_scope(const selection_scope&) = delete;
    selection_scope& operator=(const selection_scope&) = delete;
};

// Whether Component::isSkipped answers from each record's stored result (cached) or works it out
// afresh and stores it, until the scope ends; the setting before is put back then. The one way to
// change Component::m_enable_caching.
class skipped_cache_scope {
public:
    explicit skipped_cache_scope(bool cached);
    ~skipped_cache_scope();
    skipped_cache_scope(const skipped_cache_scope&) = delete;
    skipped_cache_scope& operator=(const skipped_cache_scope&) = delete;

private:
    bool m_previous;
};

struct selection_memo_t {
    const TSD* owner = nullptr;       // the model the ordering and leaves belong to
    bool ordered = false;
    std::vector<Component*> conditional; // conditional records of TSD::getComponentsByDependencies(false)
    std::vector<std::string> cycles;     // display names the ordering warned about, in order
    bool listed = false;
    std::vector<Component*> leaves;   // TSD::components()
    std::unordered_map<std::string, bool> files;
};

// The component a token of a `depend` text ("product id.component id", numbers read as atol reads
// them) names among `products` (the last product and, in it, the last component of that id); null
// with `problem` set to the log line's text when it names none (or is no such token).
Component* tsd_dependency_target(const std::vector<Component*>& products, const std::string& token,
                                 std::string& problem);

// The memo of the running selection operation, or null outside one.
selection_memo_t* selection_memo();
// Whether a package file exists (file_exists without logging), asked once per operation.
bool package_file_exists(const std::string& path);
// The package file a component lacks when that alone leaves it out of the run (it would be offered
// and installed otherwise): outside uninstall mode, not installed, the file missing (online: not
// named by the download list either). "" otherwise.
std::string tsd_missing_package_file(Component* component);
// Logs the ordering's cycle warning for a record and hands its name to the collector, if any.
void warn_ordering_cycle(const std::string& name);
// Where warn_ordering_cycle collects names; null for nowhere.
std::vector<std::string>*& ordering_cycle_sink();

// Whether the ";"-separated list holds the entry as a whole: "ab" is not in "abc;d". An empty
// entry, or one holding ";", is in no list.
bool list_holds(const std::string& list, const std::string& entry);

// The platform label of this machine as media configurations write it: "MORVA64" when MY_ARCH
// is "32e", else "QX32".
std::string host_platform_label(session_t* session);

// Appends the node and every record below it to `out`, depth first (null appends nothing).
void collect_subtree(Component* node, std::vector<Component*>& out);
// Every record of the model: each product and everything below it, in tree order.
std::vector<Component*> model_records(TSD& tsd);
// Clears the traversal marks (m_tmp_value) of every record of the model.
void clear_traversal_marks(TSD& tsd);

// The record's layer index: made empty on first use and stored in m_layers.
env_t* component_layer_index(Component* component);
// A new empty layer map that the record owns.
env_t* component_new_layer(Component* component);
// Frees the index and the layer maps of a record that is being destroyed.
void component_release_layers(Component* component);

// The suite's GUID as the media configuration names it (the text of its top-level GUID element),
// read without touching the model or the properties; "" when the file cannot be read or parsed or
// names none. For a run that needs it before "kest_init_products_list" reads the model.
std::string media_config_suite_guid(session_t* session);
