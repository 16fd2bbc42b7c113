// A native plug-in for the tests that brings its own prerequisite checks.
//
// "prereq_register" creates two objects and appends them to the vector of shared pointers kept in
// the session's data slot "TEST_PREREQUISITES" (created here, released by the test before the
// library is unloaded). "prereq_null_session" constructs one without a session and publishes the
// exception's text in PREREQ_ERROR.
//
// "prereq_model_register" registers objects with the session's prerequisites model for the sample
// suite's components, after storing a capability map (in "KEST_YUM_CAPABILITY_PROVIDERS", released
// by the test) that names the command-line tools as the provider of "sample-helper":
//   runtime    searcher "runtime", significance 1;
//   helper     searchers "sample-helper" (through the map) and "tools-cli", significance 3, a
//              post-installation action, not for uninstallations;
//   profiler   searcher "profiler", significance 1;
//   windows    hosts Windows and Mac only, so the model refuses it;
//   nodesc     generic, no descriptions, significance 1;
//   quiet      generic, significance 2, only while PREREQ_QUIET is "on".
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env.h"
#include "prerequisite.h"
#include "prerequisites_model.h"
#include "session.h"
#include "tsd.h"

namespace {

// Met when the property CHECK_<name> is "yes"; its action and post-installation action append the
// name to PREREQ_ACTIONS and PREREQ_POST.
class PropertyCheck : public Prerequisite {
public:
    PropertyCheck(session_t* session, const std::string& name) : Prerequisite(session, name) {}

    bool check() override { return env_get_string(m_session, "CHECK_" + m_name) == "yes"; }
    bool action() override
    {
        env_cat_string(m_session, "PREREQ_ACTIONS", m_name, ";");
        return false;
    }
    bool init() override
    {
        env_cat_string(m_session, "PREREQ_INIT", m_name, ";");
        return true;
    }
};

// A remedy to run after the installation too.
class AfterInstall : public PropertyCheck {
public:
    using PropertyCheck::PropertyCheck;
    bool postInstallAction() override
    {
        env_cat_string(m_session, "PREREQ_POST", m_name, ";");
        return true;
    }
};

// Its own full description, and the post-installation action.
class CustomTexts : public AfterInstall {
public:
    using AfterInstall::AfterInstall;
    std::string getFullDescription() override { return "custom_" + Prerequisite::getFullDescription(); }
};

// Prerequisite has no virtual destructor, so the objects handed out are of final classes: the
// shared pointer made from that type destroys the whole object.
template <class T>
class Final final : public T {
public:
    using T::T;
};

template <class T>
std::shared_ptr<T> make(session_t* session, const char* name, int significance, const char* short_desc,
                        const char* full_desc)
{
    auto object = std::make_shared<Final<T>>(session, name);
    object->setSignificance(significance);
    object->setShortDescription(short_desc);
    object->setFullDescription(full_desc);
    object->addHost(Prerequisite::HOSTS.LINUX);
    return object;
}

using registry_t = std::vector<std::shared_ptr<Prerequisite>>;

} // namespace

extern "C" int prereq_register(session_t* session)
{
    auto* registry = static_cast<registry_t*>(session_get_cdata(session, "TEST_PREREQUISITES"));
    if (!registry) {
        registry = new registry_t;
        session_add_cdata(session, registry, "TEST_PREREQUISITES");
    }

    auto generic = std::make_shared<Final<PropertyCheck>>(session, "generic");
    generic->setShortDescription("generic_short");
    generic->setFullDescription("generic_full");
    generic->setSignificance(-5);
    generic->addHost(Prerequisite::HOSTS.LINUX);
    registry->push_back(generic);

    auto library = std::make_shared<Final<CustomTexts>>(session, "library");
    library->setShortDescription("library_short");
    library->setFullDescription("library_full");
    library->setSignificance(1);
    library->setCondition("${IS_ROOT} == yes");
    library->setInstallTrigger(false);
    library->addSearcher("libfoo");
    library->addHost(Prerequisite::HOSTS.WINDOWS);
    library->addHost(Prerequisite::HOSTS.MAC);
    registry->push_back(library);
    return 0;
}

extern "C" int prereq_null_session(session_t* session)
{
    try {
        PropertyCheck orphan(nullptr, "orphan");
    } catch (const std::invalid_argument& e) {
        env_set_string(session, "PREREQ_ERROR", e.what());
        return 0;
    }
    return 1;
}

extern "C" int prereq_model_register(session_t* session)
{
    auto* providers = new capability_providers_t;
    (*providers)["sample-helper"] = session->tsd.getComponentByNameAndVersion("tools_cli");
    session_add_cdata(session, providers, "KEST_YUM_CAPABILITY_PROVIDERS");

    PrerequisitesModel* model = PrerequisitesModel::getInstance(session);
    int kept = 0;

    auto runtime = make<PropertyCheck>(session, "runtime", 1, "sample_runtime_missing", "sample_runtime_missing_desc");
    runtime->addSearcher("runtime");
    kept += model->addPrerequisite(runtime);

    auto helper = make<AfterInstall>(session, "helper", 3, "helper_short", "helper_full");
    helper->addSearcher("sample-helper");
    helper->addSearcher("tools-cli");
    helper->setUninstallTrigger(false);
    kept += model->addPrerequisite(helper);

    auto profiler = make<PropertyCheck>(session, "profiler", 1, "profiler_short", "profiler_full");
    profiler->addSearcher("profiler");
    kept += model->addPrerequisite(profiler);

    auto windows = std::make_shared<Final<PropertyCheck>>(session, "windows");
    windows->addHost(Prerequisite::HOSTS.WINDOWS);
    windows->addHost(Prerequisite::HOSTS.MAC);
    kept += model->addPrerequisite(windows);

    auto nodesc = std::make_shared<Final<PropertyCheck>>(session, "nodesc");
    nodesc->setSignificance(1);
    nodesc->addHost(Prerequisite::HOSTS.LINUX);
    kept += model->addPrerequisite(nodesc);

    auto quiet = make<PropertyCheck>(session, "quiet", 2, "quiet_short", "quiet_full");
    quiet->setCondition("${PREREQ_QUIET} = on");
    kept += model->addPrerequisite(quiet);

    env_set_string(session, "PREREQ_KEPT", std::to_string(kept));
    return 0;
}
