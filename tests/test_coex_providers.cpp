// Coexistence over real back-ends: RPM packages installed into a private rpm database and listed
// through the rpm tool, and packages recorded in the engine's own package database listed by a
// provider library; rules, dialog texts and removal from start to end.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coex_fixture.h"
#include "contents_rpm.h"
#include "fileops.h"
#include "process.h"
#include "rpm_build.h"

namespace {

const std::string kDashes(80, '-');

class CoexBackends : public CoexFixture {
protected:
    void SetUp() override
    {
        CoexFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(folder_create(dir.file("home"), 0755), 0);
        ASSERT_EQ(folder_create(dir.file("tmp"), 0755), 0);
        home = std::make_unique<testsupport::ScopedEnv>("HOME", dir.file("home"));
        set("log_file", dir.file("install.log"));
        set("TEMP_FOLDER", dir.file("tmp"));
        set("uninstalling_currently_installed", "Removing");
        set("install_component_done", "done.");
        set("install_component_failed", "failed.");
    }
    void TearDown() override
    {
        contents_release_providers(session.get());
        home.reset();
        CoexFixture::TearDown();
    }

    std::unique_ptr<testsupport::ScopedEnv> home;
};

TEST_F(CoexBackends, RpmPackagesOfThePrivateDatabase)
{
    testsupport::write_rpm_macros(dir.file("home"), dir.file("rpmdb"));
    auto* rpm = static_cast<ContentsProviderRpm*>(ContentsProvider::create(session.get(), "rpm"));
    ASSERT_NE(rpm, nullptr);
    struct Package {
        const char* name;
        const char* summary;
        const char* target;
    };
    const Package packages[] = {{"oldsuite-core", "Old Suite", "old"},
                                {"oldsuite-docs", "Old Suite", "old"},
                                {"keeper", "Keeper", "keep"},
                                {"bystander", "Bystander", "by"}};
    for (const Package& p : packages) {
        testsupport::RpmSpec spec;
        spec.name = p.name;
        spec.summary = p.summary;
        spec.files = {{std::string(p.name) + ".txt", "x\n"}};
        std::string output;
        const std::string file = testsupport::build_rpm(spec, dir.file("build"), &output);
        ASSERT_FALSE(file.empty()) << output;
        ASSERT_EQ(rpm->installFile(file, dir.file(p.target), ""), 0) << testsupport::read_file(dir.file("install.log"));
    }
    set("INSTALL_MODE", "RPM");
    ASSERT_EQ(load_rules(R"(<coex>
      <filter rpm_name="^oldsuite-"><action uninstall="required" side_by_side="1" lock_installdir="1"/></filter>
      <filter rpm_name="ProductName:^Keeper$"><action uninstall="forbidden" skiplist="KP"/></filter>
      <filter rpm_name="ProductName:Nothing like it" invert="yes"><action property="NOTHING_LIKE_IT_ABSENT"/></filter>
    </coex>)"),
              0);
    set("COEX_SHOW_INSTALLDIR", "yes");
    ASSERT_EQ(coex_diag_init(session.get()), 0);
    EXPECT_EQ(get("COEX_LIST_REQ"), "    [x] Old Suite\n        (in " + dir.file("old") + ")\n");
    EXPECT_EQ(get("COEX_LIST_FRB"), "    [x] Keeper\n        (in " + dir.file("keep") + ")\n");
    EXPECT_EQ(get("SXS_PEER_DIR"), dir.file("old"));
    EXPECT_EQ(get("LOCK_INSTALL_DIR"), "yes");
    EXPECT_EQ(get("PRODUCTS_TO_SKIP"), ";KP");
    EXPECT_EQ(get("NOTHING_LIKE_IT_ABSENT"), "1");

    // The product goes as a whole, through the rpm tool, with one status line. In an install its
    // packages wait, installed, for the install that follows, which may upgrade them; what none
    // upgraded is erased once the suite is in place (the install loop's end).
    std::string out;
    ASSERT_EQ(act(out), 0) << testsupport::read_file(dir.file("install.log"));
    EXPECT_EQ(out, "Removing Old Suite... done.\n" + kDashes + "\n");
    EXPECT_EQ(get_command_output("rpm -qa --qf '%{NAME}\\n' 2>/dev/null | sort"),
              "bystander\nkeeper\noldsuite-core\noldsuite-docs\n");
    EXPECT_EQ(rpm->erase_replaced(), std::vector<std::string>());
    EXPECT_EQ(get_command_output("rpm -qa --qf '%{NAME}\\n' 2>/dev/null | sort"), "bystander\nkeeper\n");
}

class CoexDatabaseProvider : public CoexBackends {
protected:
    void SetUp() override
    {
        CoexBackends::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(testsupport::run_shell("cp '" + std::string(TEST_PLUGIN_DIR) + "/provider_tgzdb.so' '" +
                                         dir.file("tmp/tgzdb") + "'"),
                  0);
        set("NONRPM_DB_DIR", dir.file("db"));
        ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
    }

