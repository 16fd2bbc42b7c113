// The prerequisites model: registration by host, assignment to components, the selection of what a
// run concerns, checks reported in the issue lists, actions, and the built-in actions driving
// objects that a plug-in registered for the sample suite.
#include "prerequisites_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contents.h"
#include "env_fixture.h"
#include "plugin.h"
#include "prerequisite.h"
#include "prerequisites.h"
#include "sample_suite.h"
#include "session.h"
#include "tsd.h"

namespace {

using Strings = std::vector<std::string>;

// An object whose check answers `met` and which counts its calls; `fail` makes the check throw.
class Probe final : public Prerequisite {
public:
    // The object names Linux as its host, matching the platform the fixture sets, so the model
    // accepts it unless a test changes the hosts. The description keys derive from the name, which
    // lets the expected lists be read back to the object.
    Probe(session_t* session, const std::string& name) : Prerequisite(session, name)
    {
        addHost(HOSTS.LINUX);
        setSignificance(1);
        setShortDescription(name + "_short");
        setFullDescription(name + "_full");
    }
    bool check() override
    {
        // The count goes up before the exception, so a check that throws is counted as well.
        ++checks;
        if (fail)
            throw std::runtime_error("probe check failed");
        return met;
    }
    bool action() override
    {
        ++actions;
        return true;
    }
    bool postInstallAction() override
    {
        ++post;
        return true;
    }
    // Texts as a plug-in may override them, bypassing the setters' checks.
    std::string getShortDescription() override { return raw_short ? std::string(raw_short) : Prerequisite::getShortDescription(); }

    bool met = false;
    bool fail = false;
    // Null means the text of the base class. An empty string is an override of its own and yields
    // an empty description.
    const char* raw_short = nullptr;
    int checks = 0;
    int actions = 0;
    int post = 0;
};

class PrerequisitesModelTest : public SessionFixture {
protected:
    // A fatal assertion in the base SetUp returns from that function only, so the failure has to
    // be asked for here before the session is used.
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        session->tsd.m_session = session.get();
        set("KEST_PLATFORM", "Linux");
        set("KEST_MODE", "install");
    }
    void TearDown() override
    {
        // The model is reached through the session, so it is released while the session still
        // exists.
        prerequisites_model_release(session.get());
        SessionFixture::TearDown();
    }

    // The first call builds the model, and the model then keeps what it saw at that moment, such
    // as the platform and the capability map. Tests therefore have to set these before they call
    // this, or release the model first.
    PrerequisitesModel& model() { return *PrerequisitesModel::getInstance(session.get()); }

    // An object without searchers counts as generic: it is not tied to components. One with
    // searchers takes part once components are assigned to it.
    std::shared_ptr<Probe> probe(const std::string& name, std::initializer_list<const char*> searchers = {})
    {
        auto p = std::make_shared<Probe>(session.get(), name);
        for (const char* s : searchers)
            p->addSearcher(s);
        return p;
    }

    static Strings names(const std::list<std::shared_ptr<Prerequisite>>& list)
    {
        Strings out;
        for (const auto& p : list)
            out.push_back(p->getName());
        return out;
    }

