// Component records: the tree, the observable states and their handlers, the skip tests, the
// selectability, install and uninstall conditions, and the progress verbosity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "env_fixture.h"
#include "session.h"
#include "tsd.h"

namespace {

// Checks Component records by building a small product in a fresh session, changing record fields
// or session properties, and comparing the answers and the log text with what is expected. Leaves
// are reached through the product's m_subcomponents, in the order of the names passed to
// add_product. Tables whose rows change modes or states call TearDown and SetUp for each row, so
// that one row's properties and records cannot reach the next. The caching flag is static and
// shared by the records of successive sessions, which is why teardown switches it off.
class ComponentTest : public SessionFixture {
public:
    // For the set-up functions of the case tables.
    using SessionFixture::session;
    using SessionFixture::set;

protected:
    void TearDown() override
    {
        // The flag outlives the session. If a test ended early with it still on, later tests would
        // get stored skip results instead of computed ones.
        Component::m_enable_caching = false;
        SessionFixture::TearDown();
    }
    // Searches the whole log text, so a match proves that the message was written at some point,
    // not that the latest call wrote it. A check that a text is absent therefore has to come
    // before the step that logs it.
    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

TEST_F(ComponentTest, FreshRecordAndTree)
{
    Component* product = add_product({"a", "b"});
    Component* a = product->m_subcomponents[0];
    Component* b = product->m_subcomponents[1];

    // A record without a parent counts as a top component but has no product: getProduct returns
    // null and logs that instead of failing.
    Component fresh(session.get());
    EXPECT_EQ(fresh.m_kind, 0);
    EXPECT_EQ(fresh.m_saved_selected, -1);
    EXPECT_FALSE(fresh.getSelected() || fresh.getInstalled(0) || fresh.m_force_skipped.value);
    EXPECT_TRUE(fresh.isTopComponent());
    EXPECT_EQ(fresh.getProduct(), nullptr);
    EXPECT_TRUE(logged("getProduct: product for component 0 doesn't exist"));
    EXPECT_EQ(a->getProduct(), product);
    EXPECT_EQ(product->getTopSubcomponent(), a);

    // Second subcomponent of kind 0 is not a top component; of kind 2 it is.
    EXPECT_FALSE(b->isTopComponent());
    b->m_kind = 2;
    EXPECT_TRUE(b->isTopComponent());

    b->m_dyn_id = 7;
    EXPECT_EQ(product->getSubcomponentByDynId(7), b);
    EXPECT_EQ(product->getSubcomponentByDynId(8), nullptr);

    // Allocated on the heap because its deletion is part of the test: destroying a record also
    // destroys the subcomponents in its list.
    Component* other = new Component(session.get());
    other->addSubcomponent(a);  // a is in both lists now; its parent is the last one
    EXPECT_EQ(a->m_parent, other);
    delete other;  // destroys a; the product keeps a stale entry, which it drops on destruction
    // Removes the dangling pointer by position, without touching the destroyed record. It has to
    // go before anything walks the product's list; the one entry left is b.
    product->m_subcomponents.erase(product->m_subcomponents.begin());
    EXPECT_EQ(product->m_subcomponents.size(), 1u);
}

TEST_F(ComponentTest, AliasAndSubdir)
{
    Component* product = add_product({"abc"});
    Component* c = product->m_subcomponents[0];
    struct AliasCase {
        const char* version;
        const char* alias;
    };
    // The alias is the abbreviation, two underscores and the version up to its first dot: 19.1.2
    // gives 19, and 2024, having no dot, is used whole. An empty version still leaves the
    // underscores.
    for (const AliasCase& k : {AliasCase{"19.1.2", "abc__19"}, AliasCase{"", "abc__"}, AliasCase{"2024", "abc__2024"}}) {
        c->m_version = k.version;
        EXPECT_EQ(c->alias(), k.alias);
    }

    struct SubdirCase {
        const char* yum;
        const char* base;
        const char* parent;
        const char* own;
        const char* expected;
    };
    // With the yum property empty, the first non-empty text wins: own, then parent, then base,
    // returned as it stands. With "true" the three are joined, empty parts are left out and
    // surplus slashes go: "opt//x/", "" and "c" give "opt/x/c".
    const SubdirCase cases[] = {
        {"", "opt", "p", "c", "c"},
        {"", "opt", "p", "", "p"},
        {"", "opt//x", "", "", "opt//x"},  // unchanged text
        {"true", "opt", "p", "c", "opt/p/c"},
        {"true", "opt", "", "", "opt"},
        {"true", "opt//x/", "", "c", "opt/x/c"},
    };
    // One product serves all the rows because each row writes all four inputs, so nothing carries
    // over from the row before.
    for (const SubdirCase& k : cases) {
        set("KEST_ALLOW_YUM_SUBDIRS", k.yum);
        set("KEST_INSTALL_SUBDIR", k.base);
        product->m_install_subdir = k.parent;
        c->m_install_subdir = k.own;
        EXPECT_EQ(c->subdir(), k.expected) << k.yum << " " << k.base << " " << k.parent << " " << k.own;
    }
}

TEST_F(ComponentTest, StateChangesPassTheHandlers)
{
    Component* product = add_product({"a"});
    Component* a = product->m_subcomponents[0];
    std::vector<std::string> calls;
    // Builds a handler that notes its tag with the old and new value, so "early01" means a change
    // from false to true. The tag is captured by value because the handler outlives the recorder
    // call; calls is captured by reference and must outlive the handlers' use. Returning 0 reports
    // no objection.
    auto recorder = [&calls](const std::string& tag) {
        return [&calls, tag](const bool& o, const bool& n, void*) {
            calls.push_back(tag + (o ? "1" : "0") + (n ? "1" : "0"));
            return 0;
        };
    };
    a->onSetSelected(recorder("first"), nullptr, "b");
    a->onSetSelected(recorder("second"), nullptr, "b");  // replaces the first under the same name
    // Registered last but expected first: handlers run in the order of their names, "a" before
    // "b", not in the order of registration.
    a->onSetSelected(recorder("early"), nullptr, "a");
    a->setSelected(true, false);
    EXPECT_EQ(calls, (std::vector<std::string>{"early01", "second01"}));

    // A veto keeps the value, runs no after-change handler and still logs the state held.
    calls.clear();
    // Goes into the on_change handlers, which are asked before the value is stored, whereas
    // onSetSelected handlers run afterwards. A non-zero result refuses the change. The veto stays
    // in place, so a is still selected when the product is queried below.
    a->m_selected.on_change.handlers["veto"] = function_t<bool>([](const bool&, const bool&, void*) { return 1; }, nullptr);
    a->setSelected(false, true);
    EXPECT_TRUE(a->getSelected());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged("Component::setSelected: component with name 'leaf a' is selected."));

