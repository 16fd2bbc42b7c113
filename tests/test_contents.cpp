// The content provider framework: one provider per kind per session, built-in and library kinds,
// the item lookup, coexistence matching and the release at exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contents.h"
#include "contents_msi.h"
#include "env_fixture.h"
#include "session.h"
#include "tempfolder.h"
#include "tsd.h"

namespace {

// A provider of the tests' own: its items are what the test puts in; by_file makes the item's file
// the coexistence subject, as the file-keyed kinds do.
class ListProvider : public ContentsProvider {
public:
    ListProvider() { m_type = "list"; }
    ~ListProvider() override
    {
        for (ContentsItem* item : m_contents)
            delete item;
    }
    ContentsItem* add(const std::string& name, const std::string& file, const std::string& version,
                      const std::string& summary = "")
    {
        auto* item = new ContentsItem();
        item->m_name = name;
        item->m_file = file;
        item->m_version = version;
        item->m_summary = summary;
        m_contents.push_back(item);
        return item;
    }

    int installFile(std::string, std::string, std::string) override { return -1; }
    int uninstallFile(const std::string&, const std::string&, const std::string&) override { return -1; }
    int registerFiles(std::string) override { return -1; }
    int registerAllFiles() override { return -1; }
    int reinitContents() override { return -1; }
    std::string coexId(int index) override
    {
        return by_file ? m_contents[index]->m_file : ContentsProvider::coexId(index);
    }
    std::vector<std::string> getItemContent(ContentsItem*) override { return {}; }
    std::string getErrorDescription() override { return std::string(); }
    std::string getDBDir() override { return std::string(); }

    bool by_file = false;
};

class ContentsTest : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(testsupport::run_shell("mkdir -p '" + dir.file("tmp") + "'"), 0);
        set("TEMP_FOLDER", dir.file("tmp"));
    }
    void TearDown() override
    {
        unsetenv("PROVIDER_PROBE_KIND");
        contents_release_providers(session.get());
        SessionFixture::TearDown();
    }

    // Puts the test provider library into TEMP_FOLDER under the kind word.
    void place_library(const std::string& kind, const std::string& library = "provider_probe.so")
    {
        ASSERT_EQ(testsupport::run_shell("cp '" + std::string(TEST_PLUGIN_DIR) + "/" + library + "' '" +
                                         dir.file("tmp/" + kind) + "'"),
                  0);
    }

    bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
};

TEST_F(ContentsTest, BuiltInKindIsMadeOncePerSession)
{
    ContentsProvider* msi = ContentsProvider::create(session.get(), "msi");
    ASSERT_NE(msi, nullptr);
    EXPECT_EQ(msi->type(), "msi");
    EXPECT_EQ(msi->handle(), nullptr);
    EXPECT_EQ(msi->m_session, session.get());
    EXPECT_EQ(ContentsProvider::create(session.get(), "msi"), msi);
    ASSERT_EQ(session->providers.size(), 1u);
    EXPECT_TRUE(logged("ContentsProvider::create: created msi provider"));
    EXPECT_EQ(ContentsProvider::create(nullptr, "msi"), nullptr);

    // The msi kind succeeds without touching anything and never lists a package.
    EXPECT_EQ(msi->installFile(dir.file("none.msi"), dir.file("target"), "code"), 0);
    EXPECT_EQ(msi->uninstallFile("code", "none.msi", ""), 0);
    EXPECT_EQ(msi->registerAllFiles(), 0);
    EXPECT_EQ(msi->reinitContents(), 0);
    EXPECT_TRUE(msi->contents()->empty());
    EXPECT_FALSE(testsupport::run_shell("test -e '" + dir.file("target") + "'") == 0);
    EXPECT_EQ(msi->getDBDir(), "");
    static_cast<ContentsProviderMsi*>(msi)->setErrorDescription("no msi here");
    EXPECT_EQ(msi->getErrorDescription(), "no msi here");

    // A provider that is destroyed leaves its session's list.
    delete msi;
    EXPECT_TRUE(session->providers.empty());
}

