// The "rpm" kind against the real rpm tool (a private database named by the test HOME's
// .rpmmacros, packages built with rpmbuild from generated specs), and its database listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contents_files.h"
#include "contents_rpm.h"
#include "env_fixture.h"
#include "fileops.h"
#include "package_fixture.h"
#include "process.h"
#include "rpm_build.h"
#include "trust_writers.h"

namespace {

class ContentsRpm : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(folder_create(dir.file("home"), 0755), 0);
        testsupport::write_rpm_macros(dir.file("home"), dir.file("rpmdb"));
        home = std::make_unique<testsupport::ScopedEnv>("HOME", dir.file("home"));
        set("log_file", log_path());
        set("TEMP_FOLDER", dir.file("home"));
        provider = static_cast<ContentsProviderRpm*>(ContentsProvider::create(session.get(), "rpm"));
        ASSERT_NE(provider, nullptr);
    }
    void TearDown() override
    {
        contents_release_providers(session.get());
        home.reset();
        SessionFixture::TearDown();
    }

    std::string build(const testsupport::RpmSpec& spec)
    {
        std::string output;
        std::string rpm = testsupport::build_rpm(spec, dir.file("build"), &output);
        EXPECT_NE(rpm, "") << output;
        return rpm;
    }
    // What the private database holds, by the rpm tool itself.
    std::string installed() { return get_command_output("rpm -qa 2>/dev/null"); }
    bool exists(const std::string& name) const
    {
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    }
    bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

    ContentsProviderRpm* provider = nullptr;
    std::unique_ptr<testsupport::ScopedEnv> home;
};