    // A record with subcomponents is left alone; its state follows its children.
    product->setSelected(false, true);
    EXPECT_TRUE(product->getSelected());

    a->onSetInstalled(recorder("inst"), nullptr, "x");
    a->setInstalled(true);
    a->setInstalled(true);  // no test for an unchanged value
    EXPECT_EQ(calls, (std::vector<std::string>{"inst01", "inst11"}));

    // Force-skip: an unchanged value stops after the log line; the cache is refreshed even while
    // caching is on.
    calls.clear();
    a->onSetForceSkipped(recorder("skip"), nullptr, "x");
    // Switched on before the setter runs, so the isSkipped call below can only answer true if the
    // setter itself renewed the stored result. The flag must also come out of the setter still on.
    Component::m_enable_caching = true;
    a->setForceSkipped(true);
    a->setForceSkipped(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"skip01"}));
    EXPECT_TRUE(a->isSkipped(false));
    EXPECT_TRUE(Component::m_enable_caching);
    Component::m_enable_caching = false;

    // Only skipped children: nothing selected or installed.
    EXPECT_FALSE(product->getSelected());
    // Leaf a was set installed above and is now force-skipped. The product must leave it out of
    // the answer, whichever of the two arguments is passed.
    EXPECT_FALSE(product->getInstalled(0));
    EXPECT_FALSE(product->getInstalled(-1));
    EXPECT_FALSE(product->isTopComponentInstalled(0));
}

