// Selection rules of the product model: dependencies pulled in and dropped, OR groups, placeholders,
// cycles, conditional, mandatory and invisible components, architecture twins, whole products,
// the chosen-components list and the select-all toggle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model_fixture.h"

namespace {

// Checks the selection rules by building small products, running one operation on them and
// comparing what is selected afterwards. A typical test calls product() to make the components,
// adjusts their fields, runs configure(), sets a starting selection with preselect() and then
// calls the operation. The results are read back through selected(), the noted properties and the
// log. Dependencies are written as product.component: "1.2" means the second component of product
// 1, ';' joins needs that must all be met and '|' joins alternatives. Properties and log lines
// outlast a single operation, so tests that loop or count clear them in between.
class SelectionTest : public ModelFixture {};

TEST_F(SelectionTest, OrGroupSelectsAlternativesByRunKind)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> properties;
        std::vector<const char*> before;
        const char* after;
    };
    // Component a needs b or c. By default both come along, while the "no" setting or a silent run
    // with ALL or DEFAULTS takes just b, the first listed. A download-only run takes both in spite
    // of the "no". With c selected beforehand the group is already met, so b is not added and the
    // result is "a c".
    const Case cases[] = {
        {"every alternative by default", {}, {}, "a b c"},
        {"first alternative with KEST_TURN_ON_ALL_OR_DEPS no", {{"KEST_TURN_ON_ALL_OR_DEPS", "no"}}, {}, "a b"},
        {"download-only runs take all", {{"KEST_TURN_ON_ALL_OR_DEPS", "no"}, {"download_only", ""}}, {}, "a b c"},
        {"silent ALL takes the first", {{"silent", ""}, {"COMPONENTS", "ALL"}}, {}, "a b"},
        {"silent DEFAULTS takes the first", {{"silent", ""}, {"COMPONENTS", "x;DEFAULTS"}}, {}, "a b"},
        {"ALL outside a silent run takes all", {{"COMPONENTS", "ALL"}}, {}, "a b c"},
        {"a satisfied group adds nothing", {}, {"c"}, "a c"},
        {"a skipped alternative is passed over", {{"PRODUCTS_TO_SKIP", "b"}}, {}, "a c"},
    };
    for (const Case& k : cases) {
        // The product is built anew for each case, so a selection made by the case before cannot
        // satisfy the group in this one.
        product(1, {{"a", "1.2|1.3"}, {"b"}, {"c"}});
        tsd().configure();
        for (const auto& property : k.properties)
            set(property.first, property.second);
        preselect(k.before);
        EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0) << k.what;
        EXPECT_EQ(selected(), k.after) << k.what;
        // Any property a case may set has to be named here. One left behind, such as "silent",
        // would change which alternatives the next case takes.
        clear_model({"KEST_TURN_ON_ALL_OR_DEPS", "download_only", "silent", "COMPONENTS", "PRODUCTS_TO_SKIP"});
    }
}

TEST_F(SelectionTest, UnselectingDropsTheDependentsAndNotesThem)
{
    struct Case {
        const char* what;
        bool silent;
        bool quiet;
        const char* dep_info;
        const char* dep_info_ids;
    };
    // The three cases drop the same component and differ only in the note. Either a silent run or
    // a quiet call is enough to leave both note properties empty.
    const Case cases[] = {
        {"interactive", false, false, "Name a\n", "1:1;"},
        {"silent run", true, false, "", ""},
        {"quiet call", false, true, "", ""},
    };
    for (const Case& k : cases) {
        // Component a needs b alone, while c accepts b or d. Unselecting b therefore has to drop a
        // and keep c, as d is still selected.
        product(1, {{"a", "1.2"}, {"b"}, {"c", "1.2|1.4"}, {"d"}});
        tsd().configure();
        if (k.silent)
            set("silent", "");
        preselect({"b", "d"});
        // What they need is there already: selecting changes only the component itself.
        EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0);
        EXPECT_EQ(tsd().selectUnselectComponent(c("c"), 1, false), 0);
        EXPECT_EQ(selected(), "a b c d") << k.what;
        // Still empty because b and d were selected beforehand, so neither call had to switch
        // anything else. This makes sure that the note checked below comes from the unselection
        // alone.
        EXPECT_EQ(get("DEP_INFO"), "") << k.what;

        // c keeps its other alternative and stays.
        EXPECT_EQ(tsd().selectUnselectComponent(c("b"), 0, k.quiet), 0);
        EXPECT_EQ(selected(), "c d") << k.what;
        EXPECT_EQ(get("DEP_INFO"), k.dep_info) << k.what;
        // The ids pair the product with the component: "1:1;" is component 1 of product 1, which
        // is a.
        EXPECT_EQ(get("DEP_INFO_IDS"), k.dep_info_ids) << k.what;
        // The log line is expected in all three cases, so silent and quiet suppress the note for
        // the user but not the trace in the log.
        EXPECT_TRUE(logged("setComponentSelection: failed dependence for b to a")) << k.what;
        // The quiet marker must not be in the environment once the call is over, or it could
        // silence the notes of later calls.
        EXPECT_FALSE(env_exists(session.get(), "KEST_ENV_QUIET"));
        clear_model({"silent", "DEP_INFO", "DEP_INFO_IDS"});
    }
}