TEST_F(ContentsRpm, InstallListEraseWithTheRpmTool)
{
    testsupport::RpmSpec demo;
    demo.summary = "Demo tools";
    demo.files = {{"bin/", ""}, {"bin/hello", "hello\n"}, {"share/", ""}, {"share/readme", "read me\n"}};
    demo.scriptlets = {{"pre", "echo \"$RPM_INSTALL_PREFIX\" > \"$HOME/pre-ran\"", ""}};
    testsupport::RpmSpec colon;
    colon.name = "colon";
    colon.version = "2.5";
    colon.release = "7";
    colon.summary = "Tools: debugger";
    colon.files = {{"lib/", ""}, {"lib/x", "x\n"}};
    const std::string demoRpm = build(demo);
    const std::string colonRpm = build(colon);
    ASSERT_FALSE(demoRpm.empty() || colonRpm.empty());

    // INSTALL_MODE absent: installs go to the rpm tool; a target with blanks and a quote stays one word.
    const std::string target = dir.file("inst dir's");
    // The tool's output reaches the log through its open descriptor: a link put at the log's
    // name since it was opened leads it nowhere.
    const std::string elsewhere = dir.file("elsewhere");
    testsupport::write_file(elsewhere, "");
    ASSERT_EQ(rename(log_path().c_str(), dir.file("opened.log").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), log_path().c_str()), 0);
    ASSERT_EQ(provider->installFile(demoRpm, target, ""), 0) << testsupport::read_file(dir.file("opened.log"));
    const std::string opened = testsupport::read_file(dir.file("opened.log"));
    EXPECT_NE(opened.find("execute_args: command rpm -ivh --ignorearch --oldpackage --force --nodeps --prefix=" +
                          shell_quote(target) + " " + shell_quote(demoRpm) + ", output into the log"),
              std::string::npos)
        << opened;
    EXPECT_EQ(testsupport::read_file(target + "/bin/hello"), "hello\n");
    EXPECT_EQ(testsupport::read_file(dir.file("home/pre-ran")), target + "\n");
    EXPECT_NE(opened.find("demo-1.0-1"), std::string::npos) << "rpm's own output goes to the installer's log";
    EXPECT_EQ(testsupport::read_file(elsewhere), "");
    ASSERT_EQ(unlink(log_path().c_str()), 0);
    ASSERT_EQ(rename(dir.file("opened.log").c_str(), log_path().c_str()), 0);
    // With the rpm tool there is no database listing and no database directory: what the provider
    // lists is what the rpm database holds, asked again after each install.
    EXPECT_EQ(provider->registerFiles("demo"), 0);
    EXPECT_EQ(provider->registerAllFiles(), 0);
    EXPECT_EQ(provider->getDBDir(), "");
    EXPECT_TRUE(logged("ContentsProviderRpm::registerFilesRpm: running rpm -q --qf "
                       "\"%{NAME}:%{VERSION}.%{RELEASE}:%{SUMMARY}:%{INSTPREFIXES}\" 'demo-1.0-1.noarch'"));
    ASSERT_EQ(provider->contents()->size(), 1u) << "the package the install put into the rpm database";

    ASSERT_EQ(provider->installFile(colonRpm, dir.file("colon"), ""), 0);
    ASSERT_EQ(provider->contents()->size(), 2u);

    set("INSTALL_MODE", "RPM");
    ASSERT_EQ(provider->registerFiles("^demo-"), 0);
    EXPECT_TRUE(logged("ContentsProviderRpm::registerFilesRpm: running ids=$(rpm -qa) || exit; [ -z "
                       "\"$ids\" ] || rpm -q --qf \"%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\\n%{SUMMARY}\\n\" $ids"));
    ASSERT_EQ(provider->contents()->size(), 2u) << "listed once";
    ContentsItem* item = provider->contents()->at(0);
    EXPECT_EQ(item->m_name, "demo");
    EXPECT_EQ(item->m_file, "demo-1.0-1.noarch.rpm");
    EXPECT_EQ(item->m_version, "1.0.1");
    EXPECT_EQ(item->m_summary, "Demo tools");
    EXPECT_EQ(item->m_location, target);
    EXPECT_EQ(provider->findItem("other", "demo-1.0-1.noarch.rpm", "9"), item) << "name and version are not looked at";
    EXPECT_TRUE(provider->coexMatch(0, "^demo-1\\.0-1\\.noarch\\.rpm$", 2));

    // A summary pattern: the word before the colon is not looked at; a package is listed once.
    ASSERT_EQ(provider->registerFiles("ProductName:^(Demo|Tools)"), 0);
    ASSERT_EQ(provider->contents()->size(), 2u);
    ContentsItem* second = provider->contents()->at(1);
    EXPECT_TRUE(provider->coexMatch(1, "ProductName:^Tools$", 2));
    EXPECT_EQ(second->m_file, "colon-2.5-7.noarch.rpm");
    EXPECT_EQ(second->m_summary, "Tools");
    EXPECT_EQ(second->m_location, " debugger") << "a colon in the summary moves its rest into the location";
    EXPECT_EQ(provider->registerFiles("("), -1);
    EXPECT_TRUE(logged("ContentsProviderRpm::registerFilesRpm: unable to compile regular expression."));

    // The erase command names the package without ".rpm"; the emptied location goes too, and the
    // package leaves the list with the rpm database.
    ASSERT_EQ(provider->uninstallFile("DEMO", "demo-1.0-1.noarch.rpm", ""), 0);
    EXPECT_TRUE(logged("execute_args: command rpm -e --nodeps 'demo-1.0-1.noarch', output into the log"));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(installed(), "colon-2.5-7.noarch\n");
    EXPECT_EQ(provider->findItem("", "demo-1.0-1.noarch.rpm", ""), nullptr);
    EXPECT_EQ(item->m_file, "demo-1.0-1.noarch.rpm") << "an item that left the list stays alive";
}

// A listing the rpm tool cannot make (a database it cannot read) is no listing: nothing is listed,
// and the refusal ends the run before anything is installed or removed; an empty database lists
// nothing and refuses nothing.
TEST_F(ContentsRpm, AListingThatFailsIsNoListing)
{
    set("INSTALL_MODE", "RPM");
    EXPECT_EQ(provider->registerFiles("^demo-"), 0);
    EXPECT_TRUE(provider->contents()->empty());
    EXPECT_EQ(trust_refused_record(), "");

    testsupport::write_file(dir.file("rpmdb/rpmdb.sqlite"), "not a database\n");
    EXPECT_EQ(provider->registerFiles("^demo-"), -1);
    EXPECT_TRUE(provider->contents()->empty());
    EXPECT_EQ(trust_refused_record(), "the rpm database cannot be listed (the rpm tool ended with 1)");
}