TEST_F(ComponentTest, SkipTests)
{
    struct Case {
        const char* what;
        // Receives the test object as well as the leaf, because some rows change session
        // properties or the download list rather than the record.
        std::function<void(ComponentTest&, Component*)> setup;
        bool skipped;
    };
    // Each row starts from an available leaf "ab" and changes only what it names. Rows with two
    // changes show which one wins: download_only overrides the skip list, and an installed leaf is
    // kept although its package is missing. Skip list entries are compared whole, so "abc;xab"
    // does not match "ab".
    const Case cases[] = {
        {"available leaf", [](ComponentTest&, Component*) {}, false},
        {"other platform", [](ComponentTest& t, Component* c) { c->m_platform = "QX32"; t.set("MY_ARCH", "32e"); }, true},
        {"architecture group on MORVA64",
         [](ComponentTest& t, Component* c) { c->m_platform = ""; c->m_arch_group = "g"; t.set("MY_ARCH", "32e"); }, false},
        {"no platform, shared install", [](ComponentTest& t, Component* c) { c->m_platform = ""; t.set("SHARED_INSTALL", ""); }, false},
        {"no platform, download only", [](ComponentTest& t, Component* c) { c->m_platform = ""; t.set("download_only", "1"); }, false},
        {"forced", [](ComponentTest&, Component* c) { c->m_force_skipped.value = true; }, true},
        {"false condition", [](ComponentTest&, Component* c) { c->m_condition = "1 = 2"; }, true},
        {"condition in error", [](ComponentTest&, Component* c) { c->m_condition = "abc == abc"; }, false},
        {"uninstall, not installed", [](ComponentTest& t, Component*) { t.set("KEST_MODE", "uninstall"); }, true},
        {"repair, installed", [](ComponentTest& t, Component* c) { t.set("KEST_MODE", "repair"); c->m_installed.value = true; }, false},
        {"in the skip list", [](ComponentTest& t, Component*) { t.set("PRODUCTS_TO_SKIP", "x;ab"); }, true},
        {"a longer entry of the skip list", [](ComponentTest& t, Component*) { t.set("PRODUCTS_TO_SKIP", "abc;xab"); }, false},
        {"skip list, download only",
         [](ComponentTest& t, Component*) { t.set("PRODUCTS_TO_SKIP", "ab"); t.set("download_only", "1"); }, false},
        {"package missing", [](ComponentTest&, Component* c) { c->m_nonrpm_product_code = "gone.rpm"; }, true},
        {"package missing, installed",
         [](ComponentTest&, Component* c) { c->m_nonrpm_product_code = "gone.rpm"; c->m_installed.value = true; }, false},
        {"package missing, uninstall", [](ComponentTest& t, Component* c) {
             c->m_nonrpm_product_code = "gone.rpm";
             // Needed to isolate the missing package: in uninstall mode a leaf that is not
             // installed is skipped anyway, as an earlier row shows.
             c->m_installed.value = true;
             t.set("KEST_MODE", "uninstall");
         }, false},
        {"package missing, online and listed", [](ComponentTest& t, Component* c) {
             c->m_nonrpm_product_code = "gone.rpm";
             t.set("ONLINE_INSTALLER_MODE", "1");
             // In online mode a package missing on disk is accepted when its file name is in the
             // session's download list. The next row leaves the record out and expects a skip, so
             // the mode alone is not enough.
             DownloadManager::FileToDownload record;
             record.m_filename = "gone.rpm";
             t.session->download_list.push_back(record);
         }, false},
        {"package missing, online, not listed", [](ComponentTest& t, Component* c) {
             c->m_nonrpm_product_code = "gone.rpm";
             t.set("ONLINE_INSTALLER_MODE", "1");
         }, true},
        {"package directory expanded", [](ComponentTest& t, Component* c) {
             // The directory has to be saved in the property before the field is overwritten. The
             // leaf then stays available only if the command text is expanded back to that
             // directory.
             t.set("PKGDIR", c->m_rpm_file_dir);
             c->m_rpm_file_dir = "$(echo '${PKGDIR}')";
         }, false},
        {"externally hosted without description", [](ComponentTest&, Component* c) { c->setProxyURL("http://x/p.xml"); }, true},
        {"no abbreviation", [](ComponentTest& t, Component* c) {
             // An empty abbreviation exempts the record from the skip tests. Three reasons are set
             // up that could otherwise apply: a false condition, a missing package and a skip list
             // consisting of empty entries.
             c->m_abbr = "";
             c->m_condition = "1 = 2";
             c->m_nonrpm_product_code = "gone.rpm";
             t.set("PRODUCTS_TO_SKIP", ";");
         }, false},
        {"excluded product, any case", [](ComponentTest& t, Component*) { t.set("KEST_COMPONENT_FILTER_EXCLUSIVE", "PRODUCT|"); }, true},
        {"included by name", [](ComponentTest& t, Component*) { t.set("KEST_COMPONENT_FILTER_INCLUSIVE", "|leaf ab|"); }, false},
        {"not included", [](ComponentTest& t, Component*) { t.set("KEST_COMPONENT_FILTER_INCLUSIVE", "nowhere"); }, true},
    };
    for (const Case& c : cases) {
        // The test framework has already run SetUp once and will run TearDown once after the body,
        // so each row closes the current session before opening a new one. Record pointers from
        // the previous row are invalid from here on.
        TearDown();
        SetUp();
        Component* product = add_product({"ab"});
        Component* leaf = product->m_subcomponents[0];
        c.setup(*this, leaf);
        EXPECT_EQ(leaf->isSkipped(false), c.skipped) << c.what;
        // The result must also be stored in the record, since that is what isSkipped returns while
        // caching is on.
        EXPECT_EQ(leaf->m_skipped, c.skipped) << c.what;
    }
}

