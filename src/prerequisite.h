// prerequisite: the base class of the prerequisite checks that native plug-ins bring.
//
// A plug-in derives from `Prerequisite`, implements `check` and `action`, fills the object's
// texts, significance, condition, triggers, searchers and hosts, and hands it to the prerequisites
// model inside a std::shared_ptr; the object lives as long as the last shared pointer.
//
// The class is part of the exported plug-in interface: plug-ins are built against this layout, so
// the member order, the order of the virtual functions and the parameter types stay as they are.
// There is no virtual destructor (the layout has no slot for one): an object is destroyed through
// the shared pointer made from its own type, never by `delete` on a `Prerequisite*`.
//
// The short and full descriptions are tokens of the issue lists (property names, never texts).
// `prerequisite_issue_token` gives the token to report for one of them: the token itself, or a
// fixed fallback with a warning when the token could not stand in a list.
#pragma once

#include <string>
#include <vector>

struct session_t;
class Component;

// The host platform names plug-ins pass to `Prerequisite::addHost`.
struct Hosts {
    std::string WINDOWS; // "Windows"
    std::string LINUX;   // "Linux"
    std::string MAC;     // "Mac"
};

class Prerequisite {
public:
    // Throws std::invalid_argument("session is NULL in function Prerequisite") for a null
    // session. Calls this class's own `init`, never a derived one.
    Prerequisite(session_t* session, std::string name);
    ~Prerequisite();

    // Slot 0: the test; true when the prerequisite is met.
    virtual bool check() = 0;
    // Slot 1: the remedy for a prerequisite that is not met; the engine ignores the result.
    virtual bool action() = 0;
    // Slot 2: work after the installation. The default does nothing and returns true.
    virtual bool postInstallAction();
    // Slot 3: further set-up. The default does nothing and returns true.
    virtual bool init();
    // Slots 4 and 5: copies of the description tokens.
    virtual std::string getShortDescription();
    virtual std::string getFullDescription();
    // Slot 6: the significance as decimal text.
    virtual std::string getSignificance();

    // Runs `check`, keeps its answer as the result and returns it.
    bool performCheck();
    // True when the object concerns something (it is assigned to components, or it is generic)
    // and its last check did not succeed. Logged.
    bool isEnabled();
    // True when it has no searchers: it applies to the whole package, not to components.
    bool isGeneric();
    bool isInstallTrigger();
    bool isUninstallTrigger();
    bool getResult();

    // The three text setters refuse an empty text (warning, false, the old value stays).
    bool setShortDescription(const std::string& text);
    bool setFullDescription(const std::string& text);
    bool setCondition(const std::string& text);
    bool setSignificance(const int& value);
    bool setInstallTrigger(const bool& value);
    bool setUninstallTrigger(const bool& value);
    // Append a non-empty text; an empty one is ignored. Always true.
    bool addSearcher(std::string text);
    bool addHost(std::string text);
    // Appends the component's Abbr (duplicates allowed); false for null or an empty Abbr.
    bool addComponent(const Component* component);

    std::vector<std::string> getSearchList();
    std::vector<std::string>& getHosts();
    std::vector<std::string>& getComponents();
    std::string getCondition();
    // The name given at construction, for the engine's log lines.
    const std::string& getName() const;

    // "Windows", "Linux" and "Mac", built before main runs.
    static const Hosts HOSTS;

protected:
    std::string m_name;
    session_t* m_session;
    bool m_result = false;
    std::string m_short_description;
    std::string m_full_description;
    int m_significance = 0;
    std::vector<std::string> m_searchers;
    std::vector<std::string> m_components;
    std::vector<std::string> m_hosts;
    std::string m_condition;
    bool m_install_trigger = true;
    bool m_uninstall_trigger = true;
};

// The token reported in place of a description that is empty or holds ";".
extern const char* const PREREQUISITE_FALLBACK_TOKEN;

// `token` (one of `object`'s descriptions as its virtual getter gave it) when it can stand in an
// issue list; otherwise PREREQUISITE_FALLBACK_TOKEN, with a warning naming the object.
std::string prerequisite_issue_token(Prerequisite& object, const std::string& token);