// The rpm tool that fails to read its database midway says "error: ..." on its standard error and
// may still end with 0, its listing cut short or empty; one that could not read the file naming
// its database reads another one and says nothing. Such a query is asked once more (an empty
// listing too), and a second one that says an error is no answer, never a listing without the
// packages it missed, nor a record number the install is judged by.
TEST_F(ContentsRpm, AQueryWhoseToolSaysAnErrorIsAskedAgainThenIsNoAnswer)
{
    testsupport::RpmSpec demo;
    demo.name = "demo";
    demo.files = {{"f", "f\n"}};
    const std::string demoRpm = build(demo);
    ASSERT_FALSE(demoRpm.empty());
    ASSERT_EQ(provider->installFile(demoRpm, dir.file("target"), ""), 0);
    const std::string real = get_command_output("command -v rpm");
    ASSERT_FALSE(real.empty());
    // The invocations whose arguments hold the text of the file "pattern": the first "skip" of them
    // answer, the next "failures" write the file "said" to standard error and end with 0, quietly
    // otherwise; the tool answers the rest.
    ASSERT_EQ(folder_create(dir.file("bin"), 0755), 0);
    const auto file = [this](const char* name) { return "'" + dir.file(name) + "'"; };
    testsupport::write_file(dir.file("bin/rpm"),
                            "#!/bin/sh\n"
                            "case \" $* \" in *\"$(cat " + file("pattern") + ")\"*)\n"
                            "  k=$(cat " + file("skip") + "); n=$(cat " + file("failures") + ")\n"
                            "  if [ \"$k\" -gt 0 ]; then echo $((k - 1)) >" + file("skip") + "\n"
                            "  elif [ \"$n\" -gt 0 ]; then echo $((n - 1)) >" + file("failures") + "; cat " +
                                file("said") + " >&2; exit 0; fi ;;\n"
                            "esac\n"
                            "exec " + real.substr(0, real.find('\n')) + " \"$@\"\n");
    ASSERT_EQ(chmod(dir.file("bin/rpm").c_str(), 0755), 0);
    testsupport::ScopedEnv path("PATH", dir.file("bin") + ":" + getenv("PATH"));
    set("INSTALL_MODE", "RPM");
    const std::string malformed = "error: SELECT hnum, blob FROM 'Packages': 11: database disk image is malformed\n";

    struct Case {
        const char* what;
        const char* pattern;
        int skip;
        int failures;
        std::string said;
        bool install;  // the demo's install over itself, else the listing
        int result;
        std::size_t listed;
        const char* refusal;
    };
    const Case cases[] = {
        {"a listing that says an error once", " -qa ", 0, 1, malformed, false, 0, 1, ""},
        {"a listing that says an error twice", " -qa ", 0, 2, malformed, false, -1, 0,
         "the rpm database cannot be listed (the rpm tool gave no answer)"},
        {"a listing quietly empty once", " -qa ", 0, 1, "", false, 0, 1, ""},
        {"the record number before the install, twice", "DBINSTANCE", 0, 2, malformed, true, CONTENTS_TOOL_FAILED,
         1, "the rpm database cannot be read (a query of demo-1.0-1.noarch failed)"},
        {"the record number after the install, twice", "DBINSTANCE", 1, 2, malformed, true, CONTENTS_TOOL_FAILED,
         1, "the rpm database cannot be read (a query of demo-1.0-1.noarch failed)"},
        {"the record number after the install, once", "DBINSTANCE", 1, 1, malformed, true, 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        contents_release_providers(session.get());
        trust_writers_reset();
        provider = static_cast<ContentsProviderRpm*>(ContentsProvider::create(session.get(), "rpm"));
        ASSERT_NE(provider, nullptr);
        testsupport::write_file(dir.file("pattern"), c.pattern);
        testsupport::write_file(dir.file("skip"), std::to_string(c.skip) + "\n");
        testsupport::write_file(dir.file("failures"), std::to_string(c.failures) + "\n");
        testsupport::write_file(dir.file("said"), c.said);
        if (c.install) {
            EXPECT_EQ(provider->installFile(demoRpm, dir.file("target"), ""), c.result);
            EXPECT_EQ(installed(), "demo-1.0-1.noarch\n");
        } else {
            EXPECT_EQ(provider->registerFiles("^demo-"), c.result);
            EXPECT_EQ(provider->contents()->size(), c.listed);
        }
        EXPECT_EQ(trust_refused_record(), c.refusal);
    }
    EXPECT_TRUE(logged("the rpm tool's query ended with 0 and said: error: SELECT hnum"));
}

TEST_F(ContentsRpm, FailedInstallsAndErasesReportTheToolsStatus)
{
    testsupport::RpmSpec refused;
    refused.name = "refused";
    refused.files = {{"f", "f\n"}};
    refused.scriptlets = {{"pre", "exit 1", ""}};
    const std::string refusedRpm = build(refused);
    ASSERT_FALSE(refusedRpm.empty());
    std::string truncated = testsupport::read_file(refusedRpm);
    truncated.resize(truncated.size() / 2);
    testsupport::write_file(dir.file("truncated.rpm"), truncated);
    testsupport::write_file(dir.file("garbage.rpm"), "this is not a package\n");

    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"%pre exits 1", refusedRpm},
        {"truncated package", dir.file("truncated.rpm")},
        {"not a package", dir.file("garbage.rpm")},
        {"missing package", dir.file("missing.rpm")},
    };
    for (const Case& c : cases) {
        EXPECT_NE(provider->installFile(c.file, dir.file("target"), ""), 0) << c.what;
        EXPECT_FALSE(exists(dir.file("target/f"))) << c.what;
    }
    EXPECT_EQ(installed(), "");

    // No install directory: no prefix option, two blanks after the options.
    EXPECT_NE(provider->installFile(dir.file("garbage.rpm"), "", ""), 0);
    EXPECT_TRUE(logged("--force --nodeps  " + shell_quote(dir.file("garbage.rpm")) + ", output into the log"));
    // Erasing a package the tool does not know fails with its status; a name without a dot is
    // erased as it stands.
    EXPECT_NE(provider->uninstallFile("", "refused", ""), 0);
    EXPECT_TRUE(logged("execute_args: command rpm -e --nodeps 'refused', output into the log"));
}