TEST_F(ComponentTest, SkipReasonsOnlyWhenVerbose)
{
    Component* product = add_product({"ab"});
    Component* leaf = product->m_subcomponents[0];
    // Two independent reasons are set so that the verbose call has to report both instead of
    // stopping at the first. The quiet call comes first, while the log holds no reason yet.
    leaf->m_nonrpm_product_code = "gone.rpm";
    leaf->m_condition = "1 = 2";
    EXPECT_TRUE(leaf->isSkipped(false));
    EXPECT_FALSE(logged("is_skipped:"));
    EXPECT_TRUE(leaf->isSkipped(true));
    EXPECT_TRUE(logged("is_skipped: component ab is skipped because the check of condition '1 = 2' returned false"));
    EXPECT_TRUE(logged("is_skipped: component ab is skipped because RPM " + dir.file("gone.rpm") + " is not available"));

    // While caching is on the stored result answers, whatever changed.
    leaf->m_condition.clear();
    leaf->m_nonrpm_product_code = "ab.rpm";
    Component::m_enable_caching = true;
    EXPECT_TRUE(leaf->isSkipped(false));
    Component::m_enable_caching = false;
    EXPECT_FALSE(leaf->isSkipped(false));

    // The inclusive filter skips products too.
    set("KEST_COMPONENT_FILTER_INCLUSIVE", "nowhere");
    EXPECT_TRUE(product->isSkipped(false));
}

TEST_F(ComponentTest, CanBeSelected)
{
    Component* product = add_product({"dep", "alt", "cond"});
    Component* dep = product->m_subcomponents[0];
    Component* alt = product->m_subcomponents[1];
    Component* cond = product->m_subcomponents[2];
    EXPECT_TRUE(dep->canBeSelected());
    dep->setSelected(true, false);
    EXPECT_FALSE(dep->canBeSelected());  // already selected
    EXPECT_FALSE(product->canBeSelected());  // selected through dep
    dep->setSelected(false, false);
    EXPECT_FALSE(product->canBeSelected());  // has subcomponents
    EXPECT_TRUE(logged("has subcomponents. Not applicable"));

    cond->m_conditional = true;
    EXPECT_FALSE(cond->canBeSelected());  // no groups: never
    // The empty first group does not block selection. In the second group one selected member is
    // enough: the answer is false while dep and alt are both unselected, and turns true once alt
    // is selected, although dep is not.
    cond->m_dependencies = {{}, {dep, alt}};
    EXPECT_FALSE(cond->canBeSelected());
    EXPECT_TRUE(logged("stop analyze on component: leaf alt, required for conditional component: leaf cond"));
    alt->setSelected(true, false);
    EXPECT_TRUE(cond->canBeSelected());
    alt->m_dependency_id = -1;  // a placeholder satisfies nothing
    EXPECT_FALSE(cond->canBeSelected());
    // Takes the placeholder mark off again, so that the next refusal can come only from alt's
    // false condition.
    alt->m_dependency_id = 0;
    alt->m_condition = "1 = 2";  // nor does a skipped one
    EXPECT_FALSE(cond->canBeSelected());
    // alt is still skipped here, so the result alone would not tell the reasons apart; the log
    // line shows that cond's own skip was the cause.
    cond->m_condition = "1 = 2";
    EXPECT_FALSE(cond->canBeSelected());
    EXPECT_TRUE(logged("component with name 'leaf cond' is skipped, cannot be selected"));
}