    Component* leaf(Component* product, size_t i) { return product->m_subcomponents.at(i); }
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

TEST_F(PrerequisitesModelTest, OneModelPerSessionBuiltForAValidSession)
{
    PrerequisitesModel* first = PrerequisitesModel::getInstance(session.get());
    EXPECT_EQ(PrerequisitesModel::getInstance(session.get()), first);
    EXPECT_EQ(session_get_cdata(session.get(), "KEST_PREREQUISITE_MODEL"), first);
    // The exception is caught by hand because its text is checked too, not just its type.
    try {
        PrerequisitesModel orphan(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "session is NULL in function PrerequisitesModel");
    }
    // Release also removes the session entry, so the next getInstance builds a new model instead
    // of returning a dangling pointer.
    prerequisites_model_release(session.get());
    EXPECT_EQ(session_get_cdata(session.get(), "KEST_PREREQUISITE_MODEL"), nullptr);
    EXPECT_NE(PrerequisitesModel::getInstance(session.get()), nullptr);

    // The four actions share one rule for a null session: they return -1 and let no exception out
    // to the caller.
    for (auto* action : {kest_prerequisites_model_assign, kest_prerequisites_model_calculate,
                         kest_prerequisites_model_actions, kest_prerequisites_model_post_install_actions})
        EXPECT_EQ(action(nullptr), -1);
}

TEST_F(PrerequisitesModelTest, KeepsOnlyObjectsNamingThisHost)
{
    // Host names are compared exactly, so a different case or a trailing blank is a refusal, and
    // so is an empty list. One matching name among several is enough.
    struct Case {
        Strings hosts;
        bool kept;
    };
    const Case cases[] = {
        {{"Windows", "Linux"}, true}, {{}, false}, {{"Mac"}, false}, {{"linux"}, false}, {{"Linux "}, false},
    };
    for (const Case& c : cases) {
        auto p = std::make_shared<Probe>(session.get(), "p");
        // getHosts gives access to the list itself, so this replaces the Linux entry that the
        // constructor added.
        p->getHosts() = c.hosts;
        EXPECT_EQ(model().addPrerequisite(p), c.kept) << testing::PrintToString(c.hosts);
    }
    EXPECT_TRUE(logged("PrerequisitesModel::addPrerequisite: Prerequisite <p> is not applicable for this host: <Linux>"));
    EXPECT_FALSE(model().addPrerequisite(nullptr));

    // The platform is the one the model saw when it was built.
    set("KEST_PLATFORM", "Mac");
    auto mac = probe("mac");
    mac->getHosts() = {"Mac"};
    EXPECT_FALSE(model().addPrerequisite(mac));
    // Just the first case was kept; a refused object leaves nothing in the model.
    EXPECT_EQ(names(model().getPrerequisites()), (Strings{"p"}));
}

TEST_F(PrerequisitesModelTest, AssignsByPackageFileNameAndCapabilityMap)
{
    Component* product = add_product({"a", "b", "c"});
    for (Component* c : product->m_subcomponents)
        c->setSelected(true, false);
    // The two package files give component a a name starting with libfoo and component b one
    // starting with bar, while c has no file and can be reached through the map alone.
    leaf(product, 0)->m_nonrpm_product_code = "libfoo-1.0.rpm";
    leaf(product, 1)->m_nonrpm_product_code = "bar.tgz";
    for (const char* file : {"libfoo-1.0.rpm", "bar.tgz"})
        testsupport::write_file(dir.file(file), "");
    // The map is a local variable and the session stores its address, so the entry has to be
    // deleted before this function returns.
    capability_providers_t providers{{"libfoo", leaf(product, 2)}, {"cap.bar", leaf(product, 1)}};
    ASSERT_EQ(session_add_cdata(session.get(), &providers, "KEST_YUM_CAPABILITY_PROVIDERS"), 0);

    auto foo = probe("foo", {"libfoo"});
    // Both searchers of bar lead to component b, cap.bar through the map and bar through the file
    // name bar.tgz. This is the case that would show a duplicate assignment.
    auto bar = probe("bar", {"cap.bar", "bar"});
    auto none = probe("none", {"nothing"});
    auto generic = probe("generic");
    for (const auto& p : {foo, bar, none, generic})
        ASSERT_TRUE(model().addPrerequisite(p));
    EXPECT_TRUE(model().assignPrerequisites());

    EXPECT_EQ(foo->getComponents(), (Strings{"a", "c"})) << "file name a, map entry c";
    EXPECT_EQ(bar->getComponents(), (Strings{"b"})) << "matched twice, assigned once";
    EXPECT_TRUE(none->getComponents().empty());
    EXPECT_TRUE(generic->getComponents().empty());
    EXPECT_TRUE(logged("PrerequisitesModel::isPrerequisiteNeeded: component c required prerequsiste: libfoo"));
    // foo appears twice for a and c, bar once for b, and generic once without any component. none
    // has a searcher that matched nothing, which is different from having no searcher, so it is
    // left out.
    EXPECT_EQ(names(model().getPrerequisites()), (Strings{"foo", "foo", "bar", "generic"}))
        << "an assigned object once per component to install; one without components is disabled";

    // A map stored after the model was built is not seen; without one, only file names count.
    prerequisites_model_release(session.get());
    // The entry is deleted before model() builds the next model, so that one starts without a map,
    // and libfoo finds a by file name but no longer c.
    session_delete_cdata(session.get(), "KEST_YUM_CAPABILITY_PROVIDERS");
    auto later = probe("later", {"libfoo"});
    ASSERT_TRUE(model().addPrerequisite(later));
    ASSERT_EQ(session_add_cdata(session.get(), &providers, "KEST_YUM_CAPABILITY_PROVIDERS"), 0);
    model().assignPrerequisites();
    EXPECT_EQ(later->getComponents(), (Strings{"a"}));
    session_delete_cdata(session.get(), "KEST_YUM_CAPABILITY_PROVIDERS");
}

TEST_F(PrerequisitesModelTest, SelectsTheObjectsTheRunConcerns)
{
    // a and b to be installed; i installed and selected; u installed and not selected.
    Component* product = add_product({"a", "b", "i", "u"});
    leaf(product, 0)->setSelected(true, false);
    leaf(product, 1)->setSelected(true, false);
    leaf(product, 2)->setInstalled(true);
    leaf(product, 2)->setSelected(true, false);
    leaf(product, 3)->setInstalled(true);

    // The field selected counts appearances, not objects: one object with two components that the
    // run concerns is returned twice.
    struct Case {
        const char* what;
        const char* mode;
        Strings components;
        bool install_trigger;
        bool uninstall_trigger;
        const char* condition;
        int selected; // times the object is selected
    };
    // The install trigger covers components about to be installed and the uninstall trigger those
    // about to be removed. In the modify case u is removed and a is installed, which gives 2.
    // Generic objects ignore the triggers but obey their condition. A condition that cannot be
    // evaluated, like the one with an unclosed bracket, keeps the object in instead of dropping
    // it.
    const Case cases[] = {
        {"two components to install", "install", {"a", "b"}, true, true, nullptr, 2},
        {"installed, not reinstalled", "install", {"i"}, true, true, nullptr, 0},
        {"unknown component", "install", {"ghost", "a"}, true, true, nullptr, 1},
        {"uninstall trigger only, install run", "install", {"a", "b"}, false, true, nullptr, 0},
        {"uninstall trigger only, component removed", "uninstall", {"i", "u", "a"}, false, true, nullptr, 1},
        {"install trigger only, uninstall run", "uninstall", {"i"}, true, false, nullptr, 0},
        {"modify removes the unselected", "modify", {"u", "a"}, true, true, nullptr, 2},
        {"false condition", "install", {"a"}, true, true, "${FLAG} = on", 0},
        {"true condition", "install", {"a"}, true, true, "${FLAG} = off", 1},
        {"generic, false condition", "install", {}, true, true, "${FLAG} = on", 0},
        {"generic, condition in error", "install", {}, true, true, "( ${FLAG} = on", 1},
        {"generic, no triggers", "uninstall", {}, false, false, nullptr, 1},
    };
    set("FLAG", "off");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each case holds the one object under test and none from the cases
        // before.
        prerequisites_model_release(session.get());
        set("KEST_MODE", c.mode);
        // The searcher is given just to cases with components. An object with a searcher and no
        // components would be disabled, and the generic cases could not be tested.
        auto p = probe("p", c.components.empty() ? std::initializer_list<const char*>{}
                                                 : std::initializer_list<const char*>{"searcher"});
        // The components are written straight into the object, so assignPrerequisites is not
        // needed and even a name like ghost, which no component has, can be tried.
        p->getComponents() = c.components;
        p->setInstallTrigger(c.install_trigger);
        p->setUninstallTrigger(c.uninstall_trigger);
        if (c.condition)
            p->setCondition(c.condition);
        ASSERT_TRUE(model().addPrerequisite(p));
        EXPECT_EQ(model().getPrerequisites().size(), static_cast<size_t>(c.selected));
    }
    // The log gathers the lines of all cases, so these are looked for once after the loop.
    EXPECT_TRUE(logged("PrerequisitesModel::getPrerequisites: Component <ghost> not found"));
    EXPECT_TRUE(logged("PrerequisitesModel::getPrerequisites: prerequisite <p> skipped because there are no selected "
                       "components found"));
    EXPECT_TRUE(logged("PrerequisitesModel::getPrerequisites: Prerequisite <p> is disabled due to false condition"));
    EXPECT_TRUE(logged("PrerequisitesModel::getPrerequisites: Prerequisite <p> is generic"));
}

