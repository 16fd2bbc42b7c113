// A native plug-in for the tests that brings its own prerequisite checks.
//
// "prereq_register" creates two objects and appends them to the vector of shared pointers kept in
// the session's data slot "TEST_PREREQUISITES" (created here, released by the test before the
// library is unloaded). "prereq_null_session" constructs one without a session and publishes the
// exception's text in PREREQ_ERROR.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env.h"
#include "prerequisite.h"
#include "session.h"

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

// Its own full description and post-installation action.
class CustomTexts : public PropertyCheck {
public:
    using PropertyCheck::PropertyCheck;
    std::string getFullDescription() override { return "custom_" + Prerequisite::getFullDescription(); }
    bool postInstallAction() override
    {
        env_cat_string(m_session, "PREREQ_POST", m_name, ";");
        return true;
    }
};

using registry_t = std::vector<std::shared_ptr<Prerequisite>>;

} // namespace

extern "C" int prereq_register(session_t* session)
{
    auto* registry = static_cast<registry_t*>(session_get_cdata(session, "TEST_PREREQUISITES"));
    if (!registry) {
        registry = new registry_t;
        session_add_cdata(session, registry, "TEST_PREREQUISITES");
    }

    auto generic = std::make_shared<PropertyCheck>(session, "generic");
    generic->setShortDescription("generic_short");
    generic->setFullDescription("generic_full");
    generic->setSignificance(-5);
    generic->addHost(Prerequisite::HOSTS.LINUX);
    registry->push_back(generic);

    auto library = std::make_shared<CustomTexts>(session, "library");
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
