// Two suites that carry one common component, made from the walk-through as a maker would make
// them (docs/packages.md, "Components several suites share"): Orca (the walk-through's RPM core and
// its TGZ tool) and Pike (a TGZ core of its own and the same tool), each with its own GUID, installed
// by one user. Whatever way the makers wrote the common component, the removal of one suite leaves
// the other whole, and neither suite's records are the other's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "process.h"
#include "shared_pair.h"
#include "tree_fixture.h"
#include "walkthrough_package.h"

namespace {

using testsupport::read_file;
using testsupport::run_shell;
using testsupport::write_file;

bool exists(const std::string& name)
{
    return access(name.c_str(), F_OK) == 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How the makers wrote the common component (the walk-through's "Hello tool", package hello-tool).
struct Shape {
    const char* what;
    const char* orca;       // what Orca's component carries beside its Abbr hello_tool
    const char* pike_abbr;  // Pike's Abbr of it
    const char* pike;       // what Pike's carries
};

// "COMMON" stands for the common folder, below the user's home.
const Shape kShapes[] = {
    {"the same client name", "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>", "hello_tool",
     "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>"},
    {"two keys", "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>", "pike_tool",
     "<Shared>hellotool</Shared><InstallDir>COMMON</InstallDir>"},
    {"no Shared value", "<InstallDir>COMMON</InstallDir>", "hello_tool", "<InstallDir>COMMON</InstallDir>"},
    {"the same package elsewhere", "", "pike_tool", ""},
    {"a client name of each suite's own", "<Shared>${SUITE_NAME}</Shared><InstallDir>COMMON</InstallDir>",
     "hello_tool", "<Shared>${SUITE_NAME}</Shared><InstallDir>COMMON</InstallDir>"},
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Suite {
public:
    // Orca: the walk-through renamed. Pike: its core a TGZ archive of its own (pike-core), with the
    // user's home of `orca`.
    Suite(const std::string& name, const Shape& shape, const Suite* orca) : m_name(name)
    {
        if (orca)
            pkg.share_home(orca->pkg);
        const std::string common = pkg.home() + "/common";
        const std::string guid = orca ? "6a1c0de5-2b7a-4d11-8c3e-0000000000b2" : "6a1c0de5-2b7a-4d11-8c3e-0000000000b1";
        const std::string abbr = orca ? shape.pike_abbr : "hello_tool";
        const std::string carries = replaced(orca ? shape.pike : shape.orca, "COMMON", common);
        pkg.rewrite("mediaconfig.xml", [&](std::string text) {
            text = replaced(text, "Hello Suite", name + " Suite");
            text = replaced(text, "6a1c0de5-2b7a-4d11-8c3e-00000000a001", guid);
            text = replaced(text, "<Abbr>hello_tool</Abbr>", "<Abbr>" + abbr + "</Abbr>" + carries);
            if (orca) {
                text = replaced(text, "<Abbr>hello_core</Abbr>", "<Abbr>pike_core</Abbr>");
                text = replaced(text, "<Type>rpm</Type>", "<Type>tgz</Type>");
                text = replaced(text, "<RPMProductCode>hello-core</RPMProductCode>",
                                "<RPMProductCode>pike-core</RPMProductCode>");
                text = replaced(text, "hello-core-1.0-1.noarch.rpm", "pike-core-1.0.tgz");
            }
            return text;
        });
        pkg.rewrite("bash_functions.sh",
                    [&](const std::string& text) { return replaced(text, "Hello Suite", name + " Suite"); });
        if (orca) {
            EXPECT_TRUE(testsupport::write_tgz(pkg.pkg() + "/packages/pike-core-1.0.tgz",
                                               {{"./bin", 'd', 0755}, {"./bin/pike", 'f', 0755, "pike\n"}}));
        }
        write_file(pkg.pkg() + "/answers.cfg",
                   "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + folder() + "\nCOMPONENTS=ALL\n");
        m_guid = guid;
    }

    std::string folder() const { return pkg.home() + "/" + (m_name == "Orca" ? "orca" : "pike"); }
    std::string data() const { return pkg.home() + "/morva/.kest/" + get_hostname(); }
    std::string said() const { return pkg.out() + pkg.err(); }

    int install() { return pkg.run("--silent answers.cfg"); }
    int uninstall() { return pkg.run("--silent answers.cfg --KEST_MODE uninstall"); }

    // "" when the suite is whole: its files, its package records, its settings, marker and use
    // record, its component-upgrade record naming its folder; else what is missing.
    std::string whole(const std::string& tool_folder, const std::string& core_record,
                      const std::string& tool_version = "1.0") const
    {
        std::string missing;
        auto need = [&](bool there, const std::string& what) {
            if (!there)
                missing += what + "; ";
        };
        need(exists(folder() + "/bin/" + (m_name == "Orca" ? "hello" : "pike")), "the core's file");
        need(exists(tool_folder + "/bin/hello-tool"), "the tool's file");
        need(read_file(tool_folder + "/etc/hello-tool.conf") == "prefix=" + tool_folder + "/\n",
             "the tool's POSTIN file");
        const std::string db = data() + "/db";
        const std::string records =
            read_file(db + "/morva_zqn_products.db") + read_file(db + "/morva_zqn_products.tgz.db");
        need(contains(records, core_record), "the core's package record");
        need(contains(records, "<:hello-tool:hello-tool-" + tool_version + ".tgz:" + tool_folder + ":"),
             "the tool's package record");
        need(exists(data() + "/settings/" + m_guid), "the settings file");
        need(exists(data() + "/markers/" + m_guid), "the marker");
        need(contains(read_file(data() + "/settings/" + m_guid + ".uses"), "\thello-tool\t"), "the use record");
        const std::string upgrade = get_command_output("cat '" + data() + "'/component_upgrade/* 2>/dev/null");
        need(contains(upgrade, "KEST_INSTALL_DIR=" + folder() + "\n"), "its component-upgrade record");
        return missing;
    }

    walkthrough::Package pkg;
    std::string m_name;
    std::string m_guid;
};

// The component-upgrade records there, by name, one a line.
std::string records_in(const Suite& suite)
{
    return get_command_output("ls '" + suite.data() + "/component_upgrade' 2>/dev/null");
}

// The shape's words name it in the test's output.
void PrintTo(const Shape& shape, std::ostream* out)
{
    *out << shape.what;
}

class SharedSuites : public testing::TestWithParam<Shape> {};

// Both suites installed, in either order, then Pike removed: Orca stays whole, with the common
// component installed and recorded, whichever suite installed it; then Orca removed: nothing of
// either is left, records included. Each suite keeps a component-upgrade record of its own.
TEST_P(SharedSuites, TheRemovalOfOneSuiteLeavesTheOtherWhole)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const Shape& shape = GetParam();
    for (const bool orca_first : {true, false}) {
        SCOPED_TRACE(orca_first ? "Orca installed first" : "Pike installed first");
        Suite orca("Orca", shape, nullptr);
        Suite pike("Pike", shape, &orca);
        Suite& first = orca_first ? orca : pike;
        Suite& second = orca_first ? pike : orca;
        // Where the common component goes: the folder its Shape names, else the folder of the suite
        // that installs it.
        const std::string common = std::string(shape.orca).empty() ? first.folder() : orca.pkg.home() + "/common";
        const std::string orca_core = "<:hello-core:hello-core-1.0-1.noarch.rpm:" + orca.folder() + ":";
        const std::string pike_core = "<:pike-core:pike-core-1.0.tgz:" + pike.folder() + ":";

        // The engine's user (an ordinary one) owns the shared home from the first run on.
        if (geteuid() == 0) {
            ASSERT_EQ(run_shell("chown -R 65534:65534 '" + orca.pkg.home() + "/..'"), 0);
        }
        ASSERT_EQ(first.install(), 0) << first.said() << first.pkg.log();
        ASSERT_EQ(second.install(), 0) << second.said() << second.pkg.log();
        EXPECT_TRUE(contains(second.said(), "Hello tool is installed already, for " + first.m_name +
                                                " Suite: this suite uses it too.\n"))
            << second.said();
        EXPECT_EQ(orca.whole(common, orca_core), "");
        EXPECT_EQ(pike.whole(common, pike_core), "") << pike.pkg.log();
        // A suite whose record would have the name of the other's (the common component is the last
        // of both, with one Abbr) keeps its answers in a record of its own.
        const std::string own = std::string(shape.pike_abbr) == "hello_tool" ? "hello_tool__1." + second.m_guid
                                                                             : "pike_tool__1";
        EXPECT_EQ(records_in(orca), "hello_tool__1\n" + own + "\n");

        ASSERT_EQ(pike.uninstall(), 0) << pike.said() << pike.pkg.log();
        EXPECT_TRUE(contains(pike.said(), "Hello tool stays installed: Orca Suite uses it too.\n")) << pike.said();
        EXPECT_TRUE(contains(pike.said(), "Pike Suite removed from ")) << pike.said();
        EXPECT_EQ(orca.whole(common, orca_core), "") << pike.pkg.log();
        EXPECT_FALSE(exists(pike.folder() + "/bin/pike"));

        ASSERT_EQ(orca.uninstall(), 0) << orca.said() << orca.pkg.log();
        EXPECT_FALSE(exists(common + "/bin/hello-tool")) << "the last suite's removal takes it";
        EXPECT_EQ(get_command_output("cd '" + orca.pkg.home() + "' && find . -mindepth 1"), "")
            << "no record or folder of either suite";
    }
}

// A run of Pike's media that installs nothing of Pike's own while Orca is installed (it asks only for
// the common component, which Orca installed; or its licence is declined) leaves Pike not installed:
// no settings, marker, use record or component-upgrade record of Pike, so that Orca's removal is
// still the last and takes the common component.
TEST(SharedSuiteRuns, ARunThatInstallsNothingOfTheSuitesOwnLeavesItNotInstalled)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    const struct {
        const char* what;
        const char* answers;  // Pike's answers beside KEST_INSTALL_DIR
        int code;
    } runs[] = {
        {"the licence declined", "ACCEPT_EULA=decline\nCOMPONENTS=ALL\n", 4},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        Suite orca("Orca", kShapes[4], nullptr);
        Suite pike("Pike", kShapes[4], &orca);
        if (geteuid() == 0) {
            ASSERT_EQ(run_shell("chown -R 65534:65534 '" + orca.pkg.home() + "/..'"), 0);
        }
        ASSERT_EQ(orca.install(), 0) << orca.said() << orca.pkg.log();
        write_file(pike.pkg.pkg() + "/answers.cfg", std::string(run.answers) + "KEST_INSTALL_DIR=" + pike.folder() + "\n");
        EXPECT_EQ(pike.install(), run.code) << pike.said() << pike.pkg.log();
        for (const char* suffix : {"", ".uses"})
            EXPECT_FALSE(exists(pike.data() + "/settings/" + pike.m_guid + suffix)) << suffix << pike.pkg.log();
        EXPECT_FALSE(exists(pike.data() + "/markers/" + pike.m_guid));
        EXPECT_EQ(records_in(orca), "hello_tool__1\n");

        ASSERT_EQ(orca.uninstall(), 0) << orca.said() << orca.pkg.log();
        EXPECT_FALSE(exists(orca.pkg.home() + "/common/bin/hello-tool")) << "no other suite uses it";
        EXPECT_EQ(get_command_output("cd '" + orca.pkg.home() + "' && find . -mindepth 1"), "")
            << "no record or folder of either suite";
    }
}

// Orca's next version, whose coexistence rules name the packages of 1.0, the common one among them,
// over both suites (the package in Orca's folder, Pike's component for it of an Abbr of its own,
// without Shared). Installing the tool at 1.1, the upgrade puts it in the place of 1.0, and Pike
// uses it by its name; with the tool at 1.0 again the rules leave the package Pike uses, and the run
// says so. Pike stays whole either way.
TEST(SharedSuiteRuns, AnUpgradesRulesReplaceAPackageAnotherSuiteUsesOnlyByALaterVersion)
{
    if (!walkthrough::built())
        GTEST_SKIP() << "the walk-through package is not built: " << walkthrough::kBuilt;
    // Whether Orca 1.1's media carries the tool at 1.1 (else at 1.0 again).
    for (const bool later : {true, false}) {
        SCOPED_TRACE(later ? "the tool at 1.1" : "the tool at 1.0 again");
        const std::string tool = later ? "1.1" : "1.0";
        Suite orca("Orca", kShapes[3], nullptr);
        Suite pike("Pike", kShapes[3], &orca);
        if (geteuid() == 0) {
            ASSERT_EQ(run_shell("chown -R 65534:65534 '" + orca.pkg.home() + "/..'"), 0);
        }
        ASSERT_EQ(orca.install(), 0) << orca.said() << orca.pkg.log();
        ASSERT_EQ(pike.install(), 0) << pike.said() << pike.pkg.log();
        ASSERT_NO_FATAL_FAILURE(walkthrough::next_version(orca.pkg, "1.0", "1.1"));
        if (!later)
            orca.pkg.edit("mediaconfig.xml", "hello-tool-1.1.tgz", "hello-tool-1.0.tgz");

        ASSERT_EQ(orca.install(), 0) << orca.said() << orca.pkg.log();
        EXPECT_EQ(contains(orca.said(), "hello-tool stays installed: Pike Suite uses it too.\n"), !later) << orca.said();
        EXPECT_EQ(pike.whole(orca.folder(), "<:pike-core:pike-core-1.0.tgz:" + pike.folder() + ":", tool), "")
            << orca.pkg.log();
        const std::string records = read_file(orca.data() + "/db/morva_zqn_products.tgz.db");
        EXPECT_FALSE(contains(records, later ? "hello-tool-1.0" : "hello-tool-1.1")) << records;
        EXPECT_TRUE(contains(read_file(orca.data() + "/db/morva_zqn_products.db"), ":hello-core-1.1-1.noarch.rpm:"))
            << "the rest of 1.0 is replaced";
    }
}


// ---- the life of two suites sharing a package, in every shape, to the end ----------------------

using sharedpair::Who;
using Pair = sharedpair::Suite;

// A run of `suite` that must end with `code` and say `says` (a line of it; "" says nothing).
void expect_run(Pair& suite, const std::string& args, int code, const std::string& says)
{
    EXPECT_EQ(suite.run(args), code) << suite.said() << suite.log();
    if (!says.empty()) {
        EXPECT_TRUE(contains(suite.said(), says)) << suite.said();
    }
}
void expect_install(Pair& suite, int code, const std::string& says)
{
    SCOPED_TRACE(suite.m_name + "'s install");
    expect_run(suite, "--silent answers.cfg", code, says);
}
// An uninstall that removes the suite; `stays` the line that keeps the library for the other suite.
void expect_uninstall(Pair& suite, const std::string& stays)
{
    SCOPED_TRACE(suite.m_name + "'s uninstall");
    expect_run(suite, "--silent answers.cfg --KEST_MODE uninstall", 0, suite.m_name + " Suite removed from " + suite.folder());
    if (stays.empty()) {
        EXPECT_FALSE(contains(suite.said(), "uses it too")) << suite.said();
    } else {
        EXPECT_TRUE(contains(suite.said(), "Kite library stays installed: " + stays + " uses it too.\n")) << suite.said();
    }
    for (const std::string& file : {suite.record(""), suite.record(".uses"), suite.record(".folders"), suite.marker()})
        EXPECT_FALSE(testsupport::entry_exists(file)) << file << " is left";
    EXPECT_FALSE(contains(suite.clients(), suite.m_name)) << suite.clients();
    EXPECT_FALSE(testsupport::entry_exists(suite.outside(suite.folder()))) << "its folder";
}

const std::string kInstalledFor = "Kite library is installed already, for ";

// Both suites installed, the library at `version` alone (its package records), both suites' clients
// under that version's key alone, and each suite's use record naming the library.
void expect_library(const Pair& suite, const std::string& version)
{
    EXPECT_EQ(suite.library_installed(), suite.library_file(version) + "\n") << suite.log();
    EXPECT_TRUE(suite.library_there());
    EXPECT_EQ(suite.clients(), "kite_lib." + version + ".:Orca Suite;Pike Suite\n") << suite.log();
    for (const std::string guid : {"6a1c0de5-2b7a-4d11-8c3e-0000000000b1", "6a1c0de5-2b7a-4d11-8c3e-0000000000b2"}) {
        EXPECT_TRUE(contains(testsupport::read_file(suite.outside(suite.data()) + "/settings/" + guid + ".uses"),
                             "\t" + suite.library() + "\t"))
            << guid;
    }
}

// Orca installed, then Pike's install killed as its journal names the first folder of its core.
void cut_second_install(Pair& orca, Pair& pike)
{
    expect_install(orca, 0, "");
    EXPECT_EQ(pike.run("--silent answers.cfg", walkthrough::killed_at("write:.pike-core-1.0.tgz.pending$:1")), 128 + 9)
        << pike.said() << pike.log();
}

// What happens to the pair in one shape, from both installed (or not) to both uninstalled.
struct Life {
    const char* what;
    std::function<void(Pair& orca, Pair& pike)> runs;
};

const Life kLives[] = {
    {"the first installed is the first removed",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_uninstall(orca, "Pike Suite");
         EXPECT_TRUE(pike.library_there());
         expect_uninstall(pike, "");
     }},
    // Orca's upgrade puts the library at 1.1 in the place of the 1.0 Pike uses (by its name): Pike's
    // client follows it. Pike's 1.0 media then uses 1.1 as installed (a repair too), and a rule of
    // it that names the library at any version does not put 1.0 in its place.
    {"the library upgraded by one suite",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         EXPECT_FALSE(contains(orca.said(), "stays installed")) << orca.said();
         expect_library(orca, "1.1");
         expect_run(pike, "--silent answers.cfg --KEST_MODE repair", 0, "Pike Suite 1.0 repaired in ");
         expect_library(pike, "1.1");
         pike.pkg.rewrite("coex.xml", [&](const std::string&) {
             return "<coex>\n  <filter rpm_name=\"^" + pike.library() +
                    "-\"><action uninstall=\"required\"/></filter>\n</coex>\n";
         });
         expect_install(pike, 0, " stays installed: Orca Suite uses it too.\n");
         expect_library(pike, "1.1");
         expect_uninstall(pike, "Orca Suite");
         EXPECT_TRUE(orca.library_there());
         expect_uninstall(orca, "");
     }},
    // Orca's upgrade put the library at 1.1, then Orca went: Pike alone uses 1.1, and its repair
    // leaves it so.
    {"the library upgraded by a suite since removed",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         expect_uninstall(orca, "Pike Suite");
         expect_run(pike, "--silent answers.cfg --KEST_MODE repair", 0, "Pike Suite 1.0 repaired in ");
         EXPECT_EQ(pike.library_installed(), pike.library_file("1.1") + "\n") << pike.log();
         expect_uninstall(pike, "");
     }},
    {"both suites upgrade",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         ASSERT_NO_FATAL_FAILURE(pike.make_version("1.1", "1.0"));
         expect_install(pike, 0, "Pike Suite 1.1 installed into ");
         EXPECT_FALSE(contains(pike.said(), "stays installed")) << pike.said();
         expect_library(pike, "1.1");
         expect_uninstall(orca, "Pike Suite");
         EXPECT_TRUE(pike.library_there());
         expect_uninstall(pike, "");
     }},
    // Orca's upgrade fails at the library's 1.1, once 1.0 went (unpacked by the engine: a failing
    // disk under its journal; by the rpm tool: 1.1's %pre): 1.0 is in place again for both suites,
    // both still use it, and the next run of 1.1's media upgrades it.
    {"the library's upgrade failing",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         const std::string fails = orca.pkg.home() + "/fails";
         std::string env = walkthrough::faulted_at("write:." + orca.library_file("1.1") + ".pending:1:EIO");
         if (orca.library_by_rpm_tool()) {
             orca.pkg.edit("packages/hello-core.spec", "%post\n", "%pre\ntest ! -e '" + fails + "' || exit 1\n\n%post\n");
             testsupport::write_file(fails, "");
             env = walkthrough::faulted_at("");
         }
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         EXPECT_EQ(orca.run("--silent answers.cfg", env), 2) << orca.said() << orca.log();
         expect_library(orca, "1.0");
         ::unlink(fails.c_str());
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         expect_library(orca, "1.1");
         expect_uninstall(pike, "Orca Suite");
         expect_uninstall(orca, "");
     }},
    // Orca's core, which depends on the library, fails at 1.1 (a failing disk under its journal):
    // the library's 1.1 went in first. Unpacked by the engine, the rollback takes it away and 1.0
    // is put back from its copy, for both suites; the rpm tool's upgrade replaced 1.0 for good (the
    // tool keeps no copy), and 1.1 stays for both suites. Both use it still.
    {"the upgrade failing after the library",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         orca.pkg.rewrite("mediaconfig.xml", [](const std::string& text) {
             return sharedpair::replaced(sharedpair::replaced(text, " depend=\"1.1\"", ""), " mandatory=\"1\">",
                                         " mandatory=\"1\" depend=\"1.2\">");
         });
         EXPECT_EQ(orca.run("--silent answers.cfg", walkthrough::faulted_at("write:.orca-core-1.1.tgz.pending:1:EIO")), 2)
             << orca.said() << orca.log();
         EXPECT_EQ(orca.library_installed(), orca.library_file(orca.library_by_rpm_tool() ? "1.1" : "1.0") + "\n")
             << orca.log();
         EXPECT_TRUE(orca.library_there());
         EXPECT_EQ(orca.clients(), "kite_lib.1.0.:Orca Suite;Pike Suite\n") << orca.log();
         for (const Pair* suite : {&orca, &pike}) {
             EXPECT_TRUE(contains(testsupport::read_file(suite->record(".uses")), "\t" + orca.library() + "\t"))
                 << suite->m_name;
         }
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         expect_library(orca, "1.1");
         expect_uninstall(orca, "Pike Suite");
         expect_uninstall(pike, "");
     }},
    {"the later version installed first",
     [](Pair& orca, Pair& pike) {
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_library(pike, "1.1");
         expect_uninstall(orca, "Pike Suite");
         EXPECT_TRUE(pike.library_there());
         expect_uninstall(pike, "");
     }},
    {"the last uninstall cut short once the library went",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_uninstall(pike, "Orca Suite");
         // Killed at the use record's rewrite after its removals: the library and its record are
         // gone, the folders made for it are still there.
         EXPECT_EQ(orca.run("--silent answers.cfg --KEST_MODE uninstall", walkthrough::killed_at("renameat:.uses:1")),
                   128 + 9)
             << orca.said() << orca.log();
         EXPECT_FALSE(orca.library_there());
         expect_uninstall(orca, "");
     }},
    {"a modify that gives the library up and takes it again",
     [](Pair& orca, Pair& pike) {
         testsupport::write_file(pike.pkg.pkg() + "/core.cfg", "KEST_INSTALL_DIR=" + pike.folder() + "\nCOMPONENTS=pike_core\n");
         testsupport::write_file(pike.pkg.pkg() + "/all.cfg", "KEST_INSTALL_DIR=" + pike.folder() + "\nCOMPONENTS=ALL\n");
         const std::string changed = "Pike Suite 1.0 in " + pike.folder() + " changed\n";
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_uninstall(orca, "Pike Suite");
         expect_run(pike, "--silent core.cfg --KEST_MODE modify", 0, changed);
         EXPECT_FALSE(pike.library_there()) << "Pike alone used it";
         EXPECT_EQ(pike.clients(), "") << pike.log();
         // Chosen again while no other suite has it: Pike installs it and is its client.
         expect_run(pike, "--silent all.cfg --KEST_MODE modify", 0, changed);
         EXPECT_TRUE(pike.library_there());
         EXPECT_EQ(pike.clients(), "kite_lib.1.0.:Pike Suite\n") << pike.log();
         expect_run(pike, "--silent core.cfg --KEST_MODE modify", 0, changed);
         EXPECT_FALSE(pike.library_there());
         expect_install(orca, 0, "");
         // Orca's library is not Pike's: nothing to give up; chosen, Pike uses it too.
         expect_run(pike, "--silent core.cfg --KEST_MODE modify", 0, "has the components asked for: nothing to change");
         expect_run(pike, "--silent all.cfg --KEST_MODE modify", 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         EXPECT_TRUE(contains(pike.said(), changed)) << pike.said();
         expect_uninstall(orca, "Pike Suite");
         EXPECT_TRUE(pike.library_there());
         expect_uninstall(pike, "");
     }},
    // The last user's removal of the library fails (unpacked by the engine: a failing disk as its
    // file goes; by the rpm tool: its %preun): the library stays Orca's, its client entry with it,
    // and Pike's install then uses it with Orca; the uninstalls after end both.
    {"the last user's removal of the library failing",
     [](Pair& orca, Pair& pike) {
         const std::string fails = orca.pkg.home() + "/fails";
         std::string env = walkthrough::faulted_at("unlinkat:hello:1:EIO");
         if (orca.library_by_rpm_tool()) {
             orca.pkg.edit("packages/hello-core.spec", "%preun\n", "%preun\ntest ! -e '" + fails + "' || exit 1\n");
             ASSERT_EQ(orca.pkg.rebuild(), 0) << orca.pkg.build_log();
             env = walkthrough::faulted_at("");
         }
         expect_install(orca, 0, "");
         testsupport::write_file(fails, "");
         EXPECT_EQ(orca.run("--silent answers.cfg --KEST_MODE uninstall", env), 3) << orca.said() << orca.log();
         ::unlink(fails.c_str());
         EXPECT_TRUE(orca.library_there());
         EXPECT_EQ(orca.clients(), "kite_lib.1.0.:Orca Suite\n") << orca.log();
         EXPECT_TRUE(contains(testsupport::read_file(orca.record(".uses")), "\t" + orca.library() + "\t"));
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_library(orca, "1.0");
         expect_uninstall(orca, "Pike Suite");
         expect_uninstall(pike, "");
     }},
    // The last user's uninstall stops once the library is removed, before its client entry goes
    // (killed as it writes "shared.db", or that write fails): the next uninstall takes the entry
    // out. A suite installed without the library records no client of it.
    {"the last uninstall stopped before the library's client entry went",
     [](Pair& orca, Pair& pike) {
         for (const std::string& env : {walkthrough::killed_at("renameat:shared.db:1"),
                                        walkthrough::faulted_at("renameat:shared.db:1:EIO")}) {
             SCOPED_TRACE(env);
             expect_install(orca, 0, "");
             EXPECT_NE(orca.run("--silent answers.cfg --KEST_MODE uninstall", env), 0) << orca.said() << orca.log();
             EXPECT_FALSE(orca.library_there());
             expect_uninstall(orca, "");
         }
         testsupport::write_file(pike.pkg.pkg() + "/core.cfg",
                                 "ACCEPT_EULA=accept\nKEST_INSTALL_DIR=" + pike.folder() + "\nCOMPONENTS=pike_core\n");
         expect_run(pike, "--silent core.cfg", 0, "");
         EXPECT_EQ(pike.clients(), "") << pike.log();
         expect_uninstall(pike, "");
     }},
    // Pike's install killed as it names the first folder of its core in the journal of the
    // unpacking (its folder record written, its use record not): then the first suite's removal
    // and Pike installed again, or Pike's removal.
    {"the second install cut short, the first suite removed",
     [](Pair& orca, Pair& pike) {
         cut_second_install(orca, pike);
         expect_uninstall(orca, "");
         expect_install(pike, 0, "Pike Suite 1.0 installed into ");
         expect_uninstall(pike, "");
     }},
    {"the second install cut short, then removed",
     [](Pair& orca, Pair& pike) {
         cut_second_install(orca, pike);
         expect_uninstall(pike, "Orca Suite");
         expect_uninstall(orca, "");
     }},
    {"a failed install of the second suite",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         testsupport::write_file(pike.pkg.pkg() + "/packages/pike-core-1.0.tgz", "not an archive");
         expect_install(pike, 2, "");
         for (const std::string& file : {pike.record(""), pike.record(".uses"), pike.record(".folders"), pike.marker()})
             EXPECT_FALSE(testsupport::entry_exists(file)) << file << " is left";
         EXPECT_FALSE(contains(pike.clients(), "Pike")) << pike.clients();
         EXPECT_TRUE(orca.library_there());
         expect_uninstall(orca, "");
     }},
    // Orca's upgrade killed as it begins to take the library's earlier version out (where the
    // engine removes it, the step is left to finish). Pike's uninstall gives the library up to Orca
    // and ends Pike; Orca's, with the earlier media, is then the last user's and finishes the
    // removal.
    {"the upgrade killed while it removes the library's earlier version",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(orca.pkg, "1.0"));
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         orca.run("--silent answers.cfg", walkthrough::killed_at("write:." + orca.library_file("1.0") + ".pending$:1"));
         ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(orca.pkg, "1.0", "1.1"));
         expect_uninstall(pike, "Orca Suite");
         expect_uninstall(orca, "");
     }},
    {"a failed run of the earlier media",
     [](Pair& orca, Pair& pike) {
         expect_install(orca, 0, "");
         ASSERT_NO_FATAL_FAILURE(walkthrough::keep_media(orca.pkg, "1.0"));
         ASSERT_NO_FATAL_FAILURE(orca.make_version("1.1", "1.0"));
         expect_install(orca, 0, "Orca Suite 1.1 installed into ");
         ASSERT_NO_FATAL_FAILURE(walkthrough::use_media(orca.pkg, "1.0", "1.1"));
         // The RPM package is not installed beside its later version, and the screen names that one.
         const int code = orca.install();
         if (orca.library() == "hello-core") {
             EXPECT_EQ(code, 2) << orca.said() << orca.log();
             EXPECT_TRUE(contains(orca.said(), "hello-core-1.1-1.noarch")) << orca.said();
         }
         EXPECT_TRUE(contains(testsupport::read_file(orca.record(".uses")), "\t" + orca.library() + "\t"))
             << "the library stays Orca's: " << orca.said() << orca.log();
         expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
         expect_uninstall(pike, "Orca Suite");
         expect_uninstall(orca, "");
     }},
};