// A run that keeps no log has no log_file: the tool's output goes nowhere, and the install goes on.
TEST_F(ContentsRpm, WithoutALogTheToolsOutputGoesNowhere)
{
    testsupport::RpmSpec quiet;
    quiet.name = "quiet";
    quiet.files = {{"f", "f\n"}};
    const std::string rpm = build(quiet);
    ASSERT_FALSE(rpm.empty());
    env_remove(session.get(), "log_file", true);
    EXPECT_EQ(provider->installFile(rpm, dir.file("target"), ""), 0);
    EXPECT_TRUE(exists(dir.file("target/f")));
    EXPECT_TRUE(logged(", output discarded"));
}

// The upgrade of "A new version" (docs/packages.md) with the rpm tool: the coexistence rules'
// removal of 1.0, followed by the suite's install (ConfigFilesStay), erases nothing; the install of
// 1.1 upgrades it with the rpm tool, which keeps the user's edit of a %config(noreplace) file in
// force with the package's text beside it as .rpmnew and keeps the edit of a plain %config file as
// .rpmsave, as the engine's own unpacking does. A package that no install upgrades is erased when
// the run ends.
TEST_F(ContentsRpm, AReplacedPackageIsUpgradedByTheInstallThatFollows)
{
    auto build_conf = [&](const std::string& name, const std::string& version, const std::string& text) {
        testsupport::RpmSpec spec;
        spec.name = name;
        spec.version = version;
        spec.files = {{"bin/tool", "tool " + version + "\n"}};
        spec.extra_install = "mkdir -p %{buildroot}/opt/demo/etc\n"
                             "for f in app plain; do echo " + text + " > %{buildroot}/opt/demo/etc/$f.conf; done\n";
        spec.extra_files = {"%dir \"/opt/demo/etc\"", "%config(noreplace) \"/opt/demo/etc/app.conf\"",
                            "%config \"/opt/demo/etc/plain.conf\""};
        std::string output;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build-" + name + version), &output);
        EXPECT_NE(rpm, "") << output;
        return rpm;
    };
    const std::string first = build_conf("conf", "1.0", "default");
    const std::string later = build_conf("conf", "1.1", "new-default");
    const std::string gone = build_conf("gone", "1.0", "gone");
    ASSERT_FALSE(first.empty() || later.empty() || gone.empty());
    set("INSTALL_MODE", "RPM");
    const std::string target = dir.file("suite");
    const std::string etc = target + "/etc/";
    ASSERT_EQ(provider->installFile(first, target, ""), 0) << log_text();
    ASSERT_EQ(provider->installFile(gone, dir.file("gone"), ""), 0) << log_text();
    testsupport::write_file(etc + "app.conf", "edited by the user\n");
    testsupport::write_file(etc + "plain.conf", "edited too\n");
    ASSERT_EQ(provider->registerFiles("^(conf|gone)-1\\.0-"), 0);
    ASSERT_EQ(provider->contents()->size(), 2u);
    {
        const ConfigFilesStay stay;
        EXPECT_EQ(provider->uninstallFile("", "conf-1.0-1.noarch.rpm", ""), 0);
        EXPECT_EQ(provider->uninstallFile("", "gone-1.0-1.noarch.rpm", ""), 0);
    }
    EXPECT_EQ(installed(), "conf-1.0-1.noarch\ngone-1.0-1.noarch\n") << "both wait for the install";
    EXPECT_NE(provider->findItem("", "conf-1.0-1.noarch.rpm", ""), nullptr) << "listed as the rpm database holds it";
    EXPECT_EQ(provider->waiting(), (std::vector<std::string>{"conf-1.0-1.noarch", "gone-1.0-1.noarch"}));

    ASSERT_EQ(provider->installFile(later, target, ""), 0) << log_text();
    EXPECT_TRUE(logged("execute_args: command rpm -Uvh --ignorearch --oldpackage --force --nodeps --prefix=" +
                       shell_quote(target) + " " + shell_quote(later) + ", output into the log"))
        << log_text();
    EXPECT_EQ(installed(), "gone-1.0-1.noarch\nconf-1.1-1.noarch\n");
    EXPECT_EQ(testsupport::read_file(etc + "app.conf"), "edited by the user\n") << "noreplace: the edit stays in force";
    EXPECT_EQ(testsupport::read_file(etc + "app.conf.rpmnew"), "new-default\n") << "the package's text beside it";
    EXPECT_EQ(testsupport::read_file(etc + "plain.conf"), "new-default\n");
    EXPECT_EQ(testsupport::read_file(etc + "plain.conf.rpmsave"), "edited too\n");
    EXPECT_EQ(testsupport::read_file(target + "/bin/tool"), "tool 1.1\n");

    EXPECT_EQ(provider->findItem("", "conf-1.0-1.noarch.rpm", ""), nullptr) << "upgraded away";
    EXPECT_NE(provider->findItem("", "conf-1.1-1.noarch.rpm", ""), nullptr);

    // Once the suite is in place, what no install upgraded is erased.
    EXPECT_EQ(provider->erase_replaced(), std::vector<std::string>());
    EXPECT_TRUE(logged("execute_args: command rpm -e --nodeps 'gone-1.0-1.noarch', output into the log")) << log_text();
    EXPECT_EQ(installed(), "conf-1.1-1.noarch\n");
    EXPECT_EQ(provider->findItem("", "gone-1.0-1.noarch.rpm", ""), nullptr);
    EXPECT_TRUE(provider->waiting().empty());
}

