// Installed states and dependency resolution of a loaded model: what the providers report, the
// numbering and configuration properties, the dependency groups with their reverse map, the
// configuration action, and the pruning plug-ins ask for.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kest.h"
#include "model_fixture.h"

namespace {

class InstalledStatesTest : public ModelFixture {
protected:
    // Groups as "b|x;c" (abbreviations, products by display name).
    static std::string groups(const std::vector<std::vector<Component*>>& deps)
    {
        std::string out;
        for (const auto& group : deps) {
            out += out.empty() ? "" : ";";
            std::string alternatives;
            for (Component* alternative : group)
                alternatives += (alternatives.empty() ? "" : "|") + alternative->m_abbr;
            out += alternatives;
        }
        return out;
    }
    dependency_map_t* reverse_map()
    {
        return static_cast<dependency_map_t*>(session_get_cdata(session.get(), "KEST_DEPENDENCIES"));
    }
};

TEST_F(InstalledStatesTest, DependencyTexts)
{
    product(1, {{"a"}, {"b"}, {"ph"}});
    product(3, {{"x"}, {"y"}});
    product(3, {{"x2"}, {"y2"}});
    c("ph")->m_dependency_id = -1;
    c("y2")->m_dependency_id = 1;  // two components with id 1 under the later product 3
    Component* owner = new_leaf("owner");
    c("P1")->addSubcomponent(owner);

    struct Case {
        const char* text;
        const char* groups;
        const char* logged;
    };
    const Case cases[] = {
        {"1.2;1.1|3.1", "b;a|y2", ""},  // the later product 3, the later component 1 in it
        {"3.2", "", "parseDependencyString: can not find component with id 2 for product with id 3."},
        {"1.2|9.9;;3.1", "b;y2", "parseDependencyString: can not find product with id 9."},
        {"1.7", "", "parseDependencyString: can not find component with id 7 for product with id 1."},
        {"1.2.3", "", "parseDependencyString: incorrect dependency token '1.2.3' from dependency string '1.2.3'"},
        {"12", "", "parseDependencyString: incorrect dependency token '12' from dependency string '12'"},
        {"1..2", "b", ""},
        {" 1. 2x", "b", ""},  // numbers read as atol does
        {"1.-1", "ph", ""},
        {"", "", "parseDependencyString: started with string ''"},
    };
    for (const Case& k : cases) {
        owner->m_depend = k.text;
        clear_log();
        EXPECT_EQ(groups(tsd().parseDependencyString(owner)), k.groups) << k.text;
        if (*k.logged) {
            EXPECT_TRUE(logged(k.logged)) << k.text;
        }
    }
    EXPECT_TRUE(groups(tsd().parseDependencyString(nullptr)).empty());

    // Every resolved alternative knows who depends on it.
    dependency_map_t* reverse = reverse_map();
    ASSERT_NE(reverse, nullptr);
    EXPECT_EQ((*reverse)[c("b")], std::set<Component*>{owner});
    EXPECT_EQ((*reverse)[c("ph")], std::set<Component*>{owner});
    EXPECT_EQ(reverse->count(c("y")), 0u);
}

TEST_F(InstalledStatesTest, InstalledStatesAndSelectionByMode)
{
    struct Case {
        const char* mode;
        const char* selected;  // a and b installed, a and c selected by the media configuration
    };
    const Case cases[] = {
        {"install", "a c"},
        {"modify", "a b"},
        {"uninstall", "a b"},
        {"repair", "a b"},
    };
    for (const Case& k : cases) {
        set("KEST_MODE", k.mode);
        product(1, {{"a"}, {"b"}, {"c"}});
        provide().add("code-a", "/opt/suite");
        installed.add("code-b");
        c("a")->m_install_dir = "/opt/own";
        c("b")->m_install_dir = "/opt/own";
        c("a")->setSelected(true, false);
        c("c")->setSelected(true, false);
        tsd().configure();
        EXPECT_EQ(selected(), k.selected) << k.mode;
        EXPECT_TRUE(c("a")->getInstalled(0) && c("b")->getInstalled(0) && !c("c")->getInstalled(0)) << k.mode;
        EXPECT_TRUE(logged("kest_configure_products_list: component a is installed and selected")) << k.mode;
        EXPECT_TRUE(logged("kest_configure_products_list: install_status=partial")) << k.mode;
        EXPECT_EQ(get("KEST_PACKAGE_ALREADY_INSTALLED"), "") << k.mode;
        EXPECT_EQ(get("LOCK_INSTALL_DIR"), "") << k.mode;  // both live in their own directories
        clear_model({"KEST_MODE"});
        installed.clear();
        clear_log();
    }
}

TEST_F(InstalledStatesTest, InstallStatusProperties)
{
    struct Case {
        const char* mode;
        std::vector<const char*> installed;
        std::vector<const char*> media_selected;
        const char* status;
        std::map<std::string, std::string> properties;
        int listing = 0;  // what the provider's full listing returns
    };
    const Case cases[] = {
        {"install", {"a", "b"}, {"a", "b"}, "full", {{"KEST_PACKAGE_ALREADY_INSTALLED", "yes"}}},
        // Installed but not chosen: partial after the renumbering.
        {"install", {"a", "b"}, {"a"}, "full", {{"KEST_PACKAGE_ALREADY_INSTALLED", ""}}},
        {"modify", {"a", "b"}, {}, "full", {{"KEST_PACKAGE_ALREADY_INSTALLED", ""}}},
        {"install", {"a"}, {"a"}, "partial", {{"KEST_PACKAGE_ALREADY_INSTALLED", ""}}},
        {"uninstall", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", "yes"}, {"LOCK_INSTALL_DIR", ""}}},
        // A modify and a repair of a suite of which nothing is installed have nothing to work on.
        {"modify", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", "yes"}}},
        {"repair", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", "yes"}}},
        {"modify", {"a"}, {}, "partial", {{"KEST_NOTHING_TO_UNINSTALL", ""}}},
        {"install", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", ""}}},
        // A listing that failed found nothing, but the engine did not look: the suite may be there.
        {"repair", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", ""}}, -1},
        {"uninstall", {}, {}, "none", {{"KEST_NOTHING_TO_UNINSTALL", ""}}, -1},
    };
    for (const Case& k : cases) {
        set("KEST_MODE", k.mode);
        product(1, {{"a"}, {"b"}});
        provide();
        for (const char* abbr : k.installed)
            installed.add("code-" + std::string(abbr));
        preselect(k.media_selected);
        installed.listing = k.listing;
        installed.listed = 0;
        clear_log();
        tsd().configure();
        // The configuration lists what is installed itself, whatever the package ran before.
        EXPECT_EQ(installed.listed, 1) << k.mode;
        EXPECT_TRUE(logged(std::string("kest_configure_products_list: install_status=") + k.status)) << k.mode;
        for (const auto& property : k.properties)
            EXPECT_EQ(get(property.first), property.second) << k.mode << " " << property.first;
        clear_model({"KEST_MODE", "KEST_PACKAGE_ALREADY_INSTALLED", "KEST_NOTHING_TO_UNINSTALL", "LOCK_INSTALL_DIR",
                     "KEST_PACKAGE_PARTIAL_INSTALL"});
        installed.clear();
        installed.listing = 0;
    }
}

TEST_F(InstalledStatesTest, MainDirectoryNumbersAndProviderQueries)
{
    product(1, {{"a"}, {"b"}});
    product(7, {{"x"}});
    Component* group = new_leaf("g");
    group->addSubcomponent(new_leaf("g1"));
    c("P7")->addSubcomponent(group);
    c("P1")->m_install_subdir = "suite";
    provide().add("code-a", "/opt/suite");
    installed.add("code-g1", "/opt/elsewhere");
    c("P1")->m_number = 9;
    c("x")->m_number = 5;
    c("b")->m_version = "2.1";
    c("b")->m_rpm_product_release = "7";
    c("b")->m_rpm_product_code = "";  // found by its file and version then
    installed.add("", "");
    installed.m_contents.back()->m_file = "b.rpm";
    installed.m_contents.back()->m_version = "2.1.7";

    tsd().configure();
    EXPECT_TRUE(c("a")->getInstalled(0));
    EXPECT_TRUE(c("b")->getInstalled(0));
    EXPECT_TRUE(c("g1")->getInstalled(0));
    EXPECT_FALSE(c("x")->getInstalled(0));
    // The providers were asked for the product codes of the direct components.
    EXPECT_EQ(installed.registered, (std::vector<std::string>{"code-a", "", "code-x", "code-g"}));
    // The peer directory is the last installed component's; its subdirectory its product's.
    EXPECT_EQ(get("KEST_SELF_PEER_DIR"), "/opt/elsewhere");
    EXPECT_EQ(get("LOCK_INSTALL_DIR"), "yes");
    EXPECT_EQ(get("KEST_PACKAGE_PARTIAL_INSTALL"), "yes");
    EXPECT_EQ(c("P1")->m_number, 1);
    EXPECT_EQ(c("P7")->m_number, 2);
    EXPECT_EQ(c("x")->m_number, 1);
    EXPECT_EQ(c("g")->m_number, 2);

    // Without a location the directory lock is still taken, the peer directory not.
    clear_model({"KEST_SELF_PEER_DIR", "KEST_SELF_PEER_SUBDIR", "LOCK_INSTALL_DIR"});
    installed.clear();
    product(1, {{"a"}});
    c("P1")->m_install_subdir = "suite";
    provide().add("code-a");
    tsd().configure();
    EXPECT_EQ(get("LOCK_INSTALL_DIR"), "yes");
    EXPECT_FALSE(env_exists(session.get(), "KEST_SELF_PEER_DIR"));

    clear_model({"LOCK_INSTALL_DIR"});
    installed.clear();
    product(1, {{"a"}});
    c("P1")->m_install_subdir = "suite";
    provide().add("code-a", "/opt/suite");
    tsd().configure();
    EXPECT_EQ(get("KEST_SELF_PEER_DIR"), "/opt/suite");
    EXPECT_EQ(get("KEST_SELF_PEER_SUBDIR"), "suite");
}

TEST_F(InstalledStatesTest, SharedComponentWithTwoClientsBecomesMandatoryInModifyMode)
{
    set("TEMP_FOLDER", dir.path());  // the installer data directory of an unknown platform
    ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("settings") + "' '" + dir.file("markers") + "'"), 0);
    // The clients are suites an engine without use records installed: installed, their clients not
    // known otherwise, so they all count. Once that suite's removal has begun (its marker gone) no
    // installed suite gives the package those clients: they go, and count for nothing.
    testsupport::write_file(dir.file("settings/older-suite"), "INSTALL_MODE=NONRPM\n");
    for (const bool older_suite : {true, false}) {
        for (const char* mode : {"modify", "install"}) {
            testsupport::write_file(dir.file("markers/older-suite"), "");
            SCOPED_TRACE(std::string(mode) + (older_suite ? ", an older suite installed" : ""));
            set("KEST_MODE", mode);
            product(1, {{"a"}, {"b"}});
            provide().add("code-a");
            installed.add("code-b");
            c("a")->m_shared = "client one";
            c("b")->m_shared = "client one";
            c("a")->addRef();
            c("a")->m_shared = "client two";
            c("a")->addRef();
            c("b")->addRef();
            if (!older_suite)
                unlink(dir.file("markers/older-suite").c_str());
            tsd().configure();
            EXPECT_EQ(c("a")->m_mandatory, older_suite && std::string(mode) == "modify" ? 1 : 0);
            EXPECT_EQ(c("b")->m_mandatory, 0);
            c("a")->release();
            c("a")->m_shared = "client one";
            c("a")->release();
            c("b")->release();
            clear_model({"KEST_MODE"});
            installed.clear();
        }
    }
    EXPECT_TRUE(logged("kest_configure_products_list: component a is turned into mandatory"));
}

TEST_F(InstalledStatesTest, OnlineDownloadSizesAndSizesWithDependencies)
{
    product(1, {{"a", "1.2"}, {"b"}, {"i"}});
    c("a")->m_size = 10;
    c("b")->m_size = 5;
    c("i")->m_invisible = 1;
    preselect({"a", "b"});
    DownloadManager::FileToDownload record;
    record.m_filename = "a.rpm";
    record.m_size = 1234;
    session->download_list.push_back(record);
    set("ONLINE_INSTALLER_MODE", "1");
    tsd().configure();
    EXPECT_EQ(c("a")->m_download_size, 1234);
    EXPECT_EQ(c("b")->m_download_size, 0);
    EXPECT_TRUE(logged("get_component_rpm_size: cannot find RPM file description for file b.rpm"));
    EXPECT_TRUE(logged("get_component_rpm_size: size is 1234 for 'a.rpm'"));
    EXPECT_EQ(c("a")->m_size_with_dependencies, 15);
    EXPECT_EQ(c("b")->m_size_with_dependencies, 5);
    EXPECT_EQ(c("i")->m_size_with_dependencies, 0);  // invisible ones are not summed
}

TEST_F(InstalledStatesTest, ConfigureActionPublishesTheSelection)
{
    // The session's model as start-up leaves it: not yet bound to the session.
    product(1, {{"a"}, {"b"}});
    tsd().m_session = nullptr;
    c("a")->setSelected(true, false);
    EXPECT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(tsd().m_session, session.get());
    EXPECT_EQ(get("PRODUCTS_ABBR_TO_INSTALL"), ";a");
    EXPECT_EQ(get("PRODUCTS_STRID_NOT_TO_INSTALL"), ";${b_name}");
    EXPECT_EQ(kest_configure_products_list(nullptr), -1);
}

// The folder of an installed component of the suite becomes KEST_INSTALL_DIR; once that component
// is gone (the coexistence rules removed the earlier version), a later pass leaves the folder the
// user chose since.
TEST_F(InstalledStatesTest, AFolderFoundInstalledGivesWayOnceItsComponentIsGone)
{
    set("KEST_MODE", "install");
    set("TEMP_FOLDER", dir.path());  // the installer data directory of an unknown platform
    product(1, {{"a"}});
    provide().add("code-a", "/home/u/chosen");
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_INSTALL_DIR"), "/home/u/chosen");

    installed.clear();
    set("KEST_INSTALL_DIR", "/home/u/elsewhere");
    ASSERT_EQ(kest_configure_products_list(session.get()), 0);
    EXPECT_EQ(get("KEST_INSTALL_DIR"), "/home/u/elsewhere");
    EXPECT_FALSE(env_exists(session.get(), "KEST_SELF_PEER_DIR"));
}

TEST_F(InstalledStatesTest, PruningKeepsWhatTheRootsReach)
{
    product(1, {{"a", "1.2"}, {"b"}, {"c"}, {"m"}});
    product(2, {{"x"}, {"y", "1.3"}});
    c("m")->m_mandatory = 1;
    c("m")->m_kind = 2;
    tsd().configure();
    tsd().baselines() = {c("b"), c("x")};

    EXPECT_EQ(tsd().removeUnusedComponents(nullptr), -1);
    EXPECT_EQ(tsd().removeUnusedComponents(c("a")), 0);
    std::string left;
    for (Component* leaf : tsd().components())
        left += leaf->m_abbr;
    EXPECT_EQ(left, "abm");  // product 2 lost its components and went with them
    EXPECT_EQ(tsd().products().size(), 1u);
    EXPECT_EQ(tsd().baselines(), std::vector<Component*>{c("b")});
    EXPECT_EQ(reverse_map()->count(c("b")), 1u);

    // Erasing a record others depend on leaves no pointer behind.
    Component* gone = c("b");
    tsd().eraseComponent(gone);
    EXPECT_EQ(c("a")->m_dependencies.size(), 1u);
    EXPECT_TRUE(c("a")->m_dependencies[0].empty());
    for (const auto& entry : *reverse_map()) {
        EXPECT_NE(entry.first, gone);
        EXPECT_EQ(entry.second.count(gone), 0u);
    }
    EXPECT_TRUE(tsd().baselines().empty());
    EXPECT_EQ(tsd().getComponentsByDependencies(true).size(), 2u);

    // Nothing is filtered: the full ordering reaches every leaf.
    EXPECT_EQ(tsd().filterUnusedComponents(), 0);
    EXPECT_TRUE(c("a")->m_condition.empty());
}

TEST_F(InstalledStatesTest, ErasingARecordAGroupNamesTwiceLeavesNoPointer)
{
    product(1, {{"a", "1.2|1.2"}, {"b"}});
    tsd().configure();
    ASSERT_EQ(c("a")->m_dependencies.size(), 1u);
    ASSERT_EQ(c("a")->m_dependencies[0].size(), 2u);
    tsd().eraseComponent(c("b"));
    EXPECT_TRUE(c("a")->m_dependencies[0].empty());
    EXPECT_EQ(tsd().getComponentsByDependencies(true).size(), 1u);
}

TEST_F(InstalledStatesTest, ErasingARecordAddedTwiceLeavesNoEntry)
{
    Component* p = product(1, {{"a"}, {"b"}});
    p->addSubcomponent(c("b"));
    ASSERT_EQ(p->m_subcomponents.size(), 3u);
    tsd().eraseComponent(c("b"));
    EXPECT_EQ(p->m_subcomponents, std::vector<Component*>{c("a")});
    EXPECT_EQ(tsd().components().size(), 1u);
    // So does a product added twice to the model.
    tsd().addProduct(p);
    tsd().eraseComponent(p);
    EXPECT_TRUE(tsd().products().empty());
}

TEST_F(InstalledStatesTest, ErasingAGroupForgetsItsSubtree)
{
    Component* p = product(1, {{"a", "1.2"}});
    Component* group = new_leaf("g");
    group->m_dependency_id = 2;
    group->m_depend = "1.1";
    Component* inner = new_leaf("g1");
    group->addSubcomponent(inner);
    p->addSubcomponent(group);
    tsd().configure();
    ASSERT_EQ(groups(group->m_dependencies), "a");
    // Plug-in slots that name records of the subtree.
    std::vector<Component*> installers{inner, c("a")};
    std::map<Component*, Component*> baseline_installers{{inner, c("a")}, {c("a"), c("a")}};
    std::map<std::string, Component*> capabilities{{"cap-g1", inner}, {"cap-a", c("a")}};
    session_add_cdata(session.get(), &installers, "KEST_YUM_INSTALLERS");
    session_add_cdata(session.get(), &baseline_installers, "KEST_YUM_BASELINE_INSTALLERS");
    session_add_cdata(session.get(), &capabilities, "KEST_YUM_CAPABILITY_PROVIDERS");

    tsd().eraseComponent(group);
    EXPECT_EQ(groups(c("a")->m_dependencies), "");
    EXPECT_EQ(installers, std::vector<Component*>{c("a")});
    EXPECT_EQ(baseline_installers.size(), 1u);
    EXPECT_EQ(capabilities.count("cap-g1"), 0u);
    EXPECT_EQ(reverse_map()->count(group), 0u);
    // The last component goes and takes its product with it.
    tsd().eraseComponent(c("a"));
    EXPECT_TRUE(tsd().products().empty());
    for (const char* slot : {"KEST_YUM_INSTALLERS", "KEST_YUM_BASELINE_INSTALLERS", "KEST_YUM_CAPABILITY_PROVIDERS"})
        session_delete_cdata(session.get(), slot);  // they point at this test's locals
}

} // namespace