TEST_F(ContentsTest, ProviderLibraryLoadsThroughCreateAndAnswersFindItem)
{
    place_library("probe");
    ContentsProvider* probe = ContentsProvider::create(session.get(), "probe");
    ASSERT_NE(probe, nullptr) << log_text();
    EXPECT_EQ(probe->type(), "probe");
    EXPECT_NE(probe->handle(), nullptr);
    EXPECT_EQ(ContentsProvider::create(session.get(), "probe"), probe);
    EXPECT_EQ(session->providers.size(), 1u);

    ContentsItem* item = probe->findItem("", "probe-1.0.tgz", "1.0");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->m_name, "probe-pkg");
    EXPECT_EQ(probe->findItem("probe-pkg", "", ""), item);
    EXPECT_TRUE(probe->coexMatch(0, "^probe-[0-9.]+\\.tgz$", 2));
    EXPECT_EQ(probe->installFile("x", "y", "z"), 152);

    // At exit the object goes first (its destructor runs the library's code), then the library.
    contents_release_providers(session.get());
    EXPECT_TRUE(session->providers.empty());
    EXPECT_EQ(get("PROBE_PROVIDER_GONE"), "1");
}

TEST_F(ContentsTest, LibraryFailuresGiveNoProvider)
{
    place_library("nullprobe");
    place_library("nocreate", "plugin_probe.so");
    // A link at the kind's name, leading to a good library, and a library another user put there.
    place_library("target");
    ASSERT_EQ(symlink(dir.file("tmp/target").c_str(), dir.file("tmp/linked").c_str()), 0);
    const bool root = geteuid() == 0;
    if (root) {
        place_library("foreign");
        ASSERT_EQ(testsupport::run_shell("chown nobody '" + dir.file("tmp/foreign") + "'"), 0);
    } else {
        std::printf("[ SKIPPED  ] a provider library of another user: needs root\n");
    }
    // The folder itself is checked (and reported) once, before the cases.
    ASSERT_EQ(tempfolder_check(session.get()), 0);
    setenv("PROVIDER_PROBE_KIND", "none", 1);
    struct Case {
        const char* kind;
        const char* logged;  // null: nothing logged for this failure
    };
    std::vector<Case> cases = {
        {"nullprobe", nullptr},
        {"nocreate", "ContentsProvider::create: "},
        {"absent", "ContentsProvider::create: failed to open "},
        {"RPM", "ContentsProvider::create: failed to open "},  // case matters: not the built-in kind
        {"", "names no provider library"},
        {".", "names no provider library"},
        {"..", "names no provider library"},
        {"../tmp/nullprobe", "names no provider library"},
        {"sub/probe", "names no provider library"},
        {"linked", "ContentsProvider::create: refusing to load "},
    };
    if (root)
        cases.push_back({"foreign", "ContentsProvider::create: refusing to load "});
    for (const Case& c : cases) {
        clear_log();
        EXPECT_EQ(ContentsProvider::create(session.get(), c.kind), nullptr) << c.kind;
        if (c.logged)
            EXPECT_TRUE(logged(c.logged)) << c.kind << "\n" << log_text();
        else
            EXPECT_EQ(log_text(), "") << c.kind;
        EXPECT_TRUE(session->providers.empty()) << c.kind;
    }

    // Libraries load only from an absolute temporary folder.
    unsetenv("PROVIDER_PROBE_KIND");
    place_library("probe");
    set("TEMP_FOLDER", "tmp");
    EXPECT_EQ(ContentsProvider::create(session.get(), "probe"), nullptr);
    EXPECT_TRUE(logged("is not an absolute folder"));
}