TEST_F(PrerequisitesModelTest, ChecksReportFailuresAndActionsFollowTheSelection)
{
    Component* product = add_product({"a", "b"});
    leaf(product, 0)->setSelected(true, false);
    leaf(product, 1)->setSelected(true, false);

    // With two components to install this object is selected twice, and so it is checked, reported
    // and acted on twice.
    auto twice = probe("twice", {"s"});
    twice->getComponents() = {"a", "b"};
    auto met = probe("met");
    met->met = true;
    auto hidden = probe("hidden");
    // A significance of 2 keeps a failed check out of the three issue lists. It is logged instead,
    // and the action of the object still runs.
    hidden->setSignificance(2);
    auto warning = probe("warning");
    warning->setSignificance(-4);
    auto odd = probe("odd");
    // A semicolon separates the entries of the lists, so this token would count as two and shift
    // the short list against the other two. The fallback token takes its place, as it does for the
    // empty one below.
    odd->raw_short = "x;y";
    auto blank = probe("blank");
    blank->raw_short = "";
    for (const auto& p : {twice, met, hidden, warning, odd, blank})
        ASSERT_TRUE(model().addPrerequisite(p));
    set("SIGNIFICANCE", ";9");
    set("SHORT_DESC", ";earlier");
    set("FULL_DESC", ";earlier_full");

    EXPECT_EQ(kest_prerequisites_model_calculate(session.get()), 0);
    EXPECT_EQ(twice->checks, 2);
    // New issues are appended after the earlier 9: two for twice, one for warning with its
    // negative number unchanged, and one each for odd and blank.
    EXPECT_EQ(get("SIGNIFICANCE"), ";9;1;1;-4;1;1");
    EXPECT_EQ(get("SHORT_DESC"), ";earlier;twice_short;twice_short;warning_short;" +
                                     std::string(PREREQUISITE_FALLBACK_TOKEN) + ";" + PREREQUISITE_FALLBACK_TOKEN);
    EXPECT_EQ(get("FULL_DESC"), ";earlier_full;twice_full;twice_full;warning_full;odd_full;blank_full");
    EXPECT_TRUE(logged("PrerequisitesModel::calculatePrerequisites: prerequisite hidden needs"));
    EXPECT_TRUE(logged("prerequisite <odd> has no usable description token <x;y>"));

    // The issue list keeps one issue per pair of tokens.
    g_critical_sig = 9;
    g_optional_sig = 1;
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    // The earlier issue of significance 9 is the critical one. Of those with 1, the two of twice
    // collapse into one, while odd and blank share the fallback token but differ in the full key
    // and stay apart, which makes 3. The -4 of warning matches neither number.
    EXPECT_EQ(get("C_TOTAL") + "/" + get("O_TOTAL"), "1/3");

    // A met object takes no part in the actions; an unmet one acts once per selection.
    EXPECT_EQ(kest_prerequisites_model_actions(session.get()), 0);
    EXPECT_EQ(kest_prerequisites_model_post_install_actions(session.get()), 0);
    EXPECT_EQ(twice->actions, 2);
    EXPECT_EQ(twice->post, 2);
    EXPECT_EQ(met->actions + met->post, 0);
    EXPECT_EQ(hidden->actions, 1);

    // Objects met on a later check leave the selection.
    twice->met = hidden->met = warning->met = odd->met = blank->met = true;
    model().calculatePrerequisites();
    EXPECT_TRUE(model().getPrerequisites().empty());
    // Both numbers are globals that outlive the session, so they are set back for the tests that
    // follow.
    g_critical_sig = g_optional_sig = 0;
}