class SharedLives : public testing::TestWithParam<std::tuple<Who, bool, Life>> {};

void PrintTo(const Life& life, std::ostream* out)
{
    *out << life.what;
}

// Orca and Pike in each shape, as an ordinary user and as root with and without the rpm tool,
// with the library of either kind: each run says what is so, and after the last uninstall nothing
// of either suite or the library is left (files, package records, clients, records, folders).
TEST_P(SharedLives, EndWithNothingLeft)
{
    const Who who = std::get<0>(GetParam());
    const std::string why = sharedpair::unavailable(who);
    if (!why.empty())
        GTEST_SKIP() << why;
    Pair orca("Orca", std::get<1>(GetParam()), who);
    Pair pike("Pike", std::get<1>(GetParam()), who, &orca);
    ASSERT_NO_FATAL_FAILURE(std::get<2>(GetParam()).runs(orca, pike));
    EXPECT_EQ(orca.left(), "");
}

std::string life_name(const testing::TestParamInfo<std::tuple<Who, bool, Life>>& info)
{
    std::string name = std::get<0>(info.param) == Who::user   ? "User"
                       : std::get<0>(info.param) == Who::root ? "RootWithoutRpmTool"
                                                               : "RootWithRpmTool";
    name += std::get<1>(info.param) ? "RpmLibrary" : "TgzLibrary";
    for (const char* c = std::get<2>(info.param).what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedLives,
                         testing::Combine(testing::Values(Who::user, Who::root, Who::root_rpm), testing::Bool(),
                                          testing::ValuesIn(kLives)),
                         life_name);


// A kill at one step of Pike's uninstall: the point (tests/plugins/kill_point.cpp) and whether Pike
// is still installed after it (its marker still there).
struct Kill {
    const char* step;
    const char* point;
    bool still_installed;
};

const Kill kKills[] = {
    {"its marker", "unlink:/markers/:1", true},
    {"its core's files", "unlinkat:pike:1", false},
    {"its core's record", "renameat:morva_zqn_products.tgz.db:1", false},
    {"its use record", "renameat:.uses:1", false},
    {"its component-upgrade record", "renameat:/component_upgrade/:1", false},
    {"its settings file", "unlink:/settings/:1", false},
    {"its folder record", "unlink:.folders:1", false},
};

class SharedKills : public testing::TestWithParam<std::tuple<bool, Kill>> {};

// Pike's uninstall killed at a step (Pike gives the library up, whatever its kind); then Pike's
// uninstall again and Orca's, or Orca's first. A suite whose removal has begun uses nothing: Orca's uninstall names
// it only while its marker is there, and takes the library otherwise. Pike's next uninstall finishes
// its removal whatever is left of it; after both nothing is left.
TEST_P(SharedKills, EndWithNothingLeft)
{
    const std::string why = sharedpair::unavailable(Who::user);
    if (!why.empty())
        GTEST_SKIP() << why;
    const bool orca_next = std::get<0>(GetParam());
    const Kill& kill = std::get<1>(GetParam());
    Pair orca("Orca", false, Who::user);
    Pair pike("Pike", false, Who::user, &orca);
    expect_install(orca, 0, "");
    expect_install(pike, 0, kInstalledFor + "Orca Suite: this suite uses it too.\n");
    ASSERT_EQ(pike.run("--silent answers.cfg --KEST_MODE uninstall", walkthrough::killed_at(kill.point)), 128 + 9)
        << pike.said() << pike.log();
    if (orca_next)
        expect_uninstall(orca, kill.still_installed ? "Pike Suite" : "");
    expect_uninstall(pike, orca_next ? "" : "Orca Suite");
    if (!orca_next)
        expect_uninstall(orca, "");
    EXPECT_EQ(orca.left(), "");
}

void PrintTo(const Kill& kill, std::ostream* out)
{
    *out << kill.step;
}

std::string kill_name(const testing::TestParamInfo<std::tuple<bool, Kill>>& info)
{
    std::string name = std::get<0>(info.param) ? "OrcaNext" : "PikeAgain";
    for (const char* c = std::get<1>(info.param).step; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, SharedKills,
                         testing::Combine(testing::Bool(), testing::ValuesIn(kKills)), kill_name);

// Test names: the shape's words without their blanks.
std::string shape_name(const testing::TestParamInfo<Shape>& info)
{
    std::string name;
    for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedSuites, testing::ValuesIn(kShapes), shape_name);

} // namespace