TEST_F(ComponentTest, InstallAndUninstallConditions)
{
    struct Case {
        const char* mode;
        const char* extra;  // a property that exists for the case ("" none)
        bool full;          // FULL_UNINSTALL "yes"
        bool selected;
        bool installed;
        bool install;
        bool uninstall;
    };
    // In install mode a leaf is installed when it is selected and not yet there; download_only
    // drops the second demand. KEST_ROLLBACK turns modify round: selected and not installed
    // normally means install, but under rollback it means uninstall. FULL_UNINSTALL removes an
    // installed leaf whether or not it is selected.
    const Case cases[] = {
        {"install", "", false, true, false, true, false},
        {"install", "", false, true, true, false, false},
        {"install", "download_only", false, true, true, true, false},
        {"install", "KEST_REMOVE_DURING_INSTALL", false, false, true, false, true},
        {"install", "KEST_ROLLBACK", false, true, false, true, true},
        {"install", "KEST_ROLLBACK", false, true, true, false, false},
        {"repair", "", false, true, true, true, false},
        {"repair", "", false, true, false, false, false},
        {"modify", "", false, true, false, true, false},
        {"modify", "", false, false, true, false, true},
        {"modify", "", true, true, true, false, true},
        {"modify", "", false, true, true, false, false},
        {"modify", "KEST_ROLLBACK", false, false, true, true, false},
        {"modify", "KEST_ROLLBACK", false, true, false, false, true},
        {"uninstall", "", false, true, true, false, true},
        {"uninstall", "", true, false, true, false, true},
        {"uninstall", "", false, false, true, false, false},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        set("KEST_MODE", c.mode);
        if (*c.extra)
            set(c.extra, "1");
        if (c.full)
            set("FULL_UNINSTALL", "yes");
        Component* leaf = add_product({"a"})->m_subcomponents[0];
        leaf->setSelected(c.selected, false);
        leaf->setInstalled(c.installed);
        std::string what = std::string(c.mode) + " " + c.extra + (c.full ? " full" : "") + " S=" +
                           (c.selected ? "1" : "0") + " I=" + (c.installed ? "1" : "0");
        EXPECT_EQ(leaf->installCondition(), c.install) << what;
        EXPECT_EQ(leaf->uninstallCondition(), c.uninstall) << what;
    }
    EXPECT_TRUE(logged("Component::uninstallCondition: leaf a ("));

    // A skipped component is never installed, but its uninstall condition does not look at skipping.
    TearDown();
    SetUp();
    set("KEST_MODE", "modify");
    Component* leaf = add_product({"a"})->m_subcomponents[0];
    // Installed but not selected, the state that the modify rows above expect to be removed.
    // Force-skipping it must leave that uninstall answer unchanged.
    leaf->setInstalled(true);
    leaf->setForceSkipped(true);
    EXPECT_FALSE(leaf->installCondition());
    EXPECT_TRUE(leaf->uninstallCondition());
}

