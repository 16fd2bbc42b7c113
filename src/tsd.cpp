// tsd: the product model, its lists, ordering and look-ups.
#include "tsd.h"
#include "tsd_internal.h"

#include <algorithm>

#include "log.h"
#include "session.h"
#include "strutil.h"

// The marks live in the nodes, so one marked walk must end before another starts. Only trees
// hanging from the product list are cleared; a null product is skipped, as products() lets callers
// put one there.
void clear_traversal_marks(TSD& tsd)
{
    for (Component* product : tsd.products())
        if (product)
            product->setAllComponentsTmpValue(0);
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
        log_null_arg("addProduct: product is NULL");
        return;
    }
    m_products.push_back(product);
}

void TSD::clearProducts()
{
    m_products.clear();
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
    // Nothing is filtered here: skipped, invisible and installed leaves are listed too.
    for (Component* product : m_products)
        listComponents(product, out);
    return out;
}

std::vector<Component*> TSD::components(std::vector<Component*>& nodes)
{
    std::vector<Component*> out;
    // No marks are kept, so leaves can repeat: a product given together with one of its own leaves
    // lists that leaf twice.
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

std::vector<Component*> TSD::getComponentsByDependencies(bool leavesOnly)
{
    return getComponentsByDependencies(m_products, leavesOnly, false);
}

std::vector<Component*> TSD::getComponentsByDependencies(std::vector<Component*> roots, bool leavesOnly,
                                                         bool stopAtConditionalInvisible)
{
    std::vector<Component*> out;
    // Marks left by an earlier walk would make nodes look visited. They are cleared once for all
    // roots, not between them, so what two roots share is listed once.
    clear_traversal_marks(*this);
    for (Component* root : roots)
        if (root)
            root->processDependedComponents(out, leavesOnly, stopAtConditionalInvisible);
    clear_traversal_marks(*this);
    return out;
}

std::vector<Component*> TSD::getComponentsByDependencies(Component* root, bool leavesOnly)
{
    if (!root) {
        log_null_arg(LogLevel::ordinary, "TSD::getComponentsByDependencies: component is NULL, return empty vector...");
        return std::vector<Component*>();
    }
    return getComponentsByDependencies(std::vector<Component*>{root}, leavesOnly, false);
}

Component* TSD::getProductByDynId(int id)
{
    for (Component* product : m_products)
        if (product && product->m_dyn_id == id)
            return product;
    print_log("getProductByDynId: product with id %d doesn't exist", id);
    return nullptr;
}

Component* TSD::getComponentByNameAndVersion(std::string text)
{
    // The version is not compared. Subcomponents come before their parents in this order, so a
    // leaf wins over a product of the same name. The call clears the traversal marks, so it must
    // not run inside another marked walk.
    for (Component* node : getComponentsByDependencies(false))
        if (node->m_name == text || node->m_abbr == text || node->m_string_id == text)
            return node;
    print_log("TSD::getComponentByNameAndVersion: <%s> not found", text.c_str());
    return nullptr;
}

int TSD::getDynIdById(const char* map, const char* id)
{
    if (!map || !id)
        return -1;
    print_log("getDynIdById: tsd_map=%s,id=%s", map, id);
    const long long wanted = strtoint(id);
    // Pairs are read in order and the first match wins: "3,12;4,15" with id "4" gives 15. A
    // malformed pair ends the search, so "3,12;x;4,15" gives 12 for "3" but -1 for "4".
    for (const std::string& pair : splitString(map, ";")) {
        std::vector<std::string> pieces = splitString(pair, ",");
        if (pieces.size() < 2) {
            print_log("getDynIdById: wrong format of id and dyn_id in tsd_map");
            return -1;
        }
        const long long first = strtoint(pieces[0]);
        const long long second = strtoint(pieces[1]);
        print_log("getDynIdById: id=%d and dyn_id=%d", static_cast<int>(first), static_cast<int>(second));
        if (first == wanted) {
            print_log("getDynIdById: id matched\n");
            return static_cast<int>(second);
        }
    }
    return -1;
}

std::vector<Component*> TSD::getBaselinesVersions()
{
    std::vector<Component*> out;
    for (Component* baseline : m_baselines) {
        // The siblings include the baseline itself, and two baseline leaves of one parent add the
        // whole list twice. A null baseline is passed on as null.
        if (baseline && baseline->m_subcomponents.empty() && baseline->m_parent) {
            const auto& siblings = baseline->m_parent->m_subcomponents;
            out.insert(out.end(), siblings.begin(), siblings.end());
        } else {
            out.push_back(baseline);
        }
    }
    return out;
}

TSD& session_model(session_t* session)
{
    // Without a session components() returns an empty list, so the model is bound on first use; a
    // binding already there is kept. `session` must not be null.
    if (!session->tsd.m_session)
        session->tsd.m_session = session;
    return session->tsd;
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
    // The choice goes by position alone, so adding a product after this one, or a component at its
    // end, changes the answer.
    Component* last = products.back();
    if (last->m_subcomponents.empty()) {
        print_log("uninstaller_comp: empty component list");
        return nullptr;
    }
    return last->m_subcomponents.back();
}