// An upgrade that does not happen leaves the earlier version installed: a new version whose %pre
// fails, and a run that ends before its install loop did (the provider goes with packages still
// waiting). An upgrade whose earlier version's %preun fails installs the new version, and the
// earlier one, which the rpm database still holds, is named as not erased; so is an erase put off
// that the rpm tool cannot make.
TEST_F(ContentsRpm, AnUpgradeThatDoesNotHappenLeavesTheEarlierVersion)
{
    auto build_version = [&](const std::string& version, const std::vector<testsupport::RpmScriptlet>& scriptlets) {
        testsupport::RpmSpec spec;
        spec.name = "up";
        spec.version = version;
        spec.files = {{"bin/tool", "tool " + version + "\n"}};
        spec.scriptlets = scriptlets;
        std::string output;
        const std::string rpm = testsupport::build_rpm(spec, dir.file("build-" + version), &output);
        EXPECT_NE(rpm, "") << output;
        return rpm;
    };
    const std::string preun_fails = dir.file("preun-fails");
    const std::string first = build_version("1.0", {{"preun", "test ! -e '" + preun_fails + "'", ""}});
    const std::string refused = build_version("1.1", {{"pre", "exit 1", ""}});
    const std::string pre_fails = dir.file("pre-fails");
    const std::string later = build_version("1.2", {{"pre", "test ! -e '" + pre_fails + "'", ""}});
    ASSERT_FALSE(first.empty() || refused.empty() || later.empty());
    set("INSTALL_MODE", "RPM");
    const std::string target = dir.file("suite");
    ASSERT_EQ(provider->installFile(first, target, ""), 0) << log_text();
    auto put_off = [&] {
        ASSERT_EQ(provider->registerFiles("^up-"), 0);
        const ConfigFilesStay stay;
        ASSERT_EQ(provider->uninstallFile("", "up-1.0-1.noarch.rpm", ""), 0);
    };

    put_off();
    EXPECT_NE(provider->installFile(refused, target, ""), 0);
    EXPECT_EQ(installed(), "up-1.0-1.noarch\n");
    EXPECT_EQ(testsupport::read_file(target + "/bin/tool"), "tool 1.0\n");
    EXPECT_EQ(provider->waiting(), std::vector<std::string>{"up-1.0-1.noarch"}) << "still waits";
    contents_release_providers(session.get());
    EXPECT_EQ(installed(), "up-1.0-1.noarch\n") << "nothing erased it at the end";

    provider = static_cast<ContentsProviderRpm*>(ContentsProvider::create(session.get(), "rpm"));
    ASSERT_NE(provider, nullptr);
    put_off();
    testsupport::write_file(preun_fails, "");
    EXPECT_EQ(provider->installFile(later, target, ""), 0) << "the rpm database holds 1.2: " << log_text();
    EXPECT_EQ(installed(), "up-1.0-1.noarch\nup-1.2-1.noarch\n");
    EXPECT_EQ(testsupport::read_file(target + "/bin/tool"), "tool 1.2\n");
    EXPECT_EQ(provider->take_not_erased(), std::vector<std::string>{"up-1.0-1.noarch"});
    EXPECT_TRUE(provider->waiting().empty());

    // Another version that nothing replaces refuses the install: the rpm tool would keep both.
    EXPECT_EQ(provider->installFile(first, target, ""), CONTENTS_ERROR_CONFLICT);
    EXPECT_TRUE(logged("another version of up is installed (up-1.2-1.noarch")) << log_text();

    // An erase put off that the rpm tool cannot make.
    {
        const ConfigFilesStay stay;
        ASSERT_EQ(provider->uninstallFile("", "up-1.0-1.noarch.rpm", ""), 0);
    }
    EXPECT_EQ(provider->erase_replaced(), std::vector<std::string>{"up-1.0-1.noarch"});
    EXPECT_EQ(installed(), "up-1.0-1.noarch\nup-1.2-1.noarch\n");
    ::unlink(preun_fails.c_str());
    EXPECT_EQ(provider->uninstallFile("", "up-1.0-1.noarch.rpm", ""), CONTENTS_OK);
    EXPECT_EQ(installed(), "up-1.2-1.noarch\n");

    // The same package installed over itself (a repair): the rpm database holds it whether or not
    // the tool installed it again, so a refused install (its %pre fails) fails, and one made works.
    testsupport::write_file(pre_fails, "");
    EXPECT_NE(provider->installFile(later, target, ""), 0) << log_text();
    EXPECT_EQ(installed(), "up-1.2-1.noarch\n");
    ::unlink(pre_fails.c_str());
    EXPECT_EQ(provider->installFile(later, target, ""), 0) << log_text();
}

