// The summary before an installation, for the sample suite: its media configuration loaded into
// the product model, its string tables bound, and the text compared with golden files in
// tests/golden (terminal and graphical forms). ENGINE_UPDATE_GOLDEN=1 rewrites the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "contents.h"
#include "env_fixture.h"
#include "kest.h"
#include "sample_suite.h"
#include "session.h"
#include "store.h"
#include "string_table.h"
#include "tsd.h"

namespace {

class SummaryTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        session->tsd.m_session = session.get();
        set("KEST_MODE", "install");
        set("KEST_INSTALL_DIR", "/opt/morva");
        set("KEST_INSTALL_SUBDIR", "/sample");

        // The sample's string tables, from its store as the package build packs it.
        const std::string cabpack = std::string(ENGINE_BINARY_DIR) + "/cabpack";
        ASSERT_EQ(testsupport::run_shell("'" + cabpack + "' '" + kSampleSource + "/manifest.txt' '" + dir.file("install.cab") +
                                         "' >/dev/null"),
                  0);
        ASSERT_EQ(store_read_header(session.get(), &session->cab, dir.file("install.cab").c_str()), 0);
        ASSERT_EQ(string_table_init(session.get()), 0);
        ASSERT_EQ(string_table_bind(session.get()), 0);
    }
    void TearDown() override
    {
        contents_release_providers(session.get());
        tsd_release_dependencies(session.get());
        string_table_free(session.get());
        store_close(&session->cab);
        SessionFixture::TearDown();
    }

    // Loads the model and learns what is installed; `adjust` then changes states, after which the
    // sizes with dependencies are recorded again, as the configuration records them.
    void load(const std::function<void(SummaryTest&)>& adjust)
    {
        ASSERT_EQ(load_sample_suite(session.get(), dir), 0);
        ASSERT_EQ(kest_configure_products_list(session.get()), 0);
        if (adjust)
            adjust(*this);
        for (Component* product : session->tsd.products())
            for (Component* c : product->m_subcomponents)
                if (c->m_invisible == 0)
                    c->m_size_with_dependencies = c->getSizeWithDependencies();
    }

public:
    Component& component(const char* abbr)
    {
        Component* c = session->tsd.getComponentByNameAndVersion(abbr);
        EXPECT_NE(c, nullptr) << abbr;
        return *c;
    }
    void installed(std::initializer_list<const char*> abbrs)
    {
        for (const char* abbr : abbrs)
            component(abbr).setInstalled(true);
    }
    void selected(std::initializer_list<const char*> abbrs, bool value)
    {
        for (const char* abbr : abbrs)
            component(abbr).setSelected(value, false);
    }

protected:
    // The summary, built with standard output away from any terminal (so 80 columns).
    std::string summary()
    {
        testsupport::RedirectFd quiet(STDOUT_FILENO, dir.file("stdout"));
        EXPECT_EQ(kest_set_summary_text(session.get()), 0);
        return get("SUMMARY_INFO");
    }

    void expect_golden(const std::string& name, const std::string& text)
    {
        EXPECT_EQ(text, testsupport::golden_text(name, text)) << "golden file " << name;
    }
};