TEST_F(ComponentTest, FullInstallOrUninstall)
{
    struct Case {
        const char* mode;
        bool full;
        std::vector<std::pair<bool, bool>> leaves;  // selected, installed
        // A bit mask: 1 for a full install, 2 for a full uninstall, 0 for neither. The loop checks
        // the two bits again through isFullInstall and isFullUninstall.
        int expected;
    };
    // Leaves with nothing to do need not spoil the result: in the first row b is already installed
    // and the install is still full. In the first modify row a goes in while b, the only installed
    // leaf, goes out, and the answer is 2.
    const Case cases[] = {
        {"install", false, {{true, false}, {true, true}}, 1},
        {"install", false, {{true, false}, {false, false}}, 0},
        {"repair", false, {{true, true}, {true, false}}, 1},
        {"modify", false, {{true, false}, {false, true}}, 2},
        {"modify", false, {{true, true}, {true, false}}, 1},
        {"uninstall", false, {{true, true}, {true, true}}, 2},
        // FULL_UNINSTALL removes the unselected installed leaf, yet the removal is not full.
        {"uninstall", true, {{true, true}, {false, true}}, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        set("KEST_MODE", c.mode);
        if (c.full)
            set("FULL_UNINSTALL", "yes");
        Component* product = add_product({"a", "b"});
        // The loop below uses the same index for the row's leaves and the product's two
        // subcomponents, so a row of another length must stop the test before it reads out of
        // range.
        ASSERT_EQ(c.leaves.size(), 2u);
        for (size_t i = 0; i < c.leaves.size(); ++i) {
            product->m_subcomponents[i]->setSelected(c.leaves[i].first, false);
            product->m_subcomponents[i]->setInstalled(c.leaves[i].second);
        }
        EXPECT_EQ(product->checkFullInstallOrUninstall(), c.expected) << c.mode;
        EXPECT_EQ(product->isFullInstall(), (c.expected & 1) != 0) << c.mode;
        EXPECT_EQ(product->isFullUninstall(), (c.expected & 2) != 0) << c.mode;
        if (c.full) {
            EXPECT_TRUE(product->m_subcomponents[1]->uninstallCondition());
        }
    }
}

TEST_F(ComponentTest, CountsMandatoryAndVerbosity)
{
    Component* product = add_product({"a", "b", "c", "d"});
    Component* a = product->m_subcomponents[0];
    Component* b = product->m_subcomponents[1];
    Component* c = product->m_subcomponents[2];
    Component* d = product->m_subcomponents[3];
    // The four leaves differ on purpose: a is visible, b invisible, c skipped, d visible and
    // selected by hand. Not skipped are a, b and d, so 3; visible are a and d, so 2; of those only
    // a is installed, so 1.
    b->m_invisible = 1;
    c->m_condition = "1 = 2";
    a->m_mandatory = 1;
    b->m_mandatory = 1;
    a->setInstalled(true);
    b->setInstalled(true);
    d->setSelected(true, false);
    product->selectUnselectProductMandatoryComponents(1);
    EXPECT_TRUE(a->getSelected() && b->getSelected());
    EXPECT_EQ(product->countNotSkippedComponents(), 3);
    EXPECT_EQ(product->countVisibleSubcomponents(), 2);
    EXPECT_EQ(product->countVisibleInstalledSubcomponents(), 1);
    // a, b and d are selected by now, but the invisible b is not counted. The result of 2 also
    // shows that selecting the mandatory leaves kept d's own selection.
    EXPECT_EQ(product->countSelectedSubcomponents(), 2);
    EXPECT_TRUE(product->isAtLeastOneProductComponentAvailable());
    EXPECT_TRUE(logged("is_at_least_one_product_component_available: there is component 'a' for product 'product'"));

    struct Case {
        Component* component;
        const char* silent;  // "" absent
        const char* gui;
        const char* show_invisible;
        int expected;
    };
    // For a visible leaf the mode is 1 by default, 0 with silent, and 2 with gui, which wins over
    // silent. An invisible leaf gets 0 even with gui, unless showing invisible progress is set to
    // "yes", which gives 3.
    const Case cases[] = {
        {a, "", "", "", 1},
        {a, "s.cfg", "", "", 0},
        {a, "s.cfg", "1", "", 2},
        {b, "", "1", "", 0},  // invisible
        {b, "", "1", "yes", 3},
    };
    for (const Case& k : cases) {
        // The rows share one session, so the silent value of an earlier row has to be removed. gui
        // is set to an empty text instead, which the first row shows to count as off.
        env_remove(session.get(), "silent", false);
        if (*k.silent)
            set("silent", k.silent);
        set("gui", k.gui);
        set("SHOW_INVISIBLE_COMPONENT_PROGRESS", k.show_invisible);
        EXPECT_EQ(k.component->getVerboseMode(), k.expected) << k.component->m_abbr << k.silent << k.gui;
    }
}

} // namespace