TEST_F(SelectionTest, DependentsAreDroppedInTheOrderOfTheirAbbreviations)
{
    // z is made before y; whatever their addresses, y is dropped and noted first.
    product(1, {{"b"}, {"z", "1.1"}, {"y", "1.1"}});
    tsd().configure();
    preselect({"b", "z", "y"});
    EXPECT_EQ(tsd().selectUnselectComponent(c("b"), 0, false), 0);
    EXPECT_EQ(selected(), "");
    EXPECT_EQ(get("DEP_INFO"), "Name y\nName z\n");
    const std::string log = log_text();
    const size_t y = log.find("setComponentSelection: failed dependence for b to y");
    const size_t z = log.find("setComponentSelection: failed dependence for b to z");
    // Both positions are checked before they are compared. npos is the largest size_t, so a
    // missing line for z would otherwise pass as coming after y.
    ASSERT_NE(y, std::string::npos);
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(y, z);
}

TEST_F(SelectionTest, DependencyNotesNameTheDirectComponentOfTheSwitchedOne)
{
    // The switched leaf hangs under a group: the note names the group, or its architecture group.
    Component* p = product(1, {{"a", "1.2"}});
    Component* group = new_leaf("g");
    // The group gets number 2 by hand so that the "1.2" of component a resolves to it. The same
    // number appears in the ids as "1:2;".
    group->m_dependency_id = group->m_number = group->m_dyn_id = 2;
    group->m_arch_group = "Tools";
    group->addSubcomponent(new_leaf("g1"));
    p->addSubcomponent(group);
    tsd().configure();
    EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0);
    // The dependency names the group, but it is the leaf g1 below it that gets selected.
    EXPECT_EQ(selected(), "a g1");
    EXPECT_EQ(get("DEP_INFO"), "Tools\n");
    EXPECT_EQ(get("DEP_INFO_IDS"), "1:2;");

    // Unselecting the group's leaf drops what depends on the group.
    EXPECT_EQ(tsd().selectUnselectComponent(c("g1"), 0, false), 0);
    EXPECT_EQ(selected(), "");
    // The second operation appends to the note of the first: "Tools" was written when g1 was
    // pulled in, "Name a" when a was dropped. The ids grow in step, from "1:2;" to "1:2;1:1;".
    EXPECT_EQ(get("DEP_INFO"), "Tools\nName a\n");
    EXPECT_EQ(get("DEP_INFO_IDS"), "1:2;1:1;");
}

