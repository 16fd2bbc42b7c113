// prerequisites_model: the per-session registry of the prerequisite objects that plug-ins bring.
//
// `PrerequisitesModel::getInstance` gives the session's one model, kept in the data slot
// "KEST_PREREQUISITE_MODEL" and built on first use. Plug-ins register their objects with
// `addPrerequisite`, which keeps only those whose hosts list names the platform (KEST_PLATFORM,
// read once when the model is built). The engine then assigns objects with searchers to the leaf
// components whose package file name contains a searcher (or that the plug-ins' capability map
// "KEST_YUM_CAPABILITY_PROVIDERS", also read once, lists under it), selects the objects that matter
// for what the run installs or removes, runs their checks, reports the failed ones in the issue
// lists, and runs their actions and post-installation actions.
//
// The class is part of the exported plug-in interface: member order and parameter types stay as
// they are.
//
// Ownership: the model holds shared pointers to the objects. An object made by a plug-in carries
// its library's code (its virtual table and the deleter of its shared pointer), so the model must
// be released with `prerequisites_model_release` before the plug-in libraries are unloaded.
//
// Issue tokens: a failed object's short and full descriptions are reported as they stand when
// they can stand in a list; an empty one, or one holding ";", is reported as the fallback token of
// prerequisite.h (with a warning), so the three issue lists stay in step.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

struct session_t;
class Component;
class Prerequisite;

// The capability map plug-ins may store in the slot "KEST_YUM_CAPABILITY_PROVIDERS".
using capability_providers_t = std::map<std::string, Component*>;

class PrerequisitesModel {
public:
    // The session's model: the one in the slot, else a new one stored there. Throws what the
    // constructor throws.
    static PrerequisitesModel* getInstance(session_t* session);

    // Throws std::invalid_argument("session is NULL in function PrerequisitesModel") for a null
    // session.
    explicit PrerequisitesModel(session_t* session);
    ~PrerequisitesModel();
    PrerequisitesModel(const PrerequisitesModel&) = delete;
    PrerequisitesModel& operator=(const PrerequisitesModel&) = delete;

    // Keeps the object when its hosts list holds the platform exactly; false (logged) otherwise,
    // and for a null pointer.
    bool addPrerequisite(std::shared_ptr<Prerequisite> prerequisite);
    // Assigns every object with searchers to the leaves that need it. Always true.
    bool assignPrerequisites();
    // Whether any searcher of the object matches the component's package file name or names the
    // component in the capability map.
    bool isPrerequisiteNeeded(std::shared_ptr<Prerequisite> prerequisite, const Component* component);
    // The enabled objects whose condition holds: generic ones once, the others once for every
    // listed component the run installs (install trigger) or removes (uninstall trigger).
    std::list<std::shared_ptr<Prerequisite>> getPrerequisites();
    // Checks every selected object and reports each failed one (unless its significance text is
    // "2"). Always true.
    bool calculatePrerequisites();
    // `action` / `postInstallAction` of every selected object. Always true.
    bool performPrerequisitesActions();
    bool performPostInstallPrerequisitesActions();
    // Appends ";" and the value to the property. Always true.
    bool updatePrerequisitesProperties(const std::string& name, const std::string& value);

private:
    session_t* m_session;
    std::list<std::shared_ptr<Prerequisite>> m_prerequisites;
    capability_providers_t* m_capability_providers;
    std::string m_platform;
};

// Destroys the session's model, if any, and frees its slot.
void prerequisites_model_release(session_t* session);

// Built-in actions: the session's model and one operation each. 0 when it succeeds; -1 for a null
// session or when an object's code throws (logged).
int kest_prerequisites_model_assign(session_t* session);
int kest_prerequisites_model_calculate(session_t* session);
int kest_prerequisites_model_actions(session_t* session);
int kest_prerequisites_model_post_install_actions(session_t* session);
