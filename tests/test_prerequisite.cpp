// Prerequisite objects: the base class on its own, and objects a native plug-in creates.
#include "prerequisite.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env.h"
#include "env_fixture.h"
#include "plugin.h"
#include "plugin_fixture.h"
#include "session.h"
#include "tsd.h"

namespace {

using Strings = std::vector<std::string>;

// The least concrete object: met when `met` says so.
class Fixed : public Prerequisite {
public:
    using Prerequisite::Prerequisite;
    // performCheck takes its answer from here, so a test steers the outcome by flipping `met`
    // before the call.
    bool check() override { return met; }
    bool action() override { return true; }
    bool met = false;
};

class PrerequisiteTest : public SessionFixture {
protected:
    Fixed make(const std::string& name = "p") { return Fixed(session.get(), name); }
};

TEST_F(PrerequisiteTest, ANewObjectIsGenericEnabledAndUnmet)
{
    Fixed p = make("fresh");
    EXPECT_TRUE(p.isGeneric());
    EXPECT_FALSE(p.getResult());
    EXPECT_TRUE(p.isInstallTrigger());
    EXPECT_TRUE(p.isUninstallTrigger());
    EXPECT_TRUE(p.isEnabled());
    // isEnabled logs its own answer with the object's name, so this search holds only after the
    // call above.
    EXPECT_NE(log_text().find("Prerequisite::isEnabled: <fresh> : <true>"), std::string::npos);
    EXPECT_TRUE(p.postInstallAction());
    EXPECT_TRUE(p.init());
    EXPECT_EQ(p.getShortDescription(), "");
    EXPECT_EQ(p.getCondition(), "");
    EXPECT_EQ(p.getName(), "fresh");
}

TEST_F(PrerequisiteTest, NullSessionIsRefusedWithTheConstructorsName)
{
    try {
        Fixed p(nullptr, "x");
        // Fails the test when the constructor accepts a null session; without it the try block
        // would end quietly and the test would pass.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "session is NULL in function Prerequisite");
    }
}

TEST_F(PrerequisiteTest, CheckResultEnablesAndDisables)
{
    Fixed p = make("checked");
    p.met = true;
    EXPECT_TRUE(p.performCheck());
    EXPECT_TRUE(p.getResult());
    // With no searcher the object is generic, and its enabled state is the opposite of the last
    // check: met gives false here, unmet gives true again below.
    EXPECT_FALSE(p.isEnabled());
    EXPECT_NE(log_text().find("Prerequisite::isEnabled: <checked> : <false>"), std::string::npos);
    p.met = false;
    EXPECT_FALSE(p.performCheck());
    EXPECT_TRUE(p.isEnabled());
}

TEST_F(PrerequisiteTest, ASearchingObjectIsEnabledOnlyOnceAssigned)
{
    Component named(session.get());
    // A component is listed by this abbreviation, so the one left without it cannot be assigned.
    named.m_abbr = "A";
    Component unnamed(session.get());
    Component* a = &named;

    Fixed p = make();
    // One searcher is enough to end the generic state. From here an unmet check no longer enables
    // the object; it also needs a component.
    EXPECT_TRUE(p.addSearcher("libfoo"));
    EXPECT_FALSE(p.isGeneric());
    EXPECT_FALSE(p.isEnabled());

    // Both refusals return false and leave the component list empty, which the isEnabled call
    // after them confirms.
    EXPECT_FALSE(p.addComponent(nullptr));
    EXPECT_FALSE(p.addComponent(&unnamed));
    EXPECT_FALSE(p.isEnabled());

    EXPECT_TRUE(p.addComponent(a));
    EXPECT_TRUE(p.addComponent(a));
    // Assigning the same component twice is accepted both times and not merged, so callers must
    // expect repeats in this list.
    EXPECT_EQ(p.getComponents(), (Strings{"A", "A"}));
    EXPECT_NE(log_text().find("Prerequisite::addComponent: assigned to A"), std::string::npos);
    EXPECT_TRUE(p.isEnabled());
}

TEST_F(PrerequisiteTest, EmptyTextsAreRefusedAndKeepTheOldValue)
{
    Fixed p = make();
    struct Case {
        const char* setter;
        bool (Prerequisite::*set)(const std::string&);
        std::string (Prerequisite::*get)();
    };
    // Member pointers let the three setter and getter pairs share one loop. The setter's name is
    // also part of the log line expected for an empty text.
    const Case cases[] = {
        {"setShortDescription", &Prerequisite::setShortDescription, &Prerequisite::getShortDescription},
        {"setFullDescription", &Prerequisite::setFullDescription, &Prerequisite::getFullDescription},
        {"setCondition", &Prerequisite::setCondition, &Prerequisite::getCondition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setter);
        EXPECT_TRUE((p.*c.set)("token"));
        // The refused call must return false, log its reason and leave "token" in place for the
        // getter.
        EXPECT_FALSE((p.*c.set)(""));
        EXPECT_EQ((p.*c.get)(), "token");
        EXPECT_NE(log_text().find(std::string("Prerequisite::") + c.setter + ": string is empty"), std::string::npos);
    }
}

TEST_F(PrerequisiteTest, ListsIgnoreEmptyTextsAndSettersStoreValues)
{
    Fixed p = make();
    // Unlike the description setters, the list adders return true for an empty text and add
    // nothing, so their result does not tell whether the list grew.
    EXPECT_TRUE(p.addSearcher(""));
    EXPECT_TRUE(p.addHost(""));
    EXPECT_TRUE(p.getSearchList().empty());
    EXPECT_TRUE(p.getHosts().empty());

    p.addHost(Prerequisite::HOSTS.WINDOWS);
    p.addHost(Prerequisite::HOSTS.LINUX);
    p.addHost(Prerequisite::HOSTS.MAC);
    EXPECT_EQ(p.getHosts(), (Strings{"Windows", "Linux", "Mac"}));
    // The host list is the object's own: the model may read and change it in place.
    p.getHosts().pop_back();
    // Three hosts less the popped one make two. With a getter that returned a copy, the size would
    // still be three.
    EXPECT_EQ(p.getHosts().size(), 2u);

    // Negative numbers and the largest 32-bit int are stored without clamping, and the getter
    // returns them as decimal text: -5 comes back as "-5".
    for (int value : {-5, 0, 2, 2147483647}) {
        EXPECT_TRUE(p.setSignificance(value));
        EXPECT_EQ(p.getSignificance(), std::to_string(value));
    }
    EXPECT_TRUE(p.setInstallTrigger(false));
    EXPECT_TRUE(p.setUninstallTrigger(false));
    EXPECT_FALSE(p.isInstallTrigger());
    EXPECT_FALSE(p.isUninstallTrigger());
}

TEST_F(PrerequisiteTest, IssueTokensFallBackWhenTheyCannotStandInAList)
{
    Fixed p = make("odd");
    EXPECT_EQ(prerequisite_issue_token(p, "short_key"), "short_key");
    // Drops earlier lines, so the search at the end can match only what the loop below logged.
    clear_log();
    // The issue lists are separated by semicolons. A token such as "a;b" would count as two
    // entries and put the short texts out of step with the other lists, so the fallback takes its
    // place.
    for (const char* token : {"", "a;b", ";"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(prerequisite_issue_token(p, token), PREREQUISITE_FALLBACK_TOKEN);
    }
    EXPECT_NE(log_text().find("prerequisite <odd> has no usable description token <a;b>"), std::string::npos);
}

// ---- objects made by a plug-in -------------------------------------------------------------------

using Registry = std::vector<std::shared_ptr<Prerequisite>>;

// The plug-in leaves its objects in a vector stored in the session under TEST_PREREQUISITES. The
// fixture reads that vector through registry() and owns its release, which has to come before the
// library is closed.
class PluginPrerequisiteTest : public PluginSessionTest {
protected:
    void SetUp() override
    {
        PluginSessionTest::SetUp();
        env_set_string(&session, "ENGINE_DIR", TEST_PLUGIN_DIR);
    }
    void TearDown() override
    {
        // The objects' code lives in the library: release them before it is unloaded.
        delete static_cast<Registry*>(session_get_cdata(&session, "TEST_PREREQUISITES"));
        // The key goes right after the vector, so the session keeps no pointer to freed memory. A
        // test whose plug-in stored nothing gets here too, as deleting a null pointer does
        // nothing.
        session_delete_cdata(&session, "TEST_PREREQUISITES");
        plugin_close_all(&session);
        PluginSessionTest::TearDown();
    }
    int run(const char* func)
    {
        plugin_t plugin;
        plugin.file = plugin_text("prerequisite_plugin.so");
        plugin.component = plugin_text("");
        plugin.func = plugin_text(func);
        return plugin_run(&session, nullptr, &plugin);
    }
    Registry& registry()
    {
        // Stands in when no vector was stored, so a test sees a size of zero and stops at its
        // assertion instead of following a null pointer.
        static Registry empty;
        auto* r = static_cast<Registry*>(session_get_cdata(&session, "TEST_PREREQUISITES"));
        return r ? *r : empty;
    }
    std::string get(const char* name) { return env_get_string(&session, name); }
};

TEST_F(PluginPrerequisiteTest, ObjectsKeepWhatThePluginGaveThem)
{
    ASSERT_EQ(run("prereq_register"), 0);
    // A fatal check, because the next lines index both entries.
    ASSERT_EQ(registry().size(), 2u);
    Prerequisite& generic = *registry()[0];
    Prerequisite& library = *registry()[1];

    // The constructor ran only the base class's init, never the plug-in's.
    EXPECT_FALSE(env_exists(&session, "PREREQ_INIT"));

    EXPECT_TRUE(generic.isGeneric());
    EXPECT_EQ(generic.getShortDescription(), "generic_short");
    EXPECT_EQ(generic.getFullDescription(), "generic_full");
    EXPECT_EQ(generic.getSignificance(), "-5");
    EXPECT_EQ(generic.getHosts(), (Strings{"Linux"}));

    EXPECT_FALSE(library.isGeneric());
    // It has a searcher and no component, so it stays disabled although no check has passed.
    EXPECT_FALSE(library.isEnabled());
    EXPECT_EQ(library.getSearchList(), (Strings{"libfoo"}));
    EXPECT_EQ(library.getHosts(), (Strings{"Windows", "Mac"}));
    EXPECT_EQ(library.getCondition(), "${IS_ROOT} == yes");
    EXPECT_FALSE(library.isInstallTrigger());
    EXPECT_TRUE(library.isUninstallTrigger());
    // The plug-in's override sits in the full-description slot.
    EXPECT_EQ(library.getFullDescription(), "custom_library_full");
    // Only the full description is overridden; the short one still comes from the value the
    // plug-in set.
    EXPECT_EQ(library.getShortDescription(), "library_short");
}

TEST_F(PluginPrerequisiteTest, TheEngineRunsThePluginsChecksAndActions)
{
    ASSERT_EQ(run("prereq_register"), 0);
    ASSERT_EQ(registry().size(), 2u);
    // Walks a copy of the vector, so a call that changed the registry could not upset the loop.
    // The copied shared pointers end with the loop, well before TearDown closes the library that
    // holds the objects' code.
    for (const auto& object : Registry(registry())) {
        object->action();
        object->postInstallAction();
        object->init();
    }
    // Each call appends the object's name after a semicolon, so the text also proves that the
    // calls followed registry order.
    EXPECT_EQ(get("PREREQ_ACTIONS"), "generic;library");
    EXPECT_EQ(get("PREREQ_POST"), "library"); // the other keeps the base class's default
    EXPECT_EQ(get("PREREQ_INIT"), "generic;library");

    Prerequisite& generic = *registry()[0];
    EXPECT_FALSE(generic.performCheck());
    EXPECT_TRUE(generic.isEnabled());
    // The plug-in's check reads this property: unset it fails, "yes" makes it pass, and the
    // enabled state turns over with it.
    env_set_string(&session, "CHECK_generic", "yes");
    EXPECT_TRUE(generic.performCheck());
    EXPECT_FALSE(generic.isEnabled());
}

TEST_F(PluginPrerequisiteTest, APluginSeesTheNullSessionException)
{
    // The result is 0 because the plug-in catches the exception itself and stores its text in
    // PREREQ_ERROR.
    EXPECT_EQ(run("prereq_null_session"), 0);
    EXPECT_EQ(get("PREREQ_ERROR"), "session is NULL in function Prerequisite");
}

} // namespace