TEST_F(SelectionTest, PlaceholderLeavesTheComponentUnselectedAndIsReportedOnce)
{
    product(1, {{"a", "1.2;1.3"}, {"b"}, {"ph"}});
    c("ph")->m_dependency_id = -5;
    // This replaces the dependency text given above, so that the second need points to ph by its
    // id of -5. It has to be in place before configure() runs.
    c("a")->m_depend = "1.2;1.-5";
    tsd().configure();

    // The second attempt fails in the same way but must not write the pair "Name a -> Name ph"
    // again, which is what the single entry checked after the loop shows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), -1);
        // What was selected on the way stays.
        EXPECT_EQ(selected(), "b");
    }
    EXPECT_EQ(get("KEST_UNRESOLVED_DEP"), "Name a -> Name ph; ");

    // Another component's unresolved dependency is added to the text.
    Component* d = new_leaf("d");
    // Component d is added after configure(), so its dependency is filled in directly as one group
    // whose only alternative is ph.
    d->m_dependencies = {{c("ph")}};
    c("P1")->addSubcomponent(d);
    EXPECT_EQ(tsd().selectUnselectComponent(d, 1, false), -1);
    EXPECT_EQ(get("KEST_UNRESOLVED_DEP"), "Name a -> Name ph; Name d -> Name ph; ");
}

TEST_F(SelectionTest, CyclesEndAndAreReported)
{
    // The three form a ring: a needs b, b needs c and c needs a. Component x stands outside it and
    // must stay unselected throughout.
    product(1, {{"a", "1.2"}, {"b", "1.3"}, {"c", "1.1"}, {"x"}});
    tsd().configure();
    // Clearing the log makes sure that the cycle message comes from the selection and not from
    // configure().
    clear_log();
    EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0);
    EXPECT_EQ(selected(), "a b c");
    EXPECT_TRUE(logged("ProcessDependedComponents::Cycle dependencies near"));

    // Unselecting b drops a, which needs it, and then c, which needs a. The walk has to stop when
    // it comes round to b again.
    EXPECT_EQ(tsd().selectUnselectComponent(c("b"), 0, false), 0);
    EXPECT_EQ(selected(), "");
    preselect({"c"});
    // Starting from c alone, completing the selection goes once round the ring: c brings a, and a
    // brings b.
    EXPECT_EQ(tsd().fixDependencies(), 0);
    EXPECT_EQ(selected(), "a b c");
}

TEST_F(SelectionTest, OneOperationLogsEveryConditionalPassAndSeesFilesOfItsOwnTime)
{
    // Each leaf that fixDependencies runs the rules for gets its own conditional pass, and every
    // pass reports the cycle as a walk of the tree would.
    product(1, {{"a", "1.2"}, {"b", "1.1"}, {"c"}, {"d"}});
    tsd().configure();
    preselect({"a", "b", "c", "d"});
    clear_log();
    EXPECT_EQ(tsd().fixDependencies(), 0);
    // Four selected leaves give four passes. Only a and b form a cycle, yet it is reported in each
    // pass, also in those run for c and d.
    EXPECT_EQ(occurrences("setConditionalComponentsSelection: started"), 4u);
    EXPECT_EQ(occurrences("ProcessDependedComponents::Cycle dependencies near"), 4u);

    // A package file that goes between two operations is missed by the next one.
    preselect({});
    EXPECT_EQ(tsd().selectUnselectComponent(c("c"), 1, false), 0);
    ASSERT_EQ(std::remove(dir.file("d.rpm").c_str()), 0);
    // configure() is not called again after the file is removed, so the refusal shows that the
    // operation itself looks at the disk. An answer kept from the previous operation would let d
    // through.
    EXPECT_EQ(tsd().selectUnselectComponent(c("d"), 1, false), -1);
    EXPECT_EQ(selected(), "c");
}

TEST_F(SelectionTest, ConditionalComponentFollowsItsDependencies)
{
    // Component k needs both b and c. With b alone the conditional pass stops at c and leaves k
    // off, and once c is selected too, k is switched on without being asked for.
    product(1, {{"b"}, {"c"}, {"k", "1.1;1.2"}, {"z"}});
    Component* k = c("k");
    k->m_conditional = true;
    k->m_invisible = 1;
    tsd().configure();

    EXPECT_EQ(tsd().selectUnselectComponent(c("b"), 1, false), 0);
    EXPECT_EQ(selected(), "b");
    EXPECT_TRUE(logged("setConditionalComponentsSelection: stop analyze on component: Name c, required for "
                       "conditional component: Name k"));
    EXPECT_EQ(tsd().selectUnselectComponent(c("c"), 1, false), 0);
    EXPECT_EQ(selected(), "b c k");

    // Without groups a conditional component never switches itself on.
    c("z")->m_conditional = true;
    tsd().setConditionalComponentsSelection();
    EXPECT_EQ(selected(), "b c k");
}