    // A recorded package: its record line, and its location with the product name file.
    std::string record(const std::string& name, const std::string& file, const std::string& product)
    {
        const std::string location = dir.file("opt/" + name);
        EXPECT_EQ(folder_create(location, 0755), 0);
        testsupport::write_file(location + "/.product", product + "\n");
        return "<:" + name + ":" + file + ":" + location + ":." + file + ".log:>\n";
    }
    std::string database() { return testsupport::read_file(dir.file("db/morva_zqn_products.tgz.db")); }
};

TEST_F(CoexDatabaseProvider, RecordedPackagesAreMatchedAndRemovedThroughTheirProvider)
{
    const std::string suite1 = record("suite-a", "suite-a-1.0.tgz", "Suite");
    const std::string suite2 = record("suite-b", "suite-b-1.0.tgz", "Suite");
    const std::string tools = record("tools", "tools-2.0.tgz", "Tools");
    const std::string stubborn = record("stubborn", "stubborn-1.tgz", "Stubborn");
    testsupport::write_file(dir.file("opt/stubborn/.refuse-removal"), "");
    testsupport::write_file(dir.file("db/morva_zqn_products.tgz.db"), suite1 + suite2 + tools + stubborn);
    ContentsProvider* provider = ContentsProvider::create(session.get(), "tgzdb");
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(load_rules(R"(<coex>
      <filter rpm_name="^suite-"><action uninstall="optional" selected="1"/></filter>
      <filter rpm_name="ProductName:^T"><action uninstall="optional" skiplist="TL"/></filter>
      <filter rpm_name="stubborn"><action uninstall="required"/></filter>
    </coex>)"),
              0);
    ASSERT_EQ(coex_diag_init(session.get()), 0);
    ASSERT_EQ(provider->contents()->size(), 4u) << "listed when the walk starts";
    EXPECT_EQ(get("COEX_LIST_OPT") + get("COEX_LIST_OPT_SKIP"), "2:  [x] Suite\n3:  [ ] Tools\n");
    EXPECT_EQ(get("COEX_LIST_REQ"), "    [x] Stubborn\n");
    ASSERT_EQ(coex_diag_finalize(session.get()), 0);
    EXPECT_EQ(get("PRODUCTS_TO_SKIP"), ";TL");

    // Both packages of the suite go, although the first one's removal takes it off the list; the
    // package whose removal fails stops the action.
    std::string out;
    EXPECT_EQ(act(out), -1);
    EXPECT_EQ(out, "Removing Suite... done.\n" + kDashes + "\nRemoving Stubborn... \nRemoving Stubborn: failed.\n" +
                       kDashes + "\n");
    EXPECT_EQ(database(), tools + stubborn);
    EXPECT_EQ(get("KEST_COEX_FAILED"), "Stubborn");
}

} // namespace
