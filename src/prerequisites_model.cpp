// prerequisites_model: the registry of plug-in prerequisite objects (see prerequisites_model.h).
#include "prerequisites_model.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cond.h"
#include "env.h"
#include "log.h"
#include "prerequisite.h"
#include "session.h"
#include "tsd.h"

namespace {

// Keeps the plug-in prerequisite objects of each session and runs their checks and actions for the
// built-in actions at the end. Each of those goes through run_operation, which fetches or builds
// the session's model and turns the outcome into 0 or -1. Registration filters objects by
// platform, assignment links them to components, and getPrerequisites selects the ones that apply
// now. Assignment has to come before the other operations, because a non-generic object without
// components is not selected. Failed checks end up in the three session strings that
// kest_fill_prerequisites_list splits.
const char* const kSlot = "KEST_PREREQUISITE_MODEL";

// The models built, by session. The slot holds the pointer; this table owns the model, so that
// the release can destroy it while the plug-ins' code is still loaded.
std::map<session_t*, std::unique_ptr<PrerequisitesModel>>& owned_models()
{
    static std::map<session_t*, std::unique_ptr<PrerequisitesModel>> models;
    return models;
}

// One model operation for a built-in action. Plug-in code runs inside it, so whatever it throws
// ends here as a failed action instead of ending the engine.
int run_operation(session_t* session, const char* action, bool (PrerequisitesModel::*operation)())
{
    if (!session) {
        LOG_NULL_PARAM();
        return -1;
    }
    try {
        // The model is built on demand, so an action in a session without registered objects works
        // on an empty model and succeeds. The four operations passed in return true, so a failure
        // here comes from an exception.
        return (PrerequisitesModel::getInstance(session)->*operation)() ? 0 : -1;
    } catch (const std::exception& e) {
        error("%s: %s", action, e.what());
    } catch (...) {
        error("%s: unknown exception", action);
    }
    return -1;
}

} // namespace

// Returns the session's model, building it on first use. The pointer is borrowed and ends with
// prerequisites_model_release().
PrerequisitesModel* PrerequisitesModel::getInstance(session_t* session)
{
    if (auto* model = static_cast<PrerequisitesModel*>(session_get_cdata(session, kSlot)))
        return model;
    auto model = std::make_unique<PrerequisitesModel>(session);
    // If storing fails, the throw destroys the new model through its unique_ptr and the table is
    // left unchanged.
    if (session_add_cdata(session, model.get(), kSlot) != 0)
        throw std::runtime_error("PrerequisitesModel::getInstance: the model cannot be stored in the session");
    // Taken before the move, which leaves `model` empty.
    PrerequisitesModel* stored = model.get();
    owned_models()[session] = std::move(model);
    return stored;
}

// Reads the provider table and the platform once. Both must be in the session before the first
// getInstance() call, as later changes do not reach an existing model.
PrerequisitesModel::PrerequisitesModel(session_t* session) : m_session(session), m_capability_providers(nullptr)
{
    if (!session)
        throw std::invalid_argument(std::string("session is NULL in function ") + "PrerequisitesModel");
    m_capability_providers =
        static_cast<capability_providers_t*>(session_get_cdata(session, "KEST_YUM_CAPABILITY_PROVIDERS"));
    m_platform = env_get_string(session, "KEST_PLATFORM");
}

PrerequisitesModel::~PrerequisitesModel() = default;

// Accepts an object only if one of its hosts equals the platform string exactly; an object with no
// hosts is therefore turned away. False covers both a null object and one that does not apply
// here.
bool PrerequisitesModel::addPrerequisite(std::shared_ptr<Prerequisite> prerequisite)
{
    if (!prerequisite) {
        log_null_arg("PrerequisitesModel::addPrerequisite: prerequisite is null");
        return false;
    }
    const std::vector<std::string>& hosts = prerequisite->getHosts();
    if (std::find(hosts.begin(), hosts.end(), m_platform) == hosts.end()) {
        print_log("PrerequisitesModel::addPrerequisite: Prerequisite <%s> is not applicable for this host: <%s>",
                  prerequisite->getName().c_str(), m_platform.c_str());
        return false;
    }
    m_prerequisites.push_back(std::move(prerequisite));
    return true;
}