TEST_F(SelectionTest, MandatoryComponentsFollowTheirProduct)
{
    product(1, {{"a"}, {"m"}});
    c("m")->m_mandatory = 1;
    tsd().configure();
    EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0);
    EXPECT_EQ(selected(), "a m");
    // The refusal holds while a, another component of the same product, is still selected.
    // Switching off the whole product does take mandatory components along, as WholeProductToggle
    // shows.
    EXPECT_EQ(tsd().selectUnselectComponent(c("m"), 0, false), -1);
    EXPECT_TRUE(logged("setComponentSelection: component 'Name m' is mandatory. Can not unselect it."));
    EXPECT_EQ(selected(), "a m");
}

TEST_F(SelectionTest, RefusalsChangeNothing)
{
    product(1, {{"a"}, {"s"}});
    c("s")->m_nonrpm_product_code = "missing.rpm";
    tsd().configure();
    preselect({"a"});
    // Selecting what is already selected counts as a refusal and returns -1, not as a success
    // without effect.
    EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), -1);
    EXPECT_EQ(tsd().selectUnselectComponent(c("s"), 1, false), -1);
    EXPECT_EQ(tsd().selectUnselectComponent(nullptr, 1, false), -1);
    EXPECT_TRUE(logged("src/tsd:"));
    EXPECT_EQ(selected(), "a");

    // In these two modes the rule refuses to unselect even an installed component, and the
    // selection must be the same afterwards.
    for (const char* mode : {"uninstall", "repair"}) {
        set("KEST_MODE", mode);
        c("a")->setInstalled(true);
        EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 0, false), -1) << mode;
        EXPECT_EQ(selected(), "a") << mode;
    }
    EXPECT_TRUE(logged("setComponentSelection: function is called in REPAIR or UNINSTALL mode."));
}

TEST_F(SelectionTest, InvisibleComponentsStayOnlyWhileNeeded)
{
    // Both i and j are invisible, but only i is needed, by a. Selecting a leaves the unneeded j
    // alone, and it is the separate cleanup call that removes it.
    product(1, {{"a", "1.2"}, {"i"}, {"j"}});
    c("i")->m_invisible = 1;
    c("j")->m_invisible = 1;
    tsd().configure();
    preselect({"j"});
    EXPECT_EQ(tsd().selectUnselectComponent(c("a"), 1, false), 0);
    EXPECT_EQ(selected(), "a i j");
    EXPECT_EQ(get("DEP_INFO"), "");  // invisible dependencies are not noted

    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "a i");
    EXPECT_TRUE(logged("isComponentRequiredForAnotherComponent: component i is required for a"));
    // The flag is static and so shared by all components. If the cleanup left it on, it would
    // carry over into later operations and tests.
    EXPECT_FALSE(Component::m_enable_caching);

    // This switches a off directly, without the dependency rules, so i is still selected and the
    // next cleanup has to find that nothing needs it any more.
    c("a")->setSelected(false, false);
    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "");
    EXPECT_TRUE(logged("unselectInvisibleNonMandatoryComponent: change i selection to 0"));
}

TEST_F(SelectionTest, InvisibleArchitectureTwinFollowsItsVisibleTwin)
{
    product(1, {{"v"}, {"t"}, {"w"}});
    c("v")->m_arch_group = c("t")->m_arch_group = "Runtime";
    c("t")->m_invisible = 1;
    tsd().configure();

    // One architecture: the invisible twin is simply unselected.
    set("ARCH_32_SELECTED", "1");
    preselect({"t", "w"});
    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "w");

    // Both: it takes the visible twin's state through the rules.
    set("ARCH_64_SELECTED", "1");
    preselect({"v"});
    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "v t");
    EXPECT_TRUE(logged("unselectInvisibleNonMandatoryComponent: change t selection to 1 by arch group"));
    preselect({"t"});
    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "");
}