TEST_F(PrerequisitesModelTest, AnObjectThatThrowsFailsTheActionNotTheEngine)
{
    auto p = probe("thrower");
    p->fail = true;
    ASSERT_TRUE(model().addPrerequisite(p));
    // The exception ends at the action, which logs its text and returns -1. The model stays
    // usable, as the next call shows.
    EXPECT_EQ(kest_prerequisites_model_calculate(session.get()), -1);
    EXPECT_TRUE(logged("kest_prerequisites_model_calculate: probe check failed"));
    EXPECT_EQ(kest_prerequisites_model_actions(session.get()), 0);
}

// ---- objects a plug-in registers for the sample suite --------------------------------------------

class PluginModelTest : public PrerequisitesModelTest {
protected:
    void SetUp() override
    {
        PrerequisitesModelTest::SetUp();
        if (HasFatalFailure())
            return;
        // With a null buffer getcwd allocates the result by malloc, so it is released with free
        // and not delete. The path is kept because TearDown returns to it.
        std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
        start_dir = cwd ? cwd.get() : "";
        set("ENGINE_DIR", TEST_PLUGIN_DIR);
        ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
    }
    void TearDown() override
    {
        // The objects' code lives in the library: release them before it is unloaded.
        prerequisites_model_release(session.get());
        // Deleting the entry does not free the map, so it is freed here through a cast back to its
        // real type, and the entry goes right after, before anything can follow the stale pointer.
        // An absent map gives a null pointer, for which delete does nothing.
        delete static_cast<capability_providers_t*>(session_get_cdata(session.get(), "KEST_YUM_CAPABILITY_PROVIDERS"));
        session_delete_cdata(session.get(), "KEST_YUM_CAPABILITY_PROVIDERS");
        plugin_close_all(session.get());
        contents_release_providers(session.get());
        // An EXPECT is used because an ASSERT would return at once and skip the base TearDown.
        EXPECT_EQ(chdir(start_dir.c_str()), 0);
        PrerequisitesModelTest::TearDown();
    }