bool PrerequisitesModel::assignPrerequisites()
{
    print_log("PrerequisitesModel::assignPrerequisites: started");
    const std::vector<Component*> leaves = m_session->tsd.components();
    // Copies: an object stays alive while its assignment runs.
    for (std::shared_ptr<Prerequisite> prerequisite : m_prerequisites) {
        // Generic objects need no components: getPrerequisites() selects them without looking at
        // any.
        if (prerequisite->isGeneric())
            continue;
        for (Component* leaf : leaves)
            if (isPrerequisiteNeeded(prerequisite, leaf))
                prerequisite->addComponent(leaf);
    }
    return true;
}

// A component needs the object if a search string occurs anywhere in its product code, or if the
// provider table maps that string to this very component. For example, "db" matches the code
// "mydb-client". The loop does not stop at a match, so each matching string is logged.
bool PrerequisitesModel::isPrerequisiteNeeded(std::shared_ptr<Prerequisite> prerequisite, const Component* component)
{
    if (!prerequisite || !component) {
        LOG_NULL_PARAM();
        return false;
    }
    bool needed = false;
    for (const std::string& searcher : prerequisite->getSearchList()) {
        // An empty string is found at position 0 of any text and would match every component.
        if (searcher.empty()) {
            warn("PrerequisitesModel::isPrerequisiteNeeded: searcher is empty");
            continue;
        }
        if (component->m_nonrpm_product_code.find(searcher) != std::string::npos) {
            print_log("PrerequisitesModel::isPrerequisiteNeeded: component %s required prerequsiste: %s",
                      component->m_abbr.c_str(), searcher.c_str());
            needed = true;
        }
        // The session may have no provider table; then the product code alone decides.
        if (m_capability_providers) {
            auto entry = m_capability_providers->find(searcher);
            if (entry != m_capability_providers->end() && entry->second == component) {
                print_log("PrerequisitesModel::isPrerequisiteNeeded: component %s required prerequsiste: %s",
                          entry->second->m_abbr.c_str(), searcher.c_str());
                needed = true;
            }
        }
    }
    return needed;
}

// Selects afresh on each call, so the result follows the conditions and component states of that
// moment. A non-generic object is added once per qualifying component: with two of them it appears
// twice, and callers check it or run its action twice.
std::list<std::shared_ptr<Prerequisite>> PrerequisitesModel::getPrerequisites()
{
    std::list<std::shared_ptr<Prerequisite>> selected;
    for (const std::shared_ptr<Prerequisite>& prerequisite : m_prerequisites) {
        if (!prerequisite)
            throw std::invalid_argument(std::string("prereqSPtr is NULL in function ") + "getPrerequisites");
        const char* name = prerequisite->getName().c_str();
        if (!prerequisite->isEnabled()) {
            print_log("PrerequisitesModel::getPrerequisites: Prerequisite <%s> is disabled", name);
            continue;
        }
        const std::string condition = prerequisite->getCondition();
        // An empty condition sets no limit, and only a result of 0 drops the object.
        if (!condition.empty() && cond_is_true(condition, m_session, true) == 0) {
            print_log("PrerequisitesModel::getPrerequisites: Prerequisite <%s> is disabled due to false condition",
                      name);
            continue;
        }
        if (prerequisite->isGeneric()) {
            print_log("PrerequisitesModel::getPrerequisites: Prerequisite <%s> is generic", name);
            selected.push_back(prerequisite);
            continue;
        }
        // A copy: the look-ups run the product model's code, which must not see the list change.
        const std::vector<std::string> components = prerequisite->getComponents();
        for (const std::string& abbr : components) {
            Component* component = m_session->tsd.getComponentByNameAndVersion(abbr);
            if (!component) {
                warn("PrerequisitesModel::getPrerequisites: Component <%s> not found", abbr.c_str());
                continue;
            }
            // The trigger and the component's state must agree: an object with only the install
            // trigger is not selected for a component that is just being uninstalled.
            if ((prerequisite->isInstallTrigger() && component->installCondition()) ||
                (prerequisite->isUninstallTrigger() && component->uninstallCondition()))
                selected.push_back(prerequisite);
            else
                print_log("PrerequisitesModel::getPrerequisites: prerequisite <%s> skipped because there are no "
                          "selected components found",
                          name);
        }
    }
    return selected;
}