TEST_F(SelectionTest, VetoedUnselectionEndsThePass)
{
    product(1, {{"i"}});
    c("i")->m_invisible = 1;
    tsd().configure();
    preselect({"i"});
    // The handler answers 1 to an unselection, which vetoes it, and 0 to a selection. The cleanup
    // cannot get rid of i and still has to return instead of trying for ever.
    c("i")->m_selected.on_change.handlers["keep"] =
        function_t<bool>([](const bool&, const bool& now, void*) { return now ? 0 : 1; }, nullptr);
    tsd().unselectInvisibleNonMandatoryComponentsIfNecessary();
    EXPECT_EQ(selected(), "i");
}

TEST_F(SelectionTest, WholeProductToggle)
{
    product(1, {{"a"}, {"b"}, {"c"}, {"m"}});
    c("a")->m_invisible = 1;
    c("m")->m_mandatory = 1;
    tsd().configure();
    Component* p = c("P1");

    // The first visible component and the mandatory ones.
    preselect({});
    // The last argument chooses between the first visible component and all of them. Component a
    // comes first but is invisible, so b is taken, and m is added as mandatory.
    EXPECT_EQ(tsd().setProductToInstallUninstall(p, true, false), 0);
    EXPECT_EQ(selected(), "b m");
    // A visible component already selected: nothing happens.
    preselect({"c"});
    // Not even the mandatory m is added here: a selected visible component makes the call return
    // before it changes anything.
    EXPECT_EQ(tsd().setProductToInstallUninstall(p, true, false), 0);
    EXPECT_EQ(selected(), "c");
    // All visible ones.
    EXPECT_EQ(tsd().setProductToInstallUninstall(p, true, true), 0);
    EXPECT_EQ(selected(), "b c m");
    // Switching the product off clears m as well, although a mandatory component cannot be
    // unselected on its own.
    EXPECT_EQ(tsd().setProductToInstallUninstall(p, false, false), 0);
    EXPECT_EQ(selected(), "");
    EXPECT_EQ(tsd().setProductToInstallUninstall(nullptr, true, true), -1);

    // A product record given to the core rule toggles the product.
    EXPECT_EQ(tsd().selectUnselectComponent(p, 1, false), 0);
    EXPECT_EQ(selected(), "b c m");
}

// A component that its missing package file alone leaves out is named (log and
// KEST_MISSING_PACKAGE_FILES); a run that asks for it (by name, ALL, or as mandatory) is a mistake
// of the package. One left out for another reason too is not named.
TEST_F(SelectionTest, ComponentsLackingTheirPackageFileAreNamedAndMayNotBeAskedFor)
{
    struct Case {
        const char* components; // null: the property is absent
        bool b_mandatory;
        const char* error;      // KEST_PACKAGE_ERROR afterwards, @ for the folder
    };
    // Component b lacks only its file, while c also fails its condition. Asking for "a" is
    // therefore fine, "ALL" and "a;b" are errors because of b, and "c" gives no error. In the last
    // case nothing is asked for, but b is mandatory, which is enough.
    const Case cases[] = {
        {nullptr, false, ""},
        {"a", false, ""},
        {"ALL", false, "COMPONENTS=ALL asks for components whose package file is missing: Name b (@/b.rpm)"},
        {"a;b", false, "COMPONENTS=a;b asks for components whose package file is missing: Name b (@/b.rpm)"},
        {"c", false, ""},
        {nullptr, true, "the component Name b is mandatory, but its package file @/b.rpm is missing"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.components ? k.components : "(absent)");
        product(1, {{"a"}, {"b"}, {"c"}});
        // The files have to go before configure(), which is the step that notices and names the
        // missing ones.
        ASSERT_EQ(unlink(dir.file("b.rpm").c_str()), 0);
        ASSERT_EQ(unlink(dir.file("c.rpm").c_str()), 0);
        c("c")->m_condition = "1 = 2"; // not for this machine anyway
        c("b")->m_mandatory = k.b_mandatory ? 1 : 0;
        clear_log();
        tsd().configure();
        EXPECT_EQ(get("KEST_MISSING_PACKAGE_FILES"), "Name b: " + dir.file("b.rpm"));
        EXPECT_TRUE(logged("WARN : kest_configure_products_list: component Name b (b) is left out: its package file " +
                           dir.file("b.rpm") + " is missing"));
        EXPECT_FALSE(logged("component Name c (c) is left out"));
        if (k.components)
            set("COMPONENTS", k.components);
        // The call returns 0 even where a mistake is expected. The mistake is reported through
        // KEST_PACKAGE_ERROR alone, so a caller has to read that property.
        EXPECT_EQ(tsd().selectChosenProducts(), 0);
        std::string error = k.error;
        // The folder is known only at run time, so the table holds '@' in its place: "@/b.rpm"
        // becomes the path of b.rpm in the test's folder.
        if (error.find('@') != std::string::npos)
            error.replace(error.find('@'), 1, dir.path());
        EXPECT_EQ(get("KEST_PACKAGE_ERROR"), error);
        EXPECT_EQ(c("b")->getSelected(), false);
        clear_model({"COMPONENTS", "KEST_PACKAGE_ERROR", "KEST_MISSING_PACKAGE_FILES"});
    }
}