// The database listing of packages installed without the rpm tool.
class ContentsRpmDatabase : public ContentsRpm {
protected:
    void SetUp() override
    {
        ContentsRpm::SetUp();
        if (HasFatalFailure())
            return;
        set("INSTALL_MODE", "NONRPM");
        set("NONRPM_DB_DIR", dir.file("db"));
        ASSERT_EQ(folder_create(dir.file("db"), 0755), 0);
        ASSERT_EQ(folder_create(dir.file("opt/a/.scripts"), 0755), 0);
        ASSERT_EQ(folder_create(dir.file("opt/b/.scripts"), 0755), 0);
    }
};

// A list file is read only by a plain name in the database folder.
TEST_F(ContentsRpmDatabase, ListFileOutsideTheDatabaseFolderIsNotRead)
{
    testsupport::write_file(dir.file("outside.log"), "etc/passwd\n");
    testsupport::write_file(dir.file("db/morva_zqn_products.db"),
                            "<:x:x-1-1.noarch.rpm:" + dir.file("opt/x") + ":../outside.log:>\n");
    ASSERT_EQ(provider->registerFiles(""), 0);
    ASSERT_EQ(provider->contents()->size(), 1u);
    EXPECT_TRUE(provider->getItemContent(provider->contents()->at(0)).empty());
}

