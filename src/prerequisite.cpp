// prerequisite: the base class of plug-in prerequisite checks.
#include "prerequisite.h"

#include <stdexcept>
#include <utility>

#include "log.h"
#include "tsd.h"

// Holds the state of one prerequisite check and decides from it whether the check still matters.
// Setters and add methods fill in texts, searchers, hosts and components; performCheck() then runs
// check() and stores its outcome, which isEnabled() weighs against the components and searchers.
// Configuration therefore has to be complete before isEnabled() is asked, and its answer can
// change after each performCheck().
const Hosts Prerequisite::HOSTS{"Windows", "Linux", "Mac"};

const char* const PREREQUISITE_FALLBACK_TOKEN = "prerequisite_object_no_description";

namespace {

// Stores a non-empty text; an empty one is refused with a warning naming the setter.
bool set_text(std::string& member, const std::string& text, const char* setter)
{
    // An empty text leaves the earlier value in place, so a setter cannot be used to clear a
    // field.
    if (text.empty()) {
        log_null_arg(LogLevel::warning, "Prerequisite::%s: string is empty", setter);
        return false;
    }
    member = text;
    return true;
}

} // namespace

Prerequisite::Prerequisite(session_t* session, std::string name) : m_name(std::move(name)), m_session(session)
{
    // Throwing here means no object exists without a session; the destructor does not run, only
    // the members already built are destroyed.
    if (!session)
        throw std::invalid_argument(std::string("session is NULL in function ") + "Prerequisite");
    // The qualified call runs the base version only. An init() of a derived class is not reached
    // from here and has to be called once the object is built.
    Prerequisite::init();
}

Prerequisite::~Prerequisite() = default;

bool Prerequisite::postInstallAction()
{
    return true;
}

bool Prerequisite::init()
{
    return true;
}

std::string Prerequisite::getShortDescription()
{
    return m_short_description;
}

std::string Prerequisite::getFullDescription()
{
    return m_full_description;
}

std::string Prerequisite::getSignificance()
{
    return std::to_string(m_significance);
}

bool Prerequisite::performCheck()
{
    // The outcome is kept because isEnabled() and getResult() read it later without running the
    // check again.
    m_result = check();
    return m_result;
}

bool Prerequisite::isEnabled()
{
    // With one searcher and no component this is false; adding a component makes it true, until
    // performCheck() stores true. Without searchers no component is needed.
    const bool enabled = (!m_components.empty() || isGeneric()) && !m_result;
    print_log("Prerequisite::isEnabled: <%s> : <%s>", m_name.c_str(), enabled ? "true" : "false");
    return enabled;
}

bool Prerequisite::isGeneric()
{
    return m_searchers.empty();
}

bool Prerequisite::isInstallTrigger()
{
    return m_install_trigger;
}

bool Prerequisite::isUninstallTrigger()
{
    return m_uninstall_trigger;
}

bool Prerequisite::getResult()
{
    return m_result;
}

bool Prerequisite::setShortDescription(const std::string& text)
{
    return set_text(m_short_description, text, "setShortDescription");
}

bool Prerequisite::setFullDescription(const std::string& text)
{
    return set_text(m_full_description, text, "setFullDescription");
}

bool Prerequisite::setCondition(const std::string& text)
{
    return set_text(m_condition, text, "setCondition");
}

bool Prerequisite::setSignificance(const int& value)
{
    m_significance = value;
    return true;
}

bool Prerequisite::setInstallTrigger(const bool& value)
{
    m_install_trigger = value;
    return true;
}

bool Prerequisite::setUninstallTrigger(const bool& value)
{
    m_uninstall_trigger = value;
    return true;
}

bool Prerequisite::addSearcher(std::string text)
{
    // An empty text is dropped yet still reported as success; the first stored one ends
    // isGeneric().
    if (!text.empty())
        m_searchers.push_back(std::move(text));
    return true;
}

bool Prerequisite::addHost(std::string text)
{
    if (!text.empty())
        m_hosts.push_back(std::move(text));
    return true;
}

bool Prerequisite::addComponent(const Component* component)
{
    if (!component || component->m_abbr.empty())
        return false;
    print_log("Prerequisite::addComponent: assigned to %s", component->m_abbr.c_str());
    // Only the abbreviation is stored, not the pointer, and duplicates are kept.
    m_components.push_back(component->m_abbr);
    return true;
}

std::vector<std::string> Prerequisite::getSearchList()
{
    return m_searchers;
}

std::vector<std::string>& Prerequisite::getHosts()
{
    return m_hosts;
}

std::vector<std::string>& Prerequisite::getComponents()
{
    // Callers get the live list, so emptying it can switch isEnabled() to false.
    return m_components;
}

std::string Prerequisite::getCondition()
{
    return m_condition;
}

const std::string& Prerequisite::getName() const
{
    return m_name;
}

std::string prerequisite_issue_token(Prerequisite& object, const std::string& token)
{
    // A token holding ";" is refused whole, not cut: "a;b" yields the fallback, as an empty one
    // does.
    if (!token.empty() && token.find(';') == std::string::npos)
        return token;
    warn("prerequisite_issue_token: prerequisite <%s> has no usable description token <%s>; reporting %s",
         object.getName().c_str(), token.c_str(), PREREQUISITE_FALLBACK_TOKEN);
    return PREREQUISITE_FALLBACK_TOKEN;
}