TEST_F(SelectionTest, InstalledComponentsStayWhenAProductIsToggledInInstallMode)
{
    for (const bool remove_during_install : {false, true}) {
        product(1, {{"a"}, {"b"}});
        // The code makes a count as installed. Switching the product off in install mode then
        // drops only b, unless KEST_REMOVE_DURING_INSTALL is "yes", in which case a goes too.
        provide().add("code-a");
        c("a")->setSelected(true, false);
        tsd().configure();
        if (remove_during_install)
            set("KEST_REMOVE_DURING_INSTALL", "yes");
        preselect({"a", "b"});
        EXPECT_EQ(tsd().setProductToInstallUninstall(c("P1"), false, true), 0);
        EXPECT_EQ(selected(), remove_during_install ? "" : "a") << remove_during_install;
        clear_model({"KEST_REMOVE_DURING_INSTALL"});
        // The list of installed codes is emptied separately, as clear_model() is only given the
        // property here.
        installed.clear();
    }
}

TEST_F(SelectionTest, ChosenComponents)
{
    struct Case {
        const char* components;  // null: the property is absent
        const char* unselect_not_configured;
        std::vector<const char*> before;
        const char* after;
    };
    // An empty COMPONENTS selects everything, like ALL, whereas an absent one changes nothing.
    // Naming d adds it to what is selected, and the mandatory b comes along. With "yes" the
    // earlier c is dropped, and b is in the result again because it is mandatory in the product of
    // d.
    const Case cases[] = {
        {";DEFAULTS;", "", {}, "a b c"},  // media-selected a brings c, mandatory b
        {"", "", {}, "a b c d"},
        {"ALL", "", {}, "a b c d"},
        {"d", "", {}, "b d"},
        {"${d_name}", "", {}, "b d"},     // by string id
        {nullptr, "", {"d"}, "d"},         // nothing listed: nothing changes
        {"d", "", {"b", "c"}, "b c d"},
        {"d", "yes", {"b", "c"}, "b d"},  // a selected mandatory component not named drops its product
    };
    for (const Case& k : cases) {
        product(1, {{"a", "1.3"}, {"b"}, {"c"}, {"d"}});
        c("a")->m_media_selected = true;
        c("b")->m_mandatory = 1;
        tsd().configure();
        preselect(k.before);
        if (k.components)
            set("COMPONENTS", k.components);
        set("UNSELECT_NOT_CFG_PRODUCT", k.unselect_not_configured);
        EXPECT_EQ(tsd().selectChosenProducts(), 0);
        EXPECT_EQ(selected(), k.after) << (k.components ? k.components : "(absent)") << " "
                                       << k.unselect_not_configured;
        clear_model({"COMPONENTS", "UNSELECT_NOT_CFG_PRODUCT"});
    }

    // Large files are left out of a download-only run that ignores them.
    product(1, {{"a"}, {"b"}});
    // ALL would normally take both components. With the two properties set below, b is left out
    // because it is marked as a large file, and only a remains.
    c("b")->m_large_file = true;
    tsd().configure();
    set("COMPONENTS", "ALL");
    set("IGNORE_LARGE_FILES_DOWNLOAD", "yes");
    set("download_only", "");
    EXPECT_EQ(kest_select_chosen_products(session.get()), 0);
    EXPECT_EQ(selected(), "a");
}