TEST_F(ContentsTest, FindItemRule)
{
    ListProvider provider;
    ContentsItem* unnamed = provider.add("", "", "1.0");
    ContentsItem* alpha = provider.add("alpha", "alpha-1.0.rpm", "1.0");
    ContentsItem* beta2 = provider.add("", "beta.tgz", "2.1");
    ContentsItem* beta1 = provider.add("", "beta.tgz", "1.23");
    (void)unnamed;
    struct Case {
        const char* name;
        const char* file;
        const char* version;
        ContentsItem* expected;
    };
    const Case cases[] = {
        {"alpha", "", "", alpha},
        {"alpha", "beta.tgz", "9", alpha},        // the name decides first
        {"gamma", "beta.tgz", "2.1", beta2},      // no name match: file and version
        {"", "beta.tgz", "", beta2},              // any version: the first with that file
        {"", "beta.tgz", "1.2-3", beta1},         // compared as 1.23
        {"", "beta.tgz", "9", nullptr},
        {"", "", "", nullptr},                    // an empty file matches no item without a file
        {"", "", "1.0", nullptr},
        {"zeta", "", "", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(provider.findItem(c.name, c.file, c.version), c.expected)
            << c.name << " / " << c.file << " / " << c.version;
    EXPECT_TRUE(logged("ContentsProvider::findItem: <beta.tgz>:<1.23> found"));
}

TEST_F(ContentsTest, CoexistenceMatching)
{
    ListProvider provider;
    provider.add("suite-core", "core-2.0.rpm", "2.0", "Morva Studio 2024");
    struct Case {
        bool by_file;
        const char* pattern;
        int mode;
        bool expected;
    };
    const Case cases[] = {
        {false, "", 1, true},                    // the base subject is empty
        {false, "core-2.0.rpm", 1, false},
        {true, "core-2.0.rpm", 1, true},
        {true, "core", 1, false},                // exact in mode 1
        {true, "core", 2, true},                 // anywhere in mode 2
        {true, "^core-[0-9.]+\\.rpm$", 2, true},
        {true, "^2\\.0", 2, false},
        {true, "ProductName:Studio 20[0-9]+", 2, true},
        {true, "ProductName:Morva Studio 2024", 1, true},
        {true, "ProductName:Suite", 2, false},
        {true, "Other:core", 2, false},          // any other word before the colon
        {true, "(", 2, false},                   // not a valid expression
    };
    for (const Case& c : cases) {
        provider.by_file = c.by_file;
        EXPECT_EQ(provider.coexMatch(0, c.pattern, c.mode), c.expected) << c.pattern << " mode " << c.mode;
    }
    EXPECT_TRUE(logged("ContentsProvider::coexMatch: pattern ( is not valid regex"));
    EXPECT_TRUE(logged("ContentsProvider::coexMatch: entry Morva Studio 2024 of package suite-core matches pattern "
                       "Studio 20[0-9]+"));
    EXPECT_FALSE(provider.coexMatch(5, "", 1));  // no such item

    ContentsProviderMsi msi;
    msi.m_contents.push_back(provider.m_contents[0]);
    EXPECT_FALSE(msi.coexMatch(0, "", 1));
    EXPECT_EQ(msi.coexId(0), "suite-core");
    msi.m_contents.clear();
}

TEST(SanitizeVersion, KeepsDigitsAndDots)
{
    EXPECT_EQ(sanitizeVersion("1.2.3-4b"), "1.2.34");
    EXPECT_EQ(sanitizeVersion(""), "");
    EXPECT_EQ(sanitizeVersion("v10.0 beta"), "10.0");
}

TEST_F(ContentsTest, ComponentTypeBindsTheSessionProvider)
{
    Component c(session.get());
    c.setType("");
    EXPECT_EQ(c.type(), "");
    EXPECT_EQ(c.provider(), nullptr);
    c.setType("msi");
    EXPECT_EQ(c.type(), "msi");
    ASSERT_NE(c.provider(), nullptr);
    Component d(session.get());
    d.setType("msi");
    EXPECT_EQ(d.provider(), c.provider());
    EXPECT_EQ(session->providers.size(), 1u);
    d.setType("nosuch");
    EXPECT_EQ(d.type(), "nosuch");
    EXPECT_EQ(d.provider(), nullptr);
}

} // namespace