// Reports each selected object whose check fails. Two failed checks of one object append the same
// tokens twice, and the fill later merges them.
bool PrerequisitesModel::calculatePrerequisites()
{
    print_log("PrerequisitesModel::calculatePrerequisites: started");
    for (const std::shared_ptr<Prerequisite>& prerequisite : getPrerequisites()) {
        if (prerequisite->performCheck())
            continue;
        print_log("PrerequisitesModel::calculatePrerequisites: prerequisite %s needs", prerequisite->getName().c_str());
        const std::string significance = prerequisite->getSignificance();
        // Leaves before the first append, so such an issue adds nothing to any of the three
        // strings.
        if (significance == "2")
            continue;
        // The three appends belong together: the fill pairs the strings by position and refuses
        // unequal token counts.
        updatePrerequisitesProperties("SIGNIFICANCE", significance);
        updatePrerequisitesProperties("SHORT_DESC",
                                      prerequisite_issue_token(*prerequisite, prerequisite->getShortDescription()));
        updatePrerequisitesProperties("FULL_DESC",
                                      prerequisite_issue_token(*prerequisite, prerequisite->getFullDescription()));
    }
    return true;
}

// The actions' results are not examined. Failure shows only as an exception, which ends the loop,
// so the remaining objects are not acted on, and run_operation() returns -1.
bool PrerequisitesModel::performPrerequisitesActions()
{
    print_log("PrerequisitesModel::performPrerequisitesActions: started");
    for (const std::shared_ptr<Prerequisite>& prerequisite : getPrerequisites())
        prerequisite->action();
    return true;
}

// Makes its own selection, which can differ from the one used before the installation if
// conditions or component states have changed.
bool PrerequisitesModel::performPostInstallPrerequisitesActions()
{
    print_log("PrerequisitesModel::performPostInstallPrerequisitesActions: started");
    for (const std::shared_ptr<Prerequisite>& prerequisite : getPrerequisites())
        prerequisite->postInstallAction();
    return true;
}

// Puts the separator before every value, even the first: an empty property becomes ";1" and then
// ";1;0". Existing content is kept, so a second calculation adds to the first.
bool PrerequisitesModel::updatePrerequisitesProperties(const std::string& name, const std::string& value)
{
    env_set_string(m_session, name, env_get_string(m_session, name) + ";" + value);
    return true;
}

void prerequisites_model_release(session_t* session)
{
    auto& models = owned_models();
    auto entry = models.find(session);
    if (entry == models.end())
        return;
    // The slot is emptied before the model is destroyed, so no look-up can return a dangling
    // pointer. A later getInstance() builds a new, empty model.
    session_delete_cdata(session, kSlot);
    models.erase(entry);
}

int kest_prerequisites_model_assign(session_t* session)
{
    return run_operation(session, "kest_prerequisites_model_assign", &PrerequisitesModel::assignPrerequisites);
}

int kest_prerequisites_model_calculate(session_t* session)
{
    return run_operation(session, "kest_prerequisites_model_calculate", &PrerequisitesModel::calculatePrerequisites);
}

int kest_prerequisites_model_actions(session_t* session)
{
    return run_operation(session, "kest_prerequisites_model_actions", &PrerequisitesModel::performPrerequisitesActions);
}

int kest_prerequisites_model_post_install_actions(session_t* session)
{
    return run_operation(session, "kest_prerequisites_model_post_install_actions",
                         &PrerequisitesModel::performPostInstallPrerequisitesActions);
}