    // Calls one exported function of the test library by name, with no component, and passes on
    // the result of plugin_run.
    int run(const char* func)
    {
        plugin_t plugin;
        plugin.file = plugin_text("prerequisite_plugin.so");
        plugin.component = plugin_text("");
        plugin.func = plugin_text(func);
        return plugin_run(session.get(), nullptr, &plugin);
    }

    std::string start_dir;
};

TEST_F(PluginModelTest, PluginObjectsAreAssignedCheckedReportedAndActedOn)
{
    ASSERT_EQ(run("prereq_model_register"), 0);
    EXPECT_EQ(get("PREREQ_KEPT"), "5") << "the Windows and Mac object is refused";
    EXPECT_TRUE(logged("Prerequisite <windows> is not applicable for this host: <Linux>"));

    EXPECT_EQ(kest_prerequisites_model_assign(session.get()), 0);
    PrerequisitesModel& m = model();
    // Names and components are joined into one string, so that a single comparison covers the
    // selection, its order and the assignment.
    std::string assigned;
    for (const auto& p : m.getPrerequisites())
        assigned += p->getName() + "=" + testing::PrintToString(p->getComponents()) + " ";
    // The profiler is assigned, but the standard edition skips it; "quiet" waits for its condition.
    EXPECT_EQ(assigned, "runtime={ \"studio_runtime\" } helper={ \"tools_cli\" } nodesc={} ");

    set("PREREQ_QUIET", "on");
    set("CHECK_runtime", "yes");
    EXPECT_EQ(kest_prerequisites_model_calculate(session.get()), 0);
    // runtime is met and quiet is logged instead of listed, which leaves helper with 3 and nodesc
    // with 1. nodesc has no description of its own, so both of its tokens are the fallback.
    EXPECT_EQ(get("SIGNIFICANCE"), ";3;1");
    EXPECT_EQ(get("SHORT_DESC"), std::string(";helper_short;") + PREREQUISITE_FALLBACK_TOKEN);
    EXPECT_EQ(get("FULL_DESC"), std::string(";helper_full;") + PREREQUISITE_FALLBACK_TOKEN);
    EXPECT_TRUE(logged("PrerequisitesModel::calculatePrerequisites: prerequisite quiet needs"));

    g_critical_sig = 3;
    g_optional_sig = 1;
    set("helper_short", "The Sample Helper is missing");
    ASSERT_EQ(kest_fill_prerequisites_list(session.get()), 0);
    // helper matches the critical number 3 and nodesc the optional 1. The one critical issue is
    // what makes the dialog flag yes.
    EXPECT_EQ(get("C_TOTAL") + "/" + get("O_TOTAL") + "/" + get("PREREQUISITE_SHOW_CRITICAL_DIALOG"), "1/1/yes");
    g_critical_sig = g_optional_sig = 0;

    // The runtime check succeeded: it leaves the actions, and later checks too.
    EXPECT_EQ(kest_prerequisites_model_actions(session.get()), 0);
    // quiet acts although its failure was not listed: the actions follow the selection, not the
    // issue lists.
    EXPECT_EQ(get("PREREQ_ACTIONS"), "helper;nodesc;quiet");
    EXPECT_EQ(kest_prerequisites_model_post_install_actions(session.get()), 0);
    EXPECT_EQ(get("PREREQ_POST"), "helper");
    set("CHECK_runtime", "no");
    // The log is emptied so that the line about runtime must come from the second calculation.
    // CHECK_runtime now says no, but an object once met is not checked again.
    clear_log();
    EXPECT_EQ(kest_prerequisites_model_calculate(session.get()), 0);
    EXPECT_TRUE(logged("PrerequisitesModel::getPrerequisites: Prerequisite <runtime> is disabled"));

    // In an uninstallation the helper (install trigger only) is left out.
    set("KEST_MODE", "uninstall");
    Component* tools = session->tsd.getComponentByNameAndVersion("tools_cli");
    ASSERT_NE(tools, nullptr);
    // helper is assigned to this component. Marking it installed gives the uninstallation
    // something to remove, so that helper is left out because of its trigger and not because the
    // run has nothing to do with tools_cli.
    tools->setInstalled(true);
    Strings selected;
    for (const auto& p : m.getPrerequisites())
        selected.push_back(p->getName());
    EXPECT_EQ(selected, (Strings{"nodesc", "quiet"}));
}

} // namespace