TEST_F(SummaryTest, SampleSuiteGoldenForms)
{
    struct Case {
        const char* golden;
        std::vector<std::pair<const char*, const char*>> properties;
        std::function<void(SummaryTest&)> adjust;
    };
    const Case cases[] = {
        // Studio core and samples, the tools (which pull in the invisible runtime); the profiler is
        // left out by its condition, documentation and accelerator are not selected.
        {"summary_install_terminal.txt", {}, nullptr},
        {"summary_install_gui.txt", {{"gui", "1"}}, nullptr},
        // An installed core is not listed again; an installed, unselected documentation is to be
        // removed; the tools are listed under their architecture group.
        {"summary_modify_terminal.txt",
         {{"KEST_MODE", "modify"}},
         [](SummaryTest& t) {
             t.installed({"studio_core", "studio_docs"});
             t.selected({"studio_core", "studio_samples", "tools_cli", "studio_runtime"}, true);
             t.component("tools_cli").m_arch_group = "Command-line tools (64-bit)";
         }},
        // An online package: both locations and both totals.
        {"summary_online_install_terminal.txt",
         {{"ONLINE_INSTALLER_MODE", "1"}, {"download_dir", "/tmp/sample-download"}, {"KEST_INNER_INSTALL_SUBDIR", "/2024"}},
         nullptr},
        // Uninstallation: what is selected, by name, without sizes, locations or download total.
        {"summary_uninstall_terminal.txt",
         {{"KEST_MODE", "uninstall"}, {"THIRD_PARTY_COMPONENTS", "online"}},
         [](SummaryTest& t) {
             t.installed({"studio_core", "studio_samples", "studio_docs", "tools_cli"});
             t.selected({"studio_core", "studio_samples", "tools_cli"}, true);
             t.component("tools_cli").m_arch_group = "Command-line tools (64-bit)";
         }},
        // Download-only copy of an online package: installed components listed too, no sizes on
        // them, no removals, no install total; the download total counts at least one megabyte.
        {"summary_download_only_terminal.txt",
         {{"download_only", ""}, {"ONLINE_INSTALLER_MODE", "1"}, {"download_dir", "/tmp/sample-copy"}},
         [](SummaryTest& t) { t.installed({"tools_cli"}); }},
        // Nothing to choose: locations and totals only.
        {"summary_hidden_terminal.txt", {{"TSD_HIDE", "yes"}, {"KEST_SUMMARY_SKIP_COMPONENTS_SIZE", "yes"}}, nullptr},
        {"summary_hidden_uninstall_terminal.txt",
         {{"TSD_HIDE", "yes"}, {"KEST_MODE", "uninstall"}},
         [](SummaryTest& t) { t.installed({"studio_core"}); }},
        // Sizes skipped on the lines, kept in the totals; the list forced although hidden.
        {"summary_no_sizes_gui.txt",
         {{"TSD_HIDE", "yes"}, {"KEST_SUMMARY_SHOW_COMPONENTS_FORCE", "yes"}, {"KEST_SUMMARY_SKIP_COMPONENTS_SIZE", "yes"},
          {"gui", "1"}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        for (const auto& p : c.properties)
            set(p.first, p.second);
        load(c.adjust);
        expect_golden(c.golden, summary());

        for (const auto& p : c.properties)
            env_remove(session.get(), p.first, false);
        contents_release_providers(session.get());
        tsd_release_dependencies(session.get());
        for (Component* product : session->tsd.products())
            delete product;
        session->tsd.clearProducts();
    }
}

TEST_F(SummaryTest, TheSummarySettlesTheSelectionAndNeedsASession)
{
    load([](SummaryTest& t) { t.selected({"studio_docs"}, true); });
    // The documentation needs the core and either the samples or the tools; with the samples
    // unselected, settling the selection before the summary brings back what it needs.
    selected({"studio_samples", "tools_cli"}, false);
    const std::string text = summary();
    EXPECT_NE(text.find("Studio documentation"), std::string::npos) << text;
    EXPECT_TRUE(component("studio_core").getSelected());
    EXPECT_TRUE(component("studio_samples").getSelected() || component("tools_cli").getSelected()) << text;
    EXPECT_EQ(kest_set_summary_text(nullptr), -1);
}

// The totals the summary shows, on a small tree: three leaves of 40, 60 and 1 MB, the last one
// externally hosted with two files.
TEST_F(SummaryTest, InstallAndDownloadTotals)
{
    Component* product = add_product({"a", "b", "x"});
    set("KEST_MODE", "install");
    const int sizes[] = {40, 60, 1};
    for (size_t i = 0; i < 3; ++i) {
        product->m_subcomponents[i]->m_size = sizes[i];
        product->m_subcomponents[i]->m_download_size = 1000 * static_cast<long long>(i + 1);
        product->m_subcomponents[i]->setSelected(true, false);
    }
    ThirdPartyComponentDescription description;
    description.m_files.resize(2);
    description.m_files[0].m_size = 1000;
    description.m_files[1].m_size = 24;
    Component* hosted = product->m_subcomponents[2];
    hosted->setProxyURL("");
    hosted->setThirdPartyComponentDescription(&description);

    struct Case {
        const char* factor;
        long long total;
    };
    const Case cases[] = {{nullptr, 101}, {"1.5", 151}, {"0", 101}, {"-2", 101}, {"abc", 101}, {"1e300", LLONG_MAX}};
    for (const Case& c : cases) {
        if (c.factor)
            set("TOTAL_REQUIRED_DISK_SPACE_MULT", c.factor);
        EXPECT_EQ(session->tsd.getTotalInstallSize(), c.total) << (c.factor ? c.factor : "none");
    }
    EXPECT_EQ(session->tsd.getTotalDownloadSize(), 1000 + 2000 + 3000 + 1024);

    // Only what the run installs counts: an unselected leaf and an installed one add nothing.
    env_remove(session.get(), "TOTAL_REQUIRED_DISK_SPACE_MULT", false);
    product->m_subcomponents[0]->setSelected(false, false);
    product->m_subcomponents[2]->setInstalled(true);
    EXPECT_EQ(session->tsd.getTotalInstallSize(), 60);
    EXPECT_EQ(session->tsd.getTotalDownloadSize(), 2000);
    hosted->setThirdPartyComponentDescription(nullptr);
}

// What stays on disk after the run: what it installs and what is installed and kept.
TEST_F(SummaryTest, InstalledTotal)
{
    Component* product = add_product({"kept", "new", "other"});
    Component* kept = product->m_subcomponents[0];
    Component* added = product->m_subcomponents[1];
    kept->m_size = 30;
    added->m_size = 20;
    product->m_subcomponents[2]->m_size = 7;
    kept->setInstalled(true);
    added->setSelected(true, false);
    set("TOTAL_REQUIRED_DISK_SPACE_MULT", "3");  // not applied here
    EXPECT_EQ(session->tsd.getTotalInstalledSize(), 50);

    // Removing the installed one in an uninstall leaves nothing of it.
    set("KEST_MODE", "uninstall");
    kept->setSelected(true, false);
    EXPECT_EQ(session->tsd.getTotalInstalledSize(), 0);
    kept->setSelected(false, false);
    EXPECT_EQ(session->tsd.getTotalInstalledSize(), 30);
}

} // namespace
