// Reindexing of the product model: dyn ids, the initial selection from the media configuration,
// the installed states and the component lists of an earlier run, the dialog and sequence
// properties it publishes, and the empty-list and full-uninstall reports.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model_fixture.h"

namespace {

// Drives the product model through reindexing and checks what it leaves behind: the selection, the
// dyn ids and the session properties. A test builds products, sets properties and installed codes
// around configure(), runs the step under test and compares the result with strings such as "a b
// d". The table tests run all their rows in one session, so each row has to take back its model
// and properties, or the next one would start from them. Two tests skip reindexing and call the
// empty-list and full-uninstall checks directly on the configured model.
class ReindexTest : public ModelFixture {
protected:
    using Properties = std::vector<std::pair<const char*, const char*>>;

    void set_all(const Properties& properties)
    {
        for (const auto& property : properties)
            set(property.first, property.second);
    }
    void remove_all(const Properties& properties)
    {
        for (const auto& property : properties)
            env_remove(session.get(), property.first, true);
    }
    bool has(const char* name) { return env_exists(session.get(), name); }
};

TEST_F(ReindexTest, InitialSelectionFollowsRunKindListsAndInstalledStates)
{
    // The field after lists the selected leaves. In the first row with an earlier record, a and b
    // are named, c was left unselected and d is in neither list, so d counts as new and is taken:
    // "a b d", although the media selects c and not d. With DEFAULTS, c and d are both listed as
    // unselected and the media value parts them: c stays, d goes.
    struct Case {
        const char* what;
        Properties properties;
        std::vector<const char*> installed;
        const char* after;
        const char* without_string_id = "";
    };
    // c is selected in the media configuration, the others are not.
    const Case cases[] = {
        {"first interactive install: everything", {}, {}, "a b c d"},
        {"earlier record: named and new ones, not the unselected",
         {{"COMPONENTS", "a;b"}, {"NOT_SELECTED_COMPONENTS", ";c"}}, {}, "a b d"},
        {"earlier record with DEFAULTS: the media value decides",
         {{"COMPONENTS", ";DEFAULTS;"}, {"NOT_SELECTED_COMPONENTS", ";c;d"}}, {}, "a b c"},
        {"earlier record without components: the media value decides",
         {{"COMPONENTS", ""}, {"NOT_SELECTED_COMPONENTS", ";c;d"}}, {}, "a b c"},
        {"earlier record: installed ones stay", {{"COMPONENTS", "a"}, {"NOT_SELECTED_COMPONENTS", ";b;c;d"}}, {"d"},
         "a d"},
        {"unselected entries are whole: ab is not a",
         {{"COMPONENTS", "b"}, {"NOT_SELECTED_COMPONENTS", ";ab;c"}}, {}, "a b d"},
        {"a leaf without string id counts as left unselected",
         {{"COMPONENTS", "b"}, {"NOT_SELECTED_COMPONENTS", ";c"}}, {}, "a b", "d"},
        {"a leaf without string id keeps its media value when the list holds an empty entry",
         {{"COMPONENTS", ";b"}, {"NOT_SELECTED_COMPONENTS", ";d"}}, {}, "a b c", "c"},
        {"silent ALL: only the installed ones", {{"silent", ""}, {"COMPONENTS", "ALL"}}, {"b"}, "b"},
        {"silent list: the choice comes later", {{"silent", ""}, {"COMPONENTS", "a;c"}}, {}, ""},
        {"modify: exactly the installed ones", {{"KEST_MODE", "modify"}, {"COMPONENTS", "a"}}, {"b", "d"}, "b d"},
        {"uninstall: the installed ones as configured", {{"KEST_MODE", "uninstall"}}, {"b"}, "b"},
    };
    for (const Case& k : cases) {
        product(1, {{"a"}, {"b"}, {"c"}, {"d"}});
        c("c")->m_media_selected = true;
        // Two rows clear a string id. With COMPONENTS "b" the cleared d ends unselected; with
        // ";b", whose leading semicolon makes an empty entry, the cleared c falls back to its
        // media value and ends selected.
        if (*k.without_string_id)
            c(k.without_string_id)->m_string_id.clear();
        for (const char* abbr : k.installed)
            provide().add(std::string("code-") + abbr);
        provide();
        set_all(k.properties);
        tsd().configure();
        EXPECT_EQ(tsd().reindexProductsList(), 0) << k.what;
        EXPECT_EQ(selected(), k.after) << k.what;
        installed.clear();
        remove_all(k.properties);
        clear_model();
    }
}

// The leaves are taken unselected ones first, then selected ones, each run in dependency order:
// a named component pulls in what it needs although that was left unselected before, but a
// component that is still selected is unselected after the named one, and takes it along.
TEST_F(ReindexTest, UnselectedLeavesComeFirstEachRunInDependencyOrder)
{
    // x needs y through "1.2", the second leaf of product 1. With nothing selected, both leaves
    // are in the first run and y comes before x, so x is selected last and brings y back. With y
    // selected, x goes first and pulls y in, then y is unselected as the earlier record says and
    // takes x with it, which leaves nothing.
    const std::pair<std::vector<const char*>, const char*> cases[] = {{{}, "x y"}, {{"y"}, ""}};
    for (const auto& k : cases) {
        product(1, {{"x", "1.2"}, {"y"}});
        tsd().configure();
        set("COMPONENTS", "x");
        set("NOT_SELECTED_COMPONENTS", ";y");
        preselect(k.first);
        EXPECT_EQ(tsd().reindexProductsList(), 0);
        EXPECT_EQ(selected(), k.second) << "selected before: " << k.first.size();
        clear_model();
    }
}

TEST_F(ReindexTest, DynIdsStartFromTheNumbersAndMarkSkippedLeaves)
{
    product(1, {{"a"}, {"b"}, {"c"}});
    product(2, {{"d"}});
    set("PRODUCTS_TO_SKIP", "c");
    tsd().configure();
    for (int run = 0; run < 2; ++run) {
        // Wrong ids are planted before each run, so the values below must come from the numbers
        // and not from what was there. c still holds -3 from the first run, and the second must
        // not turn it back to 3.
        c("a")->m_dyn_id = c("P2")->m_dyn_id = 7;
        EXPECT_EQ(tsd().reindexProductsList(), 0);
        EXPECT_EQ(c("P1")->m_dyn_id, 1);
        EXPECT_EQ(c("P2")->m_dyn_id, 2);
        EXPECT_EQ(c("a")->m_dyn_id, 1);
        EXPECT_EQ(c("b")->m_dyn_id, 2);
        EXPECT_EQ(c("c")->m_dyn_id, -3) << "run " << run;
        EXPECT_EQ(c("d")->m_dyn_id, 1);
    }
    EXPECT_EQ(get("P_INDEX"), "-1") << "two products";
    EXPECT_EQ(get("C_INDEX"), "-1");
    EXPECT_FALSE(has("TSD_TODO"));
}

TEST_F(ReindexTest, ASingleProductOpensAtItsComponents)
{
    struct Case {
        const char* what;
        const char* skip;
        const char* todo;
        const char* after;
    };
    // A silent run leaves components that are not installed unselected; a single one is chosen.
    const Case cases[] = {
        {"two components", "c", "", ""},
        {"one component", "b;c", "finish", "a"},
    };
    for (const Case& k : cases) {
        product(1, {{"a"}, {"b"}, {"c"}});
        set("silent", "");
        set("PRODUCTS_TO_SKIP", k.skip);
        tsd().configure();
        EXPECT_EQ(tsd().reindexProductsList(), 0) << k.what;
        EXPECT_EQ(get("P_INDEX"), "1") << k.what;
        EXPECT_EQ(get("C_INDEX"), "-1") << k.what;
        EXPECT_EQ(get("TSD_TODO"), k.todo) << k.what;
        EXPECT_EQ(get("TSD_HIDE"), *k.todo ? "yes" : "") << k.what;
        EXPECT_EQ(selected(), k.after) << k.what;
        clear_model({"silent", "PRODUCTS_TO_SKIP", "TSD_TODO", "TSD_HIDE"});
    }
}

TEST_F(ReindexTest, SequencePropertiesOfTheResult)
{
    // The last three fields are the expected KEST_PACKAGE_ALREADY_INSTALLED,
    // KEST_NOTHING_TO_INSTALL and TSD_HIDE. Repair and uninstall with everything installed differ
    // only in the second, and mandatory leaves set TSD_HIDE for an install but not for modify.
    struct Case {
        const char* what;
        Properties properties;
        std::vector<const char*> installed;
        bool mandatory;
        const char* already;
        const char* nothing;
        const char* hide;
    };
    // b is invisible: it never counts for "already installed".
    const Case cases[] = {
        {"install, nothing installed", {}, {}, false, "", "", ""},
        {"install, the visible ones installed", {}, {"a", "c"}, false, "yes", "", ""},
        {"repair, all installed: the rule applied to none", {{"KEST_MODE", "repair"}}, {"a", "b", "c"}, false, "yes",
         "yes", ""},
        {"uninstall, all installed", {{"KEST_MODE", "uninstall"}}, {"a", "b", "c"}, false, "yes", "", ""},
        {"install, all mandatory", {}, {}, true, "", "", "yes"},
        {"modify, all mandatory", {{"KEST_MODE", "modify"}}, {"a"}, true, "", "", ""},
    };
    for (const Case& k : cases) {
        product(1, {{"a"}, {"b"}, {"c"}});
        product(2, {{"d"}});
        c("b")->m_invisible = 1;
        for (Component* leaf : tsd().components())
            leaf->m_mandatory = k.mandatory ? 1 : 0;
        for (const char* abbr : k.installed)
            provide().add(std::string("code-") + abbr);
        if (!k.installed.empty())
            provide().add("code-d");
        provide();
        set_all(k.properties);
        set("KEST_PACKAGE_ALREADY_INSTALLED", "stale");
        tsd().configure();
        EXPECT_EQ(tsd().reindexProductsList(), 0) << k.what;
        // The property was preset to "stale", so a row that expects an empty value also proves
        // that reindexing clears an old answer.
        EXPECT_EQ(get("KEST_PACKAGE_ALREADY_INSTALLED"), k.already) << k.what;
        EXPECT_EQ(get("KEST_NOTHING_TO_INSTALL"), k.nothing) << k.what;
        EXPECT_EQ(get("TSD_HIDE"), k.hide) << k.what;
        installed.clear();
        remove_all(k.properties);
        clear_model({"KEST_PACKAGE_ALREADY_INSTALLED", "KEST_NOTHING_TO_INSTALL", "TSD_HIDE"});
    }

    // The lists are published, and an install type drops the download-only marker.
    product(1, {{"a"}, {"b"}});
    set("download_only", "");
    set("INSTALL_TYPE", "install");
    tsd().configure();
    EXPECT_EQ(tsd().reindexProductsList(), 0);
    // Each entry carries its semicolon in front, so the list starts with one.
    EXPECT_EQ(get("PRODUCTS_ABBR_TO_INSTALL"), ";a;b");
    EXPECT_FALSE(has("download_only"));
}

TEST_F(ReindexTest, EmptyComponentListReportsOneCriticalIssue)
{
    product(1, {{"a"}, {"b"}});
    tsd().configure();
    set("prerequisite_critical_significance", "1");

    preselect({"a"});
    EXPECT_EQ(tsd().isComponentListEmpty(), 0);
    EXPECT_FALSE(has("IS_COMPONENT_LIST_EMPTY_INSTALL"));
    EXPECT_EQ(get("IS_COMPONENT_LIST_EMPTY_UNINSTALL"), "yes");
    // Only the uninstall side is empty here, since a is selected. The joint flag needs both sides
    // empty, so no issue is raised.
    EXPECT_FALSE(has("IS_COMPONENT_LIST_EMPTY"));
    EXPECT_EQ(get("SIGNIFICANCE"), "");

    preselect({});
    EXPECT_EQ(tsd().isComponentListEmpty(), 0);
    EXPECT_EQ(get("IS_COMPONENT_LIST_EMPTY_INSTALL"), "yes");
    EXPECT_EQ(get("IS_COMPONENT_LIST_EMPTY_UNINSTALL"), "yes");
    EXPECT_EQ(get("IS_COMPONENT_LIST_EMPTY"), "yes");
    // The single entry takes its value from prerequisite_critical_significance and stands in step
    // with SHORT_DESC and FULL_DESC, which hold one entry each.
    EXPECT_EQ(get("SIGNIFICANCE"), ";1");
    EXPECT_EQ(get("SHORT_DESC"), ";tool_selection_empty_component_list_error");
    EXPECT_EQ(get("FULL_DESC"), ";tool_selection_empty_component_list_error_desc");
    EXPECT_TRUE(logged("kest_is_component_list_empty: finish"));

    // Switched off: nothing is computed, not even the finish line.
    set("IS_COMPONENT_LIST_EMPTY", "no");
    // The finish line is already in the log from the calls above, so its count is compared; a
    // plain search would succeed in any case.
    const size_t finished = occurrences("kest_is_component_list_empty: finish");
    EXPECT_EQ(tsd().isComponentListEmpty(), 0);
    EXPECT_EQ(get("IS_COMPONENT_LIST_EMPTY"), "no");
    EXPECT_EQ(get("SIGNIFICANCE"), ";1");
    EXPECT_EQ(occurrences("kest_is_component_list_empty: finish"), finished);
}

TEST_F(ReindexTest, FullUninstallNeedsEveryProductRemovedWhole)
{
    product(1, {{"a"}});
    product(2, {{"b"}, {"c"}});
    provide().add("code-a");
    installed.add("code-b");
    installed.add("code-c");
    set("KEST_MODE", "uninstall");
    tsd().configure();
    EXPECT_EQ(kest_detect_full_uninstall(session.get()), 0);
    EXPECT_EQ(get("FULL_UNINSTALL"), "yes");

    // Unselecting one of the second product's two leaves is enough to turn "yes" into "no",
    // although the first product is unchanged.
    c("c")->setSelected(false, false);
    EXPECT_EQ(kest_detect_full_uninstall(session.get()), 0);
    EXPECT_EQ(get("FULL_UNINSTALL"), "no");
    EXPECT_EQ(kest_detect_full_uninstall(nullptr), -1);
    installed.clear();
}

} // namespace