TEST_F(ContentsRpmDatabase, ListsRecordsAndKeepsDamagedOnes)
{
    testsupport::write_file(dir.file("opt/a/.scripts/SUMMARY.a-b-1.2-3.x86_64.rpm"), "Suite A\n");
    testsupport::write_file(dir.file("opt/b/.scripts/SUMMARY.bee"), "Bee by name\n");
    testsupport::write_file(dir.file("db/.a-b-1.2-3.x86_64.rpm.log"), "bin\nbin/a\n");
    const std::string records = "<:a-b:a-b-1.2-3.x86_64.rpm:" + dir.file("opt/a") + ":.a-b-1.2-3.x86_64.rpm.log:>\n"
                                "<\n"
                                "<:bee:bee-9-1.noarch.rpm:../opt/b:.bee-9-1.noarch.rpm.log:>\n"
                                "<:nolog:abc.x86_64.rpm:" + dir.file("opt/c") + "::>\n"
                                "<:a-b:a-b-1.2-3.x86_64.rpm:/elsewhere:.a-b-1.2-3.x86_64.rpm.log:>\n";
    testsupport::write_file(dir.file("db/morva_zqn_products.db"), records);

    ASSERT_EQ(provider->registerFiles(""), 0);
    ASSERT_EQ(provider->contents()->size(), 3u);
    expect_listed(*provider->contents(),
                  {
                      {"a-b", "a-b-1.2-3.x86_64.rpm", dir.file("opt/a"), "1.2.3", "Suite A"},
                      {"bee", "bee-9-1.noarch.rpm", dir.file("opt/b"), "9.1", "Bee by name"},  // relative to the database
                      {"nolog", "abc.x86_64.rpm", dir.file("opt/c"), "", "nolog"},
                  });
    EXPECT_EQ(provider->contents()->at(0)->m_listFile, ".a-b-1.2-3.x86_64.rpm.log");
    EXPECT_EQ(provider->contents()->at(2)->m_listFile, "");
    EXPECT_TRUE(logged("ContentsProviderRpm::registerFilesNonRpm: cannot read entry, database entry is corrupted"));
    EXPECT_EQ(get("KEST_NONRPM_DB_FILE_CORRUPTED"), "yes");
    EXPECT_NE(testsupport::read_file(dir.file("db/morva_zqn_products.db")).find("\n<\n"), std::string::npos)
        << "the damaged record is kept";

    EXPECT_EQ(provider->getItemContent(provider->contents()->at(0)), (std::vector<std::string>{"bin", "bin/a"}));
    EXPECT_TRUE(provider->getItemContent(provider->contents()->at(1)).empty()) << "no list file";
    EXPECT_EQ(provider->getDBDir(), dir.file("db"));

    // Other patterns list nothing from the database; listing again adds no duplicates.
    EXPECT_EQ(provider->registerFiles("a-b"), 0);
    EXPECT_EQ(provider->reinitContents(), 0);
    EXPECT_EQ(provider->contents()->size(), 3u);

    // Installing a file that is no package, and removing a package the database does not hold.
    EXPECT_EQ(provider->uninstallFile("", "unknown.rpm", ""), -1);
    EXPECT_EQ(provider->installFile(dir.file("x.rpm"), dir.file("opt/x"), ""), 152);
}

} // namespace