TEST_F(SelectionTest, SelectUnselectAllAlternates)
{
    product(1, {{"a", "2.1"}, {"b"}, {"i"}});
    product(2, {{"x"}});
    product(3, {{"h"}});
    c("i")->m_invisible = 1;
    c("h")->m_invisible = 1;
    c("h")->m_mandatory = 1;
    tsd().configure();
    // Component h is selected from the start, so the test can tell that product 3 is left alone
    // both when everything is selected and when everything is unselected.
    preselect({"h"});

    EXPECT_EQ(kest_select_unselect_all(session.get()), 0);
    EXPECT_EQ(selected(), "a b x h");  // the product without a visible component is not touched
    // KEST_TSD_ON changes with each call, "no" after selecting and "yes" after unselecting, in
    // step with the alternation.
    EXPECT_EQ(get("KEST_TSD_ON"), "no");
    EXPECT_EQ(get("P_INDEX"), "-1");
    // Component a needs x from product 2, yet no dependency note is left behind after the whole
    // selection.
    EXPECT_EQ(get("DEP_INFO"), "");

    EXPECT_EQ(kest_select_unselect_all(session.get()), 0);
    EXPECT_EQ(selected(), "h");
    EXPECT_EQ(get("KEST_TSD_ON"), "yes");
    EXPECT_EQ(get("P_INDEX"), "-1");
    EXPECT_EQ(kest_select_unselect_all(nullptr), -1);
}

TEST_F(SelectionTest, AvailableAndAllProductsByMode)
{
    struct Case {
        const char* mode;
        const char* available;  // after selectAllAvailableProducts
        const char* all;        // after setAllProductsToInstallUninstall
    };
    // a is installed, b is not, s is skipped; b and s start selected.
    const Case cases[] = {
        {"install", "b", "b"},
        {"modify", "a s", "a"},
    };
    for (const Case& k : cases) {
        product(1, {{"a"}, {"b"}, {"s"}});
        provide().add("code-a");
        tsd().configure();
        set("KEST_MODE", k.mode);
        c("s")->m_nonrpm_product_code = "missing.rpm";
        preselect({"b", "s"});
        EXPECT_EQ(kest_select_all_available_products(session.get()), 0);
        EXPECT_EQ(selected(), k.available) << k.mode;
        // The first call has changed the selection, so the same start is restored before the
        // second one is tried.
        preselect({"b", "s"});
        tsd().setAllProductsToInstallUninstall();
        // The second function leaves the skipped s selected in both modes, hence the added " s".
        // The first one drops s in install mode and keeps it in modify mode.
        EXPECT_EQ(selected(), std::string(k.all) + " s") << k.mode;
        clear_model({"KEST_MODE"});
        installed.clear();
    }
}

TEST_F(SelectionTest, FixDependenciesCompletesTheSelection)
{
    product(1, {{"a", "1.2"}, {"b"}, {"i", "1.2"}});
    c("i")->m_invisible = 1;
    tsd().configure();
    // Both a and i need b, which is not selected. The rules are run for the visible a, which
    // brings b, while the invisible i is passed over and simply stays selected.
    preselect({"a", "i"});
    EXPECT_EQ(tsd().fixDependencies(), 0);
    EXPECT_EQ(selected(), "a b i");
    EXPECT_TRUE(logged("fixDependencies: enabling component: a"));
    EXPECT_FALSE(logged("fixDependencies: enabling component: i"));

    set("KEST_MODE", "uninstall");
    clear_log();
    // In uninstall mode the call still returns 0 but does no work, so only the missing start
    // message tells the two apart.
    EXPECT_EQ(tsd().fixDependencies(), 0);
    EXPECT_FALSE(logged("fixDependencies: started"));
}

} // namespace
