// Display names with state marks and versions, the component listing of a list-components run,
// the uninstaller component and the dependency dump for plug-ins.
#include <gtest/gtest.h>

#include <string>

#include "model_fixture.h"

namespace {

// Checks the text made from the product model: names with state marks and versions, the printed
// component list and the logged dependency dump, plus the lookup of the uninstaller. The tests
// build small products by hand and, except for the uninstaller lookup, configure the model before
// calling the functions under test. The name update stores its result in the components, and the
// listing prints it from there, so the listing is checked both before and after an update.
// Standard output is captured for the listing, while the dump is judged by its log lines.
class NamesTest : public ModelFixture {
protected:
    std::string listing()
    {
        testing::internal::CaptureStdout();
        // A non-fatal check is used so that the capture is still closed by the next line when the
        // call fails.
        EXPECT_EQ(kest_list_components(session.get()), 0);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(NamesTest, ProductNamesCarryOneStateMark)
{
    struct Case {
        const char* what;
        std::vector<const char*> installed;
        std::vector<const char*> selected;
        bool download_only;
        const char* name;
    };
    // The installed mark needs both components present, so "a" alone leaves plain "P1". The
    // removal mark appears when something is installed and nothing is selected. In a download-only
    // run the mark is dropped, although the rest of the row equals the first.
    const Case cases[] = {
        {"installed and kept", {"a", "b"}, {"a"}, false, "P1 (currently installed)"},
        {"installed in part and kept", {"a"}, {"a"}, false, "P1"},
        {"installed and left out", {"a"}, {}, false, "P1 (will be removed)"},
        {"new", {}, {"a"}, false, "P1"},
        {"download only", {"a", "b"}, {"a"}, true, "P1"},
    };
    for (const Case& k : cases) {
        product(1, {{"a"}, {"b"}});
        for (const char* abbr : k.installed)
            provide().add(std::string("code-") + abbr);
        // Called once more outside the loop so that it also runs for a row with nothing installed.
        provide();
        tsd().configure();
        preselect(k.selected);
        if (k.download_only)
            set("download_only", "");
        // A second run starts again from the plain name.
        EXPECT_EQ(update_component_and_product_names(session.get()), 0);
        EXPECT_EQ(update_component_and_product_names(session.get()), 0);
        Component* p = tsd().products().front();
        EXPECT_EQ(p->m_name, k.name) << k.what;
        // The plain name must survive both updates, since it is the base the mark is added to;
        // otherwise a second run could give the mark twice.
        EXPECT_EQ(p->m_plain_name, "P1") << k.what;
        EXPECT_EQ(c("a")->m_name, "Name a") << "a leaf keeps its name";
        // Each row builds product 1 again, so the installed packages, the model and the
        // download-only property have to go first.
        installed.clear();
        clear_model({"download_only"});
    }
    EXPECT_EQ(update_component_and_product_names(nullptr), -1);
}

TEST_F(NamesTest, GroupNamesShowTheSelectedVersions)
{
    Component* p = product(1, {{"a"}});
    Component* group = new_leaf("g");
    p->addSubcomponent(group);
    for (const char* abbr : {"g1", "g2", "g3"}) {
        Component* leaf = new_leaf(abbr);
        leaf->m_kind = 0;  // made by a plug-in: only the first one is the group's top component
        group->addSubcomponent(leaf);
    }
    c("g1")->m_version = "1.0";
    // The release is shown by its second dot-separated field, so "3.4" adds "-4" to the version
    // and gives "1.0-4".
    c("g1")->m_rpm_product_release = "3.4";
    c("g2")->m_version = "2.0";
    c("g3")->m_version = "3.0";
    tsd().configure();
    set("KEST_TSD_YUM_SHOW_RELEASE_VERSION", "yes");

    // The group takes its base name from g1 even if only g2 is selected. The version is that of
    // the first selected leaf, and further ones shrink to "and more". Both "+" and "*" give a bold
    // version with a plus sign, and without a selection there are no brackets. As g2 has no
    // release, its version stands alone.
    const struct {
        std::vector<const char*> selected;
        const char* exclusive;
        const char* name;
    } cases[] = {
        {{"g1", "g2"}, "", "Name g1 (1.0-4 and more)"},
        {{"g1", "g3"}, "+", "Name g1 (<b>+1.0-4</b> and more)"},
        {{"g2"}, "*", "Name g1 (<b>+2.0</b>)"},
        {{}, "", "Name g1"},
    };
    for (const auto& k : cases) {
        preselect(k.selected);
        // g3 never gets a mark, so in the second row the bold text comes from g1, the first
        // selected leaf.
        c("g1")->m_exclusive = c("g2")->m_exclusive = k.exclusive;
        EXPECT_EQ(update_component_and_product_names(session.get()), 0);
        EXPECT_EQ(group->m_name, k.name);
    }
    EXPECT_EQ(c("g1")->m_name, "Name g1") << "the top component's own name is left alone";
}

TEST_F(NamesTest, ListingShowsVisibleAvailableComponentsWithVersions)
{
    product(1, {{"a"}, {"b"}, {"hidden"}, {"skipped"}, {"noabbr"}});
    Component* p2 = product(2, {{"x"}});
    Component* added = new_leaf("");
    added->m_kind = 0;  // takes abbreviation and plain name from its product
    added->m_version = "9";
    p2->m_abbr = "p2";
    p2->addSubcomponent(added);
    c("a")->m_version = c("b")->m_version = c("x")->m_version = "2020";
    c("b")->m_rpm_product_release = "1.2.3";
    c("x")->m_rpm_product_release = "7";
    // This component and the next two must not show up in the listing, each for its own reason:
    // invisible, a false condition, and no abbreviation.
    c("hidden")->m_invisible = 1;
    c("skipped")->m_condition = "false";
    c("noabbr")->m_abbr.clear();
    tsd().configure();

    // Before the names are updated there is no name part.
    EXPECT_EQ(listing(), "a, version: 2020\nb, version: 2020\nx, version: 2020\np2, version: 9\n");

    EXPECT_EQ(update_component_and_product_names(session.get()), 0);
    // Releases are printed for exactly "yes"; "Yes" leaves them out. With "yes", b turns "1.2.3"
    // into "-2", x has no dot and shows its whole "7", and a has no release to show.
    const struct {
        const char* show_release;
        const char* text;
    } cases[] = {
        {"yes",
         "a - Name a, version: 2020\nb - Name b, version: 2020-2\nx - Name x, version: 2020-7\n"
         "p2 - P2, version: 9\n"},
        {"Yes",
         "a - Name a, version: 2020\nb - Name b, version: 2020\nx - Name x, version: 2020\np2 - P2, version: 9\n"},
    };
    for (const auto& k : cases) {
        set("KEST_TSD_YUM_SHOW_RELEASE_VERSION", k.show_release);
        EXPECT_EQ(listing(), k.text) << k.show_release;
    }
    EXPECT_EQ(kest_list_components(nullptr), -1);
}

TEST_F(NamesTest, UninstallerIsTheLastComponentOfTheLastProduct)
{
    // An empty model gives null and a log line, not a failure.
    EXPECT_EQ(uninstaller_comp(session.get()), nullptr);
    EXPECT_TRUE(logged("uninstaller_comp: empty product list"));
    product(1, {{"a"}});
    product(2, {{"b"}, {"u"}});
    EXPECT_EQ(uninstaller_comp(session.get()), c("u"));
    // The search does not fall back to product 2 when the last product is empty, although "u" is
    // still there.
    product(3, {});
    EXPECT_EQ(uninstaller_comp(session.get()), nullptr) << "the last product has no component";
    EXPECT_TRUE(logged("uninstaller_comp: empty component list"));
    EXPECT_EQ(uninstaller_comp(nullptr), nullptr);
}

TEST_F(NamesTest, DumpFollowsOnlyRecordsOfTheModel)
{
    // The dependency "1.2" means the second component of product 1, which is b; the dump therefore
    // lists "b : 2" below a.
    product(1, {{"a", "1.2"}, {"b"}});
    tsd().configure();
    // The property can hold only text, so a component is passed as its address in decimal digits.
    auto handle = [](const void* record) { return std::to_string(reinterpret_cast<unsigned long long>(record)); };

    set("KEST_DUMP_COMPONENT", handle(c("a")));
    EXPECT_EQ(kest_dump_components(session.get()), 0);
    EXPECT_TRUE(logged("kest_dump_components: start with "));
    EXPECT_TRUE(logged("a : 1"));
    EXPECT_TRUE(logged(" |-> b : 2")) << "the dependency, listed";

    // A record outside the model, and a text that is no handle, are refused.
    Component stranger(session.get());
    stranger.m_abbr = "stranger";
    // Refused values still return 0; the refusal shows only in the log. "12ab" starts with digits,
    // so the whole text has to be numeric.
    for (const std::string& value : {handle(&stranger), std::string("12ab"), std::string("-1")}) {
        set("KEST_DUMP_COMPONENT", value);
        EXPECT_EQ(kest_dump_components(session.get()), 0);
    }
    EXPECT_FALSE(logged("stranger : "));
    EXPECT_TRUE(logged("is no product or component of the product model"));
    EXPECT_TRUE(logged("kest_dump_components: KEST_DUMP_COMPONENT '12ab' is not a decimal component handle"));

    // The whole model, recursively ("no" counts as set).
    set("KEST_DUMP_COMPONENT", "");
    set("KEST_DUMP_RECURSIVELY", "no");
    // Earlier dumps may have logged the same line, so the test counts first and expects exactly
    // one more.
    const size_t before = occurrences("TSD::dumpComponentsDependencies: start");
    EXPECT_EQ(kest_dump_components(session.get()), 0);
    EXPECT_EQ(occurrences("TSD::dumpComponentsDependencies: start"), before + 1);
}

} // namespace
